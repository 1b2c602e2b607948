#!/usr/bin/env bash
# Installs what building and testing tindrel needs, and makes the local test
# assets under .deps/: the sherpa-onnx runtime (from the npm registry, checked
# against a pinned digest before unpacking), a small deterministic test model
# and a few speech clips. Safe to run again: it skips what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
deps=$root/.deps

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  curl python3 python3-onnx python3-numpy espeak-ng sox hyperfine libboost-dev wrk
  g++-mingw-w64-x86-64 nodejs npm
  podman buildah runc debootstrap python3-yaml)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# npm may come from outside Debian's packages; take it as present when it runs.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}"); missing=("${missing[@]/nodejs}")
fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The sherpa-onnx C API and ONNX Runtime, as published on the npm registry.
runtime_pkg=sherpa-onnx-linux-x64@1.13.2
runtime_tgz=sherpa-onnx-linux-x64-1.13.2.tgz
runtime_sha256=5bd54eed55b81cd9bf712b34259de25a3bb313c9a7db77d717eaf7de1061a818
if [[ ! -s $deps/runtime/libonnxruntime.so || ! -s $deps/runtime/libsherpa-onnx-c-api.so ]]; then
  mkdir -p "$deps"; tmp=$(mktemp -d "$deps/tmp.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "$runtime_pkg" >/dev/null)
  echo "$runtime_sha256  $tmp/$runtime_tgz" | sha256sum -c --quiet -
  tar -xzf "$tmp/$runtime_tgz" -C "$tmp"
  mkdir -p "$deps/runtime"
  for lib in libonnxruntime.so libsherpa-onnx-c-api.so; do
    install -m 0755 "$tmp/package/$lib" "$deps/runtime/.$lib.part"
    mv -f "$deps/runtime/.$lib.part" "$deps/runtime/$lib"
  done
  rm -rf "$tmp"; trap - EXIT
fi

# simdjson, built into the program rather than loaded as a shared library:
# a shared libsimdjson drags the shared C++ runtime into every start-up,
# which costs more than scoring two vectors. Debian's own source of the same
# release (3.0.1, as packaged in libsimdjson-dev), checked against its digest.
simdjson_url=http://deb.debian.org/debian/pool/main/s/simdjson/simdjson_3.0.1.orig.tar.gz
simdjson_sha256=156b1bc5eb0561b2bd166b46d191fd3d95a3e709cc63761477d3b7aec2b6e9ed
if [[ ! -s $deps/simdjson/simdjson.cpp || ! -s $deps/simdjson/simdjson.h ]]; then
  mkdir -p "$deps"
  tmp=$(mktemp -d "$deps/tmp.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  curl -sSfL --retry 3 -o "$tmp/simdjson.tar.gz" "$simdjson_url"
  echo "$simdjson_sha256  $tmp/simdjson.tar.gz" | sha256sum -c --quiet -
  tar -xzf "$tmp/simdjson.tar.gz" -C "$tmp" simdjson-3.0.1/singleheader simdjson-3.0.1/LICENSE
  rm -rf "$deps/simdjson"
  mv "$tmp/simdjson-3.0.1/singleheader" "$tmp/simdjson"
  mv "$tmp/simdjson-3.0.1/LICENSE" "$tmp/simdjson/LICENSE"
  mv "$tmp/simdjson" "$deps/simdjson"
  rm -rf "$tmp"; trap - EXIT
fi

# Test models: 192-d (the expected size) and 256-d (for the dimension check).
model_name=3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx
for dim in 192 256; do
  dir=$deps/model; [[ $dim == 192 ]] || dir=$deps/model$dim
  if [[ ! -s $dir/$model_name ]]; then
    mkdir -p "$dir"
    /usr/bin/python3 scripts/make_test_model.py --dim "$dim" --out "$dir/$model_name.part"
    mv -f "$dir/$model_name.part" "$dir/$model_name"
  fi
done

# Speech clips: two voices, two sentences each, 16 kHz mono 16-bit.
bash scripts/make_fixtures.sh "$deps/fixtures"
