#!/usr/bin/env bash
# The cost of counting: POST /v1/score with a pair at concurrency 8 (wrk),
# on an earlier build (BEFORE_BIN: one without the counters, or one from
# before a change to them) and this one, side by side:
# both servers run at once and the wrk runs alternate between them, so that
# a shared, noisy machine weighs on both alike. Prints each run, the median
# requests/s of each build and their ratio, and the same for the server's
# CPU time per request (user + system, from /proc), which other load on
# the machine disturbs far less than throughput.
#
# Usage: BEFORE_BIN=/path/to/earlier/tindrel bench/metrics_cost.sh [seconds-per-run] [rounds]
#   e.g. BEFORE_BIN from the commit before a change to src/api/metrics.*
#   (defaults 5 s, 5 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
rounds=${2:-5}
: "${BEFORE_BIN:?set BEFORE_BIN to an earlier tindrel (without the counters, or from before a change to them)}"
command -v wrk >/dev/null || { echo "metrics_cost.sh: wrk is not installed (scripts/setup.sh --for-tests installs it)" >&2; exit 2; }
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target tindrel >/dev/null
after_bin=$PWD/build/tindrel
export SPEAKER_MODEL_DIR=$PWD/.deps/model SPEAKER_RUNTIME_DIR=$PWD/.deps/runtime
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

start() {  # name binary: starts a server; its URL goes to $tmp/name.url
  "$2" serve --local --port-file "$tmp/$1.port" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [[ -s $tmp/$1.port ]] && break; sleep 0.1; done
  echo "http://127.0.0.1:$(cat "$tmp/$1.port")/v1/score" >"$tmp/$1.url"
}
start before "$BEFORE_BIN"
start after "$after_bin"
before_url=$(cat "$tmp/before.url")
after_url=$(cat "$tmp/after.url")

printf '{"a":[%s],"b":[%s]}' "$(seq -s, 1 192)" "$(seq -s, 192 -1 1)" >"$tmp/pair.json"
cat >"$tmp/post.lua" <<'LUA'
wrk.method = "POST"
local f = io.open(os.getenv("BODY"), "rb")
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
LUA
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
# One run against a server: "requests/s cpu-us-per-request".
run() {  # url pid
  local t0 t1 out
  t0=$(cpu_ticks "$2")
  out=$(BODY=$tmp/pair.json wrk -t2 -c8 -d"${secs}s" -s "$tmp/post.lua" "$1" 2>&1)
  t1=$(cpu_ticks "$2")
  awk -v t="$((t1 - t0))" -v hz="$hz" '/requests in/ {n = $1} /Requests\/sec/ {r = $2}
    END {printf "%s %.1f\n", r, t / hz * 1e6 / n}' <<<"$out"
}

# Warm both up, then alternate, changing which goes first each round.
run "$before_url" "${pids[0]}" >/dev/null; run "$after_url" "${pids[1]}" >/dev/null
b=(); a=(); bc=(); ac=()
for ((i = 0; i < rounds; i++)); do
  if ((i % 2 == 0)); then x=$(run "$before_url" "${pids[0]}"); y=$(run "$after_url" "${pids[1]}")
  else y=$(run "$after_url" "${pids[1]}"); x=$(run "$before_url" "${pids[0]}"); fi
  b+=("${x% *}"); a+=("${y% *}"); bc+=("${x#* }"); ac+=("${y#* }")
  echo "round $((i + 1)): before ${x% *} req/s ${x#* } us CPU/req; this build ${y% *} req/s ${y#* } us CPU/req"
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
mb=$(median "${b[@]}"); ma=$(median "${a[@]}")
mbc=$(median "${bc[@]}"); mac=$(median "${ac[@]}")
echo "median throughput: before $mb req/s, this build $ma req/s, ratio $(awk -v a="$ma" -v b="$mb" 'BEGIN {printf "%.3f", a / b}')"
echo "median server CPU per request: before $mbc us, this build $mac us, ratio $(awk -v a="$mac" -v b="$mbc" 'BEGIN {printf "%.3f", a / b}')"
