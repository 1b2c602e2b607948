#!/usr/bin/env bash
# The main job on sample speech: embed a clip whole and in windows, score
# clips of one voice against each other and against other voices, and score
# two stored vectors, with the local runtime and the stand-in model (fitted at
# set-up on synthetic voices, see README); then the same over HTTP from a
# loopback server, with a 1:N ranking of voices, and the server stopped with
# SIGTERM at the end, after who spoke when in a short synthetic conversation of
# three voices (also sent as an MP3, converted by the service). The voices compared below are held-out voices of the
# corpus: the model was never fitted on them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release >/dev/null
export SPEAKER_MODEL_DIR=$PWD/.deps/model SPEAKER_RUNTIME_DIR=$PWD/.deps/runtime
fx=.deps/fixtures vx=.deps/voices
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
show() { echo "\$ $*" >&2; "$@"; }
show ./build/tindrel embed "$fx/male_1.wav" | tee "$tmp/male_1.json" | cut -c1-160; echo "…"
show ./build/tindrel embed "$fx/long_60s.wav" --window 3 --hop 1.5 | cut -c1-160; echo "…"
echo "# one voice, two different sentences: near 1" >&2
show ./build/tindrel score "$vx/festival-pc/s14.wav" "$vx/festival-pc/s17.wav"
echo "# two different voices, the same sentence: far lower" >&2
show ./build/tindrel score "$vx/festival-pc/s14.wav" "$vx/espeak-m8/s14.wav"
show ./build/tindrel score "$vx/espeak-m8/s14.wav" "$vx/espeak-linda/s14.wav"
./build/tindrel embed "$fx/female_2.wav" >"$tmp/female_2.json"
show ./build/tindrel score "$tmp/male_1.json" "$tmp/female_2.json" --model-dir /nonexistent

# The service: a loopback server with a temporary port file, called with curl.
echo >&2
echo "\$ ./build/tindrel serve --local --port-file $tmp/port --voices $tmp/voices.db &" >&2
./build/tindrel serve --local --port-file "$tmp/port" --voices "$tmp/voices.db" 2>"$tmp/serve.log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 1 100); do [[ -s $tmp/port ]] && break; sleep 0.1; done
port=$(cat "$tmp/port")
# `serve --local` listens on the loopback interface only: the server just
# started, not anything fetched.
loopback=127.0.0.1
base=http://$loopback:$port
echo "port file $tmp/port holds $port" >&2
show curl -s "$base/api/health"
show curl -s -H 'Content-Type: audio/wav' --data-binary @"$fx/male_2.wav" "$base/v1/embed" | tee "$tmp/male_2.json" | cut -c1-160; echo "…"
vec() { sed 's/.*"embedding":\(\[[^]]*\]\).*/\1/' "$1"; }
pair=$(printf '{"a":%s,"b":%s}' "$(vec "$tmp/male_1.json")" "$(vec "$tmp/male_2.json")")
echo "\$ curl -s -d '{\"a\":[…],\"b\":[…]}' $base/v1/score" >&2
curl -s -d "$pair" "$base/v1/score"
# 1:N: one clip of each held-out voice enrolled over the service, then
# another sentence of one of them ranked against all four.
cands=
for v in espeak-m8 espeak-linda festival-pc festival-lp; do
  curl -s -H 'Content-Type: audio/wav' --data-binary @"$vx/$v/s15.wav" "$base/v1/embed" >"$tmp/$v.json"
  cands+=${cands:+,}$(printf '"%s":%s' "$v" "$(vec "$tmp/$v.json")")
done
who=festival-lp
curl -s -H 'Content-Type: audio/wav' --data-binary @"$vx/$who/s18.wav" "$base/v1/embed" >"$tmp/query.json"
echo "\$ curl -s -d '{\"embedding\":[…$who/s18…],\"candidates\":{\"espeak-m8\":[…],\"espeak-linda\":[…],\"festival-pc\":[…],\"festival-lp\":[…]}}' $base/v1/score" >&2
ranked=$(curl -s -d "{\"embedding\":$(vec "$tmp/query.json"),\"candidates\":{$cands}}" "$base/v1/score")
echo "$ranked"
first=$(sed 's/^{"scores":\[{"name":"\([^"]*\)".*/\1/' <<<"$ranked")
echo "the clip is $who; ranked first: $first ($([[ $first == "$who" ]] && echo right || echo WRONG))" >&2

# Who spoke when: six turns of three voices of the synthetic corpus (never
# fitted on), half a second apart, diarized by the service.
/usr/bin/python3 - "$tmp/talk.wav" >"$tmp/truth.txt" <<'PY'
import array, importlib.util, sys
spec = importlib.util.spec_from_file_location("d", "bench/diarize.py")
d = importlib.util.module_from_spec(spec); spec.loader.exec_module(d)
corpus, samples = d.Corpus(".deps"), array.array("h")
for voice, sentence in [("espeak-m8", 14), ("festival-pc", 15), ("espeak-linda", 16),
                        ("espeak-m8", 17), ("festival-pc", 18), ("espeak-linda", 19)]:
    start = len(samples) / d.RATE
    samples += corpus.speech(voice, sentence)
    print("%6.2f %6.2f  %s" % (start, len(samples) / d.RATE, voice))
    samples += array.array("h", bytes(d.RATE))
d.write_wav(sys.argv[1], samples)
PY
echo "\$ curl -s -H 'Content-Type: audio/wav' --data-binary @talk.wav '$base/v1/diarize?format=rttm'" >&2
curl -s -H 'Content-Type: audio/wav' --data-binary @"$tmp/talk.wav" "$base/v1/diarize?format=rttm" >"$tmp/talk.rttm"
cat "$tmp/talk.rttm"
echo "truth (start end voice)       |  segments found in that turn (start end speaker)"
while read -r t0 t1 voice; do
  found=$(awk -v a="$t0" -v b="$t1" '$4 < b && $4 + $5 > a {printf "%6.2f %6.2f %s   ", $4, $4 + $5, $8}' "$tmp/talk.rttm")
  printf '%6.2f %6.2f  %-13s  |  %s\n' "$t0" "$t1" "$voice" "$found"
done <"$tmp/truth.txt"
echo "\$ curl -s -H 'Content-Type: audio/wav' --data-binary @talk.wav $base/v1/diarize" >&2
curl -s -H 'Content-Type: audio/wav' --data-binary @"$tmp/talk.wav" "$base/v1/diarize" | cut -c1-200; echo "…"
# The same conversation as a 44.1 kHz stereo MP3, as a phone or a meeting
# tool would save it: convert=1 decodes it, mixes it to mono and resamples it.
ffmpeg -nostdin -v error -i "$tmp/talk.wav" -ar 44100 -ac 2 -c:a libmp3lame -b:a 128k "$tmp/talk.mp3"
echo "\$ curl -s -H 'Content-Type: audio/mpeg' --data-binary @talk.mp3 '$base/v1/diarize?convert=1&format=rttm'" >&2
curl -s -H 'Content-Type: audio/mpeg' --data-binary @"$tmp/talk.mp3" "$base/v1/diarize?convert=1&format=rttm"
# Voices the server remembers: each of the three enrolled once from two
# sentences the conversation does not use, kept in the store (an SQLite file
# here), then the same conversation diarized with their names.
for v in espeak-m8 festival-pc espeak-linda; do
  for n in 12 13; do
    echo "\$ curl -s -H 'Content-Type: audio/wav' --data-binary @$v/s$n.wav $base/v1/voices/$v" >&2
    curl -s -H 'Content-Type: audio/wav' --data-binary @"$vx/$v/s$n.wav" "$base/v1/voices/$v"
  done
done
show curl -s "$base/v1/voices" | cut -c1-200; echo "…"
echo "\$ curl -s -H 'Content-Type: audio/wav' --data-binary @talk.wav '$base/v1/diarize?names=1&format=rttm'" >&2
curl -s -H 'Content-Type: audio/wav' --data-binary @"$tmp/talk.wav" "$base/v1/diarize?names=1&format=rttm" >"$tmp/named.rttm"
cat "$tmp/named.rttm"
echo "truth (start end voice)       |  named segments in that turn"
while read -r t0 t1 voice; do
  found=$(awk -v a="$t0" -v b="$t1" '$4 < b && $4 + $5 > a {printf "%6.2f %6.2f %s   ", $4, $4 + $5, $8}' "$tmp/named.rttm")
  printf '%6.2f %6.2f  %-13s  |  %s\n' "$t0" "$t1" "$voice" "$found"
done <"$tmp/truth.txt"
status=0
show ./build/tindrel health --url "$base" || status=$?
echo "(health exit status $status)" >&2
echo "\$ kill -TERM $server" >&2
kill -TERM "$server"
status=0
wait "$server" || status=$?
echo "server exit status $status; port file $([[ -e $tmp/port ]] && echo still there || echo removed)" >&2
echo "server log:" >&2
cat "$tmp/serve.log" >&2
