#!/usr/bin/env bash
# Whole-process figures for the commands, side by side in one run:
#   - `tindrel embed` against the floor (bench/floor.c: the ten library calls
#     and nothing else) on the same model and clip: wall time and peak RSS;
#   - `tindrel score` on two vector files;
#   - windowed embedding of a 60 s clip;
#   - start-up (`tindrel version`).
# Needs scripts/setup.sh to have run. Usage: bench/commands.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-30}
command -v hyperfine >/dev/null || { echo "commands.sh: hyperfine is not installed (scripts/setup.sh --for-tests installs it)" >&2; exit 2; }
bash scripts/build.sh release >/dev/null
mkdir -p build/bench
cc -O2 -o build/bench/floor bench/floor.c -ldl

rt=.deps/runtime model=.deps/model/3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx
clip=.deps/fixtures/male_1.wav long=.deps/fixtures/long_60s.wav
bin=./build/tindrel
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
$bin embed $clip --model-dir .deps/model --runtime-dir $rt >"$tmp/a.json"
$bin embed .deps/fixtures/female_1.wav --model-dir .deps/model --runtime-dir $rt >"$tmp/b.json"

hyperfine -N --warmup 3 --runs "$runs" \
  -n floor "build/bench/floor $rt $model $clip 2" \
  -n "tindrel embed" "$bin embed $clip --model-dir .deps/model --runtime-dir $rt" \
  -n "tindrel embed --window 3 (60 s clip)" "$bin embed $long --window 3 --model-dir .deps/model --runtime-dir $rt" \
  -n "tindrel score a.json b.json" "$bin score $tmp/a.json $tmp/b.json" \
  -n "tindrel version" "$bin version"

rss() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1; }
echo "peak RSS (KiB): floor $(rss build/bench/floor $rt $model $clip 2)," \
  "tindrel embed $(rss $bin embed $clip --model-dir .deps/model --runtime-dir $rt)," \
  "tindrel score $(rss $bin score $tmp/a.json $tmp/b.json)"
