#!/usr/bin/env bash
# Configures and builds tindrel. Usage: scripts/build.sh [release|asan] (default release).
# Warnings are errors under CI.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case $kind in
  release) dir=build type=Release ;;
  asan) dir=build-asan type=Asan ;;
  *) echo "build.sh: unknown kind $kind (release or asan)" >&2; exit 2 ;;
esac
werror=OFF; [[ -n ${CI:-} ]] && werror=ON
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTINDREL_WERROR="$werror" >/dev/null
cmake --build "$dir"
