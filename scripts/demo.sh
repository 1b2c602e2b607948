#!/usr/bin/env bash
# The main job on sample speech: embed a clip whole and in windows, score two
# clips, and score two stored vectors, with the local runtime and test model.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release >/dev/null
export SPEAKER_MODEL_DIR=$PWD/.deps/model SPEAKER_RUNTIME_DIR=$PWD/.deps/runtime
fx=.deps/fixtures
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
show() { echo "\$ $*" >&2; "$@"; }
show ./build/tindrel embed "$fx/male_1.wav" | tee "$tmp/male_1.json" | cut -c1-160; echo "…"
show ./build/tindrel embed "$fx/long_60s.wav" --window 3 --hop 1.5 | cut -c1-160; echo "…"
show ./build/tindrel score "$fx/male_1.wav" "$fx/male_2.wav"
show ./build/tindrel score "$fx/male_1.wav" "$fx/female_1.wav"
./build/tindrel embed "$fx/female_2.wav" >"$tmp/female_2.json"
show ./build/tindrel score "$tmp/male_1.json" "$tmp/female_2.json" --model-dir /nonexistent
