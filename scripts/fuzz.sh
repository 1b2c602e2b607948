#!/usr/bin/env bash
# Builds every libFuzzer target fuzz/<name>_fuzz.cpp with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/<name>_fuzz and runs each for the
# given number of seconds on its corpus fuzz/corpus-<name>_fuzz (kept between
# runs, not in git), into which the committed seeds fuzz/seeds/<name>_fuzz/*
# (made by fuzz/seeds/make_seeds.py) are copied first when missing there.
# Prints one summary line per target; exits 1 if any target found a crash,
# leak, timeout or out-of-memory input (saved as build-fuzz/<target>-crash-...
# and so on, reproducible with build-fuzz/<target> <file>).
#
# Usage: scripts/fuzz.sh [seconds-per-target [target ...]]   (default 180 s;
# targets by name, e.g. wav_fuzz; default all)
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${1:-180}
if [[ ! $secs =~ ^[0-9]+$ ]] || (( secs == 0 )); then
  echo "fuzz.sh: seconds per target must be a positive whole number, got '$secs'" >&2
  exit 2
fi

missing=()
for pkg in clang libclang-rt-14-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if (( ${#missing[@]} > 0 )); then
  echo "== installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y "${missing[@]}"
fi

# The library code the targets exercise, linked into every target (unused
# objects cost only build time). The single files from other packages are
# the self-contained parsers that have targets; they join when present.
srcs=(src/base/*.cpp src/speaker/*.cpp src/media/*.cpp src/http/*.cpp src/api/*.cpp)
for f in src/syslib/ffmpeg.cpp src/cli/reorder.cpp src/sherpa/model_check.cpp src/sherpa/elf_check.cpp src/assets/manifest.cpp \
    src/syslib/tar_reader.cpp src/assets/extract.cpp; do
  if [[ -f $f ]]; then srcs+=("$f"); fi
done

# The route table serves the browser page, whose files the build embeds.
mkdir -p build-fuzz
page_files=$(ls ui/*.html ui/*.css ui/*.svg ui/*.js docs/scores.md | paste -sd';')
cmake "-DOUT=$PWD/build-fuzz/page_assets.cpp" "-DFILES=$page_files" -P cmake/embed_files.cmake
srcs+=(build-fuzz/page_assets.cpp)
# And the OpenAPI description, which the build writes as a literal.
cmake "-DIN=$PWD/docs/openapi.json" "-DOUT=$PWD/build-fuzz/openapi_doc.inc" -P cmake/openapi_inc.cmake

shopt -s nullglob
targets=(fuzz/*_fuzz.cpp)
if (( $# > 1 )); then
  targets=()
  for name in "${@:2}"; do targets+=("fuzz/$name.cpp"); done
fi
if (( ${#targets[@]} == 0 )); then
  echo "fuzz.sh: no fuzz/*_fuzz.cpp targets" >&2
  exit 2
fi

mkdir -p build-fuzz
# simdjson comes from the sources scripts/setup.sh fetches; it is built once,
# with the sanitizers but without coverage, so the fuzzers explore our code.
# Everything is compiled with -pthread, as the targets are: it turns on
# simdjson's threaded parsing, which changes the parser's layout, and every
# object must agree on that.
[[ -s .deps/simdjson/simdjson.cpp ]] || bash scripts/setup.sh
if [[ ! -s build-fuzz/simdjson-pthread.o ]]; then
  echo "== simdjson: building"
  clang++ -std=c++20 -g -O1 -pthread -fsanitize=address,undefined -w -c .deps/simdjson/simdjson.cpp \
    -o build-fuzz/simdjson-pthread.o
fi
# The library sources are compiled once, with coverage, and shared by the
# targets.
echo "== library sources: building"
mkdir -p build-fuzz/obj
objs=()
for src in "${srcs[@]}"; do
  obj=build-fuzz/obj/$(echo "$src" | tr / _).o
  extra=()
  if [[ $src =~ ^src/http/(listener|intake|answer|framing|admission)\.cpp$ ]]; then
    # Boost 1.74 looks for clang's coroutines under their pre-standard
    # name only; clang 14 has the standard ones. Its function-type check
    # cannot place coroutine fragments ("Cannot represent a difference
    # across sections"), so that one check is off for the transport's
    # files, which include Asio.
    extra=(-DBOOST_ASIO_HAS_CO_AWAIT=1 -DBOOST_ASIO_HAS_STD_COROUTINE=1 -fno-sanitize=function)
  fi
  clang++ -std=c++20 -g -O1 -pthread -fsanitize=fuzzer-no-link,address,undefined \
    -fno-sanitize-recover=undefined "${extra[@]}" -Isrc -Ibuild-fuzz -isystem .deps/simdjson -c "$src" -o "$obj"
  objs+=("$obj")
done

summary=()
failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target" .cpp)
  bin=build-fuzz/$name
  corpus=fuzz/corpus-$name
  log=build-fuzz/$name.log
  mkdir -p "$corpus"
  for seed in "fuzz/seeds/$name"/*; do
    [[ -e $corpus/$(basename "$seed") ]] || cp "$seed" "$corpus/"
  done
  rm -f "build-fuzz/$name"-{crash,leak,timeout,oom,slow-unit}-*

  echo "== $name: building"
  # -fno-sanitize-recover makes undefined behaviour abort, so libFuzzer
  # records it as a crash instead of printing a line and carrying on.
  if ! clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
      -fno-sanitize-recover=undefined -Isrc -isystem .deps/simdjson "$target" "${objs[@]}" \
      build-fuzz/simdjson-pthread.o -pthread -ldl -o "$bin"; then
    summary+=("$name: build failed")
    failed=1
    continue
  fi

  echo "== $name: running for ${secs} s (log: $log)"
  rc=0
  "$bin" -max_total_time="$secs" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/$name-" "$corpus" >"$log" 2>&1 || rc=$?

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  artifacts=("build-fuzz/$name"-{crash,leak,timeout,oom}-*)
  crashes=${#artifacts[@]}
  # A sanitizer report without an artifact (e.g. a failure at start-up)
  # still counts.
  if (( rc != 0 && crashes == 0 )); then crashes=1; fi
  # The last status line holds the coverage reached: edges (cov) and
  # features (ft).
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)
  line="$name: runs ${runs:-unknown}, ${cov:-cov: unknown}, crashes $crashes, corpus $(ls "$corpus" | wc -l) files"
  if (( crashes > 0 )); then
    line+=" (exit $rc; see $log${artifacts:+ and ${artifacts[*]}})"
    failed=1
  fi
  summary+=("$line")
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
