#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the release build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build. The native binding is also
# compiled for Windows x64 with MinGW-w64 as a check (it cannot run here).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --for-tests
echo "== Windows compile check"
bash scripts/check_windows.sh
for kind in release asan; do
  bash scripts/build.sh "$kind"
  dir=build; [[ $kind == asan ]] && dir=build-asan
  echo "== tests ($kind)"
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$dir" --output-on-failure -j2
done
