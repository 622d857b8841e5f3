#!/usr/bin/env bash
# Static analysis with zero findings allowed: clang-tidy (.clang-tidy) on every
# source file, the Windows one as MinGW-w64 code, and cppcheck.
#   scripts/lint.sh BUILD_DIR   (a build with compile_commands.json)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-ci}
cd "$root"

echo "clang-tidy: POSIX sources"
clang-tidy --quiet -p "$build" src/main.cpp src/internal_db_switch.cpp src/whole_file.cpp \
  src/posix/*.cpp 2>/dev/null

if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "clang-tidy: Windows file layer, as MinGW-w64 code"
  # clang does not know where the MinGW C++ and Windows headers are: take
  # them from g++, but not g++'s own intrinsics, which clang brings itself.
  includes=()
  while read -r dir; do includes+=("-isystem" "$dir"); done < <(
    x86_64-w64-mingw32-g++-posix -E -x c++ - -v </dev/null 2>&1 |
      sed -n '/#include <...> search starts here/,/End of search/p' | grep '^ ' |
      grep -vE '/include(-fixed)?$' || true)
  mingw_include=$(x86_64-w64-mingw32-g++-posix -print-sysroot 2>/dev/null)/usr/x86_64-w64-mingw32/include
  [ -d "$mingw_include" ] || mingw_include=/usr/x86_64-w64-mingw32/include
  clang-tidy --quiet src/windows/*.cpp 2>/dev/null -- --target=x86_64-w64-mingw32 \
    -std=c++17 -nostdinc++ "${includes[@]}" -isystem "$mingw_include" -Isrc
fi

echo "cppcheck"
cppcheck --enable=warning,style,performance,portability --inline-suppr --error-exitcode=1 \
  --std=c++17 --quiet -I src src/*.cpp src/posix/*.cpp src/windows/*.cpp
echo "no findings"
