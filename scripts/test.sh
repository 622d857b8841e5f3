#!/usr/bin/env bash
# Builds and runs every test: the Linux build (warnings are errors), the
# same under sanitizers, the Windows build under Wine, the ARM builds under
# qemu-user, and the release packages (reproducible, installable, static).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

builds=(build-ci build-sanitize build-windows build-aarch64 build-armhf)
# ctest names a skipped test but not why; the reasons are in its logs. They
# are listed at the end, or when a step fails; a log from an earlier run
# would tell old reasons.
for build in "${builds[@]}"; do rm -f "$build/Testing/Temporary/LastTest.log"; done
skip_reasons() {
  local lines
  lines=$(for build in "${builds[@]}"; do
    log=$build/Testing/Temporary/LastTest.log
    [ -f "$log" ] && grep -h -e '^SKIP ' -e '^\[  SKIPPED \] [A-Za-z_0-9]*\.' "$log" | sort -u |
      sed -e "s/^SKIP //" -e "s/^/  ${build#build-}: /"
  done || true)
  [ -z "$lines" ] || printf 'Skipped tests and why:\n%s\n' "$lines"
}
on_exit() {
  local status=$?
  [ "$status" -eq 0 ] || skip_reasons
  exit "$status"
}
trap on_exit EXIT

jobs=$(nproc 2>/dev/null || echo 2)
echo "== Linux build: unit and end-to-end tests, crash torture, static analysis"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"

echo "== Linux build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

echo "== Windows build (MinGW-w64, static), the same tests under Wine"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"

echo "== ARM Linux builds (aarch64, armhf; static), unit and end-to-end tests under qemu-user"
for preset in aarch64 armhf; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
skip_reasons

echo "== Release packages: reproducible from two clones; .deb, tarball and .exe checked"
bash scripts/release-check.sh
