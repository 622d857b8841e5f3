#!/usr/bin/env bash
# Checks that this machine has the commands and headers needed to build and
# test the tool (with --build-only: to build it). What is missing is installed
# from Debian's packages where apt exists and we are root; anywhere else the
# script says what is missing and fails. Does nothing when all is there.
set -euo pipefail

missing=() packages=()
need() {  # WHAT PACKAGE TEST...: WHAT is missing unless TEST succeeds; PACKAGE is Debian's
  local what=$1 package=$2
  shift 2
  "$@" >/dev/null 2>&1 && return
  missing+=("$what")
  [[ " ${packages[*]} " == *" $package "* ]] || packages+=("$package")
}
exists() { [ -e "$1" ]; }
have_wine64() { command -v wine64 || [ -x /usr/lib/wine/wine64 ]; }

need cmake cmake command -v cmake
need make make command -v make
need g++ g++ command -v g++
if [ "${1:-}" != "--build-only" ]; then
  need python3 python3 command -v python3
  need git git command -v git
  need "GoogleTest (/usr/include/gtest)" libgtest-dev exists /usr/include/gtest/gtest.h
  need "GoogleTest sources for the Windows build (/usr/src/googletest)" googletest \
    exists /usr/src/googletest/CMakeLists.txt
  need x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix command -v x86_64-w64-mingw32-g++-posix
  need x86_64-w64-mingw32-windres binutils-mingw-w64-x86-64 command -v x86_64-w64-mingw32-windres
  need "wine64 (or /usr/lib/wine/wine64)" wine64 have_wine64
  need aarch64-linux-gnu-g++ g++-aarch64-linux-gnu command -v aarch64-linux-gnu-g++
  need arm-linux-gnueabihf-g++ g++-arm-linux-gnueabihf command -v arm-linux-gnueabihf-g++
  need qemu-aarch64-static qemu-user-static command -v qemu-aarch64-static
  need qemu-arm-static qemu-user-static command -v qemu-arm-static
  need clang-tidy clang-tidy command -v clang-tidy
  need cppcheck cppcheck command -v cppcheck
  need strace strace command -v strace
  need setpriv util-linux command -v setpriv
  need unshare util-linux command -v unshare
  need readelf binutils command -v readelf
  # The .rpm: built with rpmbuild, installed and removed by rpm and by dnf.
  need rpmbuild rpm command -v rpmbuild
  need dnf dnf command -v dnf
  need setfacl acl command -v setfacl
  need chattr e2fsprogs command -v chattr
  need mkfs.btrfs btrfs-progs command -v mkfs.btrfs
  need mkfs.xfs xfsprogs command -v mkfs.xfs
  need "fuse3 (/dev/fuse helper fusermount3)" fuse3 command -v fusermount3
  need "libfuse3 (pkg-config fuse3)" libfuse3-dev pkg-config --exists fuse3
  # Containers as users run them: rootless podman's overlay, a seccomp profile.
  need fuse-overlayfs fuse-overlayfs command -v fuse-overlayfs
  need "libseccomp (pkg-config libseccomp)" libseccomp-dev pkg-config --exists libseccomp
  need setcap libcap2-bin command -v setcap
  need pkg-config pkg-config command -v pkg-config
  # The README's examples run as users run them, and its figures checked.
  need dash dash command -v dash
  need busybox busybox-static command -v busybox
  need ansible-playbook ansible command -v ansible-playbook
  need "PyYAML (python3-yaml)" python3-yaml python3 -c "import yaml"
  need /usr/bin/time time exists /usr/bin/time
  need groff groff-base command -v groff
  # What packagers and distributions check: the packages, the man page, the
  # shell files.
  need lintian lintian command -v lintian
  need rpmlint rpmlint command -v rpmlint
  need mandoc mandoc command -v mandoc
  need shellcheck shellcheck command -v shellcheck
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null; then
  echo "missing:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  echo "(Debian's packages for them: ${packages[*]})" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing: ${missing[*]}; run: sudo apt-get install -y ${packages[*]}" >&2
  exit 1
fi
echo "installing: ${packages[*]} (for ${missing[*]})"
DEBIAN_FRONTEND=noninteractive apt-get install -y "${packages[@]}" ||
  { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y "${packages[@]}"; }
