#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this machine lacks to build and
# test the tool (with --build-only: to build it). Does nothing when all is there.
set -euo pipefail
packages=(cmake make g++)
if [ "${1:-}" != "--build-only" ]; then
  packages+=(libgtest-dev googletest python3 util-linux strace acl e2fsprogs btrfs-progs
             xfsprogs fuse3 libfuse3-dev pkg-config
             g++-mingw-w64-x86-64-posix wine64 clang-tidy cppcheck)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}; run: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" ||
  { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"; }
