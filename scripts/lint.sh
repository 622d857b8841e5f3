#!/usr/bin/env bash
# Static analysis with zero findings allowed: clang-tidy (.clang-tidy) on every
# source file, the Windows one as MinGW-w64 code, cppcheck, shellcheck on
# every shell file, and mandoc's every warning on the man page as built.
#   scripts/lint.sh BUILD_DIR   (a build with compile_commands.json)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-ci}
cd "$root"

echo "clang-tidy: POSIX sources"
clang-tidy --quiet -p "$build" src/main.cpp src/internal_db_switch.cpp src/whole_file.cpp src/protocol/*.cpp \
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
# Shell files: those named .sh, and any other with a shell's #! line. Each
# says its shell (the examples that are fragments by a directive line).
echo "shellcheck"
shell_files=()
while IFS= read -r -d '' file; do
  case $file in
    *.sh) shell_files+=("$file") ;;
    *) if head -n 1 "$file" | grep -Eq '^#!.*[/ ](ba|da)?sh( |$)'; then shell_files+=("$file"); fi ;;
  esac
done < <(git ls-files -z)
[ ${#shell_files[@]} -gt 10 ] || { echo "only ${#shell_files[@]} shell files found"; exit 1; }
shellcheck "${shell_files[@]}"

echo "mandoc -T lint -W all"
man_page=$build/generated/enable-internal-db.1
[ -f "$man_page" ] || { echo "no man page in $build (configure it first)"; exit 1; }
mandoc -T lint -W all "$man_page"
echo "no findings"
