#!/usr/bin/env bash
# Download + verify + extract of a ~30 MB release archive from a loopback
# server: `tindrel runtime --force` (one streaming pass: digest while
# writing, then extraction) against `curl -o` followed by `sha256sum` and
# `tar -xjf` of the same file, side by side in one hyperfine run.
#
# The archive is the test runtime of scripts/setup.sh (two libraries, about
# 30 MB unpacked) plus 21 MB of incompressible filler elsewhere in the tree,
# which the installer reads through and skips. The program run is
# tindrel_mirrored, the test build whose table points at the loopback server
# (tests/support/asset_mirror.cpp); its download and extraction code is the
# program's own.
# Needs scripts/setup.sh to have run. Usage: bench/install.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
command -v hyperfine >/dev/null || { echo "install.sh: hyperfine is not installed (apt-get install hyperfine)" >&2; exit 2; }
[[ -f build/build.ninja ]] || bash scripts/build.sh release >/dev/null
cmake --build build --target tindrel_mirrored >/dev/null

top=sherpa-onnx-v1.13.1-linux-x64-shared-lib
name=$top.tar.bz2
path=k2-fsa/sherpa-onnx/releases/download/v1.13.1
model=3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx
tmp=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/stage/$top/lib" "$tmp/stage/$top/share" "$tmp/www/$path" "$tmp/models"
cp .deps/runtime/libonnxruntime.so .deps/runtime/libsherpa-onnx-c-api.so "$tmp/stage/$top/lib/"
head -c 21000000 /dev/urandom >"$tmp/stage/$top/share/filler.bin"
tar -C "$tmp/stage" -cjf "$tmp/www/$path/$name" "$top"
cp ".deps/model/$model" "$tmp/models/$model"
digest=$(sha256sum "$tmp/www/$path/$name" | cut -c1-64)
echo "archive: $(stat -c %s "$tmp/www/$path/$name") bytes"

# The fixture server prints its port, then serves until its input closes.
mkfifo "$tmp/in"
python3 tests/support/http_fixture.py --root "$tmp/www" <"$tmp/in" >"$tmp/port" &
server_pid=$!
exec 3>"$tmp/in"
for _ in $(seq 50); do [[ -s $tmp/port ]] && break; sleep 0.1; done
port=$(head -n 1 "$tmp/port")
url=http://127.0.0.1:$port/files

export TINDREL_TEST_MIRROR=$url TINDREL_TEST_SHA256="$name=$digest"
hyperfine --warmup 1 --runs "$runs" --export-json "${BENCH_JSON:-/dev/null}" \
  --prepare "rm -rf $tmp/models/runtime $tmp/out $tmp/plain.tar.bz2" \
  -n "tindrel runtime (download+verify+extract)" \
  "build/tindrel_mirrored runtime --force --model-dir $tmp/models 2>/dev/null" \
  -n "curl -o; sha256sum; tar -xjf" \
  "curl -sSf -o $tmp/plain.tar.bz2 $url/$path/$name && echo '$digest  $tmp/plain.tar.bz2' | sha256sum -c --quiet - && mkdir -p $tmp/out && tar -xjf $tmp/plain.tar.bz2 -C $tmp/out"
