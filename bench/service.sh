#!/usr/bin/env bash
# Service figures, each measured side by side with its yardstick in one run:
#   1. POST /v1/embed with a 3 s clip at concurrency 1, 8 and 32 (wrk),
#      against the serial extractor (bench/embed_serial.cpp);
#   2. POST /v1/score with a pair at concurrency 8 and 32 (requests/s, p99),
#      against a minimal Beast server with a fixed answer
#      (bench/min_beast_server.cpp);
#   3. one request ranking 10 000 candidates x 192: the server-side time
#      (the request log's ms) against a bare simdjson get_double parse of
#      the same body (bench/candidates_parse.cpp), and the same number of
#      bytes for a route that reads them in a few ms (what taking the body
#      in costs);
#   4. the service's RSS after warm-up and after 10 000 more requests;
#   5. start-up of `tindrel version` and `tindrel score a.json b.json`,
#      against PREV_BIN (a build of an earlier release) when given.
# Usage: bench/service.sh [seconds-per-wrk-run]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
for tool in wrk curl hyperfine; do
  command -v $tool >/dev/null || { echo "service.sh: $tool is not installed (scripts/setup.sh --for-tests installs it)" >&2; exit 2; }
done
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTINDREL_BENCH=ON >/dev/null
cmake --build build --target tindrel min_beast_server embed_serial candidates_parse >/dev/null
export SPEAKER_MODEL_DIR=$PWD/.deps/model SPEAKER_RUNTIME_DIR=$PWD/.deps/runtime
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

# A 3 s clip as raw samples (96000 bytes after the 44-byte WAV header).
head -c 96044 .deps/fixtures/long_60s.wav | tail -c 96000 >"$tmp/clip3s.raw"
cat >"$tmp/post.lua" <<'LUA'
wrk.method = "POST"
local f = io.open(os.getenv("BODY"), "rb")
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = os.getenv("CT")
LUA

./build/tindrel serve --local --port-file "$tmp/port" 2>"$tmp/serve.log" &
pids+=($!)
server=$!
for _ in $(seq 1 100); do [[ -s $tmp/port ]] && break; sleep 0.1; done
base=http://127.0.0.1:$(cat "$tmp/port")

# wrk summary: requests/s, p99, errors (non-2xx and socket errors).
run_wrk() {  # conns url body content-type
  local c=$1 url=$2 threads=2
  (( c < 2 )) && threads=1
  BODY=$3 CT=$4 wrk -t$threads -c"$c" -d"${secs}s" --latency -s "$tmp/post.lua" "$url" >"$tmp/wrk.out" 2>&1
  local rps p99 non2xx sock
  rps=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/wrk.out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$tmp/wrk.out"); non2xx=${non2xx:-0}
  sock=$(awk '/Socket errors/ {print $0}' "$tmp/wrk.out")
  echo "$rps req/s, p99 $p99, non-2xx $non2xx${sock:+, $sock}"
}

echo "== 1. /v1/embed, 3 s clip"
serial=$(./build/embed_serial .deps/model .deps/runtime "$tmp/clip3s.raw" "$secs" | awk '{print $2}')
echo "serial extractor: $serial embeddings/s"
for c in 1 8 32; do
  line=$(run_wrk $c "$base/v1/embed" "$tmp/clip3s.raw" audio/pcm)
  rps=${line%% *}
  echo "service c=$c: $line (ratio to serial $(awk -v a="$rps" -v b="$serial" 'BEGIN {printf "%.3f", a / b}'))"
done

echo "== 2. /v1/score pair"
printf '{"a":[%s],"b":[%s]}' "$(seq -s, 1 192)" "$(seq -s, 192 -1 1)" >"$tmp/pair.json"
./build/min_beast_server >"$tmp/minport" &
pids+=($!)
for _ in $(seq 1 50); do [[ -s $tmp/minport ]] && break; sleep 0.1; done
minbase=http://127.0.0.1:$(cat "$tmp/minport")
for c in 8 32; do
  s=$(run_wrk $c "$base/v1/score" "$tmp/pair.json" application/json)
  m=$(run_wrk $c "$minbase/" "$tmp/pair.json" application/json)
  echo "c=$c service: $s | minimal Beast: $m (ratio $(awk -v a="${s%% *}" -v b="${m%% *}" 'BEGIN {printf "%.3f", a / b}'))"
done

echo "== 3. ranking 10 000 candidates"
./build/candidates_parse 10000 "$tmp/cands.json" | tee "$tmp/parse.out"
bare=$(awk '/bare simdjson/ {print $4}' "$tmp/parse.out")
for _ in 1 2 3 4 5; do
  curl -s -o /dev/null -H 'Expect:' --data-binary @"$tmp/cands.json" "$base/v1/score"
done
ms=$(grep 'path=/v1/score' "$tmp/serve.log" | tail -n 5 | sed 's/.* ms=\([0-9]*\) .*/\1/' | tr '\n' ' ')
median=$(echo "$ms" | tr ' ' '\n' | grep . | sort -n | sed -n 3p)
echo "server-side ms (request log) for 5 requests: $ms(median $median, ratio to the bare parse $(awk -v a="$median" -v b="$bare" 'BEGIN {printf "%.2f", a / b}'))"
# The floor under that: the same number of bytes, a body the route reads
# in a few milliseconds (null and spaces), so what remains is taking the
# body in.
{ printf 'null'; head -c $(( $(stat -c %s "$tmp/cands.json") - 4 )) /dev/zero | tr '\0' ' '; } >"$tmp/spaces.json"
for _ in 1 2 3 4 5; do
  curl -s -o /dev/null -H 'Expect:' --data-binary @"$tmp/spaces.json" "$base/v1/score"
done
echo "same size, trivial route: $(grep 'path=/v1/score' "$tmp/serve.log" | tail -n 5 | sed 's/.* ms=\([0-9]*\) .*/\1/' | tr '\n' ' ')"

echo "== 4. RSS over 10 000 requests"
rss() { awk '/VmRSS/ {print $2}' /proc/$server/status; }
hwm() { awk '/VmHWM/ {print $2}' /proc/$server/status; }
echo "after the runs above (warm): RSS $(rss) KiB, peak $(hwm) KiB"
before=$(rss)
BODY=$tmp/clip3s.raw CT=audio/pcm wrk -t2 -c8 -d600s -s "$tmp/post.lua" "$base/v1/embed" >/dev/null 2>&1 &
wpid=$!
n0=$(grep -c 'msg=request' "$tmp/serve.log")
while (( $(grep -c 'msg=request' "$tmp/serve.log") - n0 < 10000 )); do sleep 0.5; done
kill $wpid 2>/dev/null || true
wait $wpid 2>/dev/null || true
after=$(rss)
echo "10 000 embed requests later: RSS $after KiB (was $before, change $(awk -v a="$after" -v b="$before" 'BEGIN {printf "%+.1f%%", (a - b) * 100 / b}')), peak $(hwm) KiB"

echo "== 5. start-up"
./build/tindrel embed .deps/fixtures/male_1.wav >"$tmp/a.json"
./build/tindrel embed .deps/fixtures/female_1.wav >"$tmp/b.json"
args=(-N --warmup 5 --runs 200 -n "version" "./build/tindrel version" -n "score" "./build/tindrel score $tmp/a.json $tmp/b.json")
if [[ -n ${PREV_BIN:-} ]]; then
  args+=(-n "version (previous)" "$PREV_BIN version" -n "score (previous)" "$PREV_BIN score $tmp/a.json $tmp/b.json")
fi
hyperfine "${args[@]}" 2>&1 | grep -E '^Benchmark|Time \(mean'
