#!/usr/bin/env bash
# Makes the speech clips the tests and the demo use: two espeak-ng voices
# (male and female), two sentences each, 16 kHz mono 16-bit PCM WAV, plus a
# 60 s clip for the windowing benchmark. Deterministic; skips existing files.
set -euo pipefail
out=${1:?usage: make_fixtures.sh DIR}
mkdir -p "$out"
make_clip() {  # name voice text
  local name=$1 voice=$2 text=$3
  [[ -s $out/$name.wav ]] && return 0
  local raw; raw=$(mktemp "$out/.raw.XXXXXX.wav")
  espeak-ng -v "$voice" -w "$raw" "$text"
  sox -q "$raw" -r 16000 -c 1 -b 16 -e signed-integer "$out/.$name.part.wav"
  mv -f "$out/.$name.part.wav" "$out/$name.wav"
  rm -f "$raw"
}
make_clip male_1 en-us+m3 "The quick brown fox jumps over the lazy dog near the river bank."
make_clip male_2 en-us+m3 "Please call Stella and ask her to bring these things with her from the store."
make_clip female_1 en-us+f3 "The quick brown fox jumps over the lazy dog near the river bank."
make_clip female_2 en-us+f3 "Please call Stella and ask her to bring these things with her from the store."
if [[ ! -s $out/long_60s.wav ]]; then
  # Sixty seconds of speech: the four clips repeated, cut to exactly 60 s.
  sox -q "$out/male_1.wav" "$out/female_1.wav" "$out/male_2.wav" "$out/female_2.wav" \
    "$out/.cat.part.wav"
  sox -q "$out/.cat.part.wav" "$out/.long.part.wav" repeat 9 trim 0 60
  mv -f "$out/.long.part.wav" "$out/long_60s.wav"
  rm -f "$out/.cat.part.wav"
fi
