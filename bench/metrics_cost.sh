#!/usr/bin/env bash
# The cost of counting: POST /v1/score with a pair at concurrency 8 (wrk),
# on a build without the counters (BEFORE_BIN) and this one, side by side:
# both servers run at once and the wrk runs alternate between them, so that
# a shared, noisy machine weighs on both alike. Prints each run, the median
# requests/s of each build and their ratio.
#
# Usage: BEFORE_BIN=/path/to/earlier/tindrel bench/metrics_cost.sh [seconds-per-run] [rounds]
#   (defaults 5 s, 5 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
rounds=${2:-5}
: "${BEFORE_BIN:?set BEFORE_BIN to a tindrel built without the counters (e.g. from the previous commit)}"
command -v wrk >/dev/null || { echo "metrics_cost.sh: wrk is not installed (scripts/setup.sh --for-tests installs it)" >&2; exit 2; }
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target tindrel >/dev/null
after_bin=$PWD/build/tindrel
export SPEAKER_MODEL_DIR=$PWD/.deps/model SPEAKER_RUNTIME_DIR=$PWD/.deps/runtime
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

start() {  # name binary
  "$2" serve --local --port-file "$tmp/$1.port" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do [[ -s $tmp/$1.port ]] && break; sleep 0.1; done
  echo "http://127.0.0.1:$(cat "$tmp/$1.port")/v1/score"
}
before_url=$(start before "$BEFORE_BIN")
after_url=$(start after "$after_bin")

printf '{"a":[%s],"b":[%s]}' "$(seq -s, 1 192)" "$(seq -s, 192 -1 1)" >"$tmp/pair.json"
cat >"$tmp/post.lua" <<'LUA'
wrk.method = "POST"
local f = io.open(os.getenv("BODY"), "rb")
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
LUA
rps() { BODY=$tmp/pair.json wrk -t2 -c8 -d"${secs}s" -s "$tmp/post.lua" "$1" 2>&1 | awk '/Requests\/sec/ {print $2}'; }

# Warm both up, then alternate, changing which goes first each round.
rps "$before_url" >/dev/null; rps "$after_url" >/dev/null
b=(); a=()
for ((i = 0; i < rounds; i++)); do
  if ((i % 2 == 0)); then x=$(rps "$before_url"); y=$(rps "$after_url"); else y=$(rps "$after_url"); x=$(rps "$before_url"); fi
  b+=("$x"); a+=("$y")
  echo "round $((i + 1)): without counters $x req/s, with $y req/s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
mb=$(median "${b[@]}"); ma=$(median "${a[@]}")
echo "median: without counters $mb req/s, with $ma req/s, ratio $(awk -v a="$ma" -v b="$mb" 'BEGIN {printf "%.3f", a / b}')"
