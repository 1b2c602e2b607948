#!/usr/bin/env bash
# Pins the release files tindrel downloads: fetches the two sherpa-onnx
# library archives and the speaker model from their published addresses,
# computes their SHA-256 digests and writes them into the one table source,
# src/assets/table.cpp (between the "pin-assets" markers). Run it on a
# machine that can reach the release host, before a release, and commit the
# result; until then `tindrel runtime` refuses to download an unpinned file.
#
# A digest that is already pinned is never changed silently: if the
# published file's digest differs, the script stops (a release file should
# not change under the same name); pass --repin to replace it anyway.
#
# Usage: scripts/pin-assets.sh [--repin]
set -euo pipefail
cd "$(dirname "$0")/.."
repin=0
[[ ${1:-} == --repin ]] && repin=1
table=src/assets/table.cpp
# The release host is the one the table itself downloads from.
host=$(sed -n -E 's/^constexpr std::string_view kReleaseHost = "([^"]+)";$/\1/p' "$table")
[[ -n $host ]] || { echo "pin-assets: no kReleaseHost in $table" >&2; exit 1; }
release=/k2-fsa/sherpa-onnx/releases/download

# constant name, URL path: the same paths the table builds its URLs from.
assets=(
  "kLinuxArchiveSHA256 $release/v1.13.1/sherpa-onnx-v1.13.1-linux-x64-shared-lib.tar.bz2"
  "kWindowsArchiveSHA256 $release/v1.13.1/sherpa-onnx-v1.13.1-win-x64-shared-MT-Release-lib.tar.bz2"
  "kModelSHA256 $release/speaker-recongition-models/3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx"
)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$table" "$tmp/table.cpp"
for entry in "${assets[@]}"; do
  read -r const path <<<"$entry"
  file=$(basename "$path")
  # The table must still name this file; a renamed asset needs a look first.
  grep -q "$file" "$table" || { echo "pin-assets: $file is not in $table" >&2; exit 1; }
  echo "fetching $host$path" >&2
  curl -fSL --retry 3 --proto =https --proto-redir =https -o "$tmp/$file" "$host$path"
  digest=$(sha256sum "$tmp/$file" | cut -c1-64)
  echo "  $digest  $(stat -c %s "$tmp/$file") bytes" >&2
  line=$(grep -E "^constexpr std::string_view $const = \"[0-9a-f]*\";$" "$tmp/table.cpp") ||
    { echo "pin-assets: no pinned line for $const in $table" >&2; exit 1; }
  old=$(sed -E 's/.*"([0-9a-f]*)";$/\1/' <<<"$line")
  if [[ -n $old && $old != "$digest" && $repin == 0 ]]; then
    echo "pin-assets: $file: published digest $digest differs from the pinned $old (--repin replaces it)" >&2
    exit 1
  fi
  sed -i -E "s/^(constexpr std::string_view $const = \")[0-9a-f]*(\";)$/\1$digest\2/" "$tmp/table.cpp"
done
mv -f "$tmp/table.cpp" "$table"
echo "pin-assets: $table updated; review with git diff and commit" >&2
