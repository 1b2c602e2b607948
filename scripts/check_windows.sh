#!/usr/bin/env bash
# Compiles the native binding for Windows x64 with MinGW-w64, to catch code
# that only the Windows build sees (load_windows.cpp and anything behind
# _WIN32). Object files go to a temporary directory; nothing is linked.
# Exits non-zero when any file fails to compile.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "check_windows: $cxx not found (install g++-mingw-w64-x86-64)" >&2
  exit 1
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
srcs=(src/base/error.cpp src/base/path.cpp src/base/dynlib_windows.cpp src/base/interrupt.cpp src/sherpa/*.cpp)
status=0
for src in "${srcs[@]}"; do
  obj=$out/$(echo "$src" | tr / _).o
  if ! "$cxx" -std=c++20 -Wall -Wextra -Werror -Isrc -c "$src" -o "$obj"; then
    echo "check_windows: $src failed" >&2
    status=1
  fi
done
if ((status == 0)); then echo "check_windows: ${#srcs[@]} files compile for Windows x64"; fi
exit "$status"
