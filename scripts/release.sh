#!/usr/bin/env bash
# Builds the release packages from the committed tree into OUTDIR:
#   enable-internal-db_VERSION_amd64.deb               (dpkg -i; /usr/bin, man page)
#   enable-internal-db-VERSION-linux-x86_64.tar.gz     (static binary, man page, README)
#   the same two for ARM: _arm64.deb, -linux-aarch64.tar.gz (64-bit) and
#   _armhf.deb, -linux-armv7.tar.gz (32-bit, hard float)
#   enable-internal-db-VERSION-1.x86_64.rpm            (rpm -i, dnf; as the .deb) and
#   the same for 64-bit ARM: -1.aarch64.rpm
#   enable-internal-db-VERSION-windows-x86_64.zip      (the .exe and a README for Windows)
#   SHA256SUMS
#   release-notes.md                                   (the version's entry in CHANGELOG.md)
# Reproducible: the same commit gives the same bytes wherever the checkout
# lies and whenever it is built (scripts/release-check.sh proves it).
#
#   scripts/release.sh OUTDIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: scripts/release.sh OUTDIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)

# The version and every date come from the committed tree, so anything not
# committed would ship under a name that does not describe it.
if [ -n "$(git -C "$root" status --porcelain)" ]; then
  echo "release: $root has changes that are not committed:" >&2
  git -C "$root" status --short >&2
  exit 1
fi
# The Linux targets besides this machine's own, by their toolchain files,
# and the machines that get an .rpm too: the current Fedora, RHEL and its
# rebuilds, Amazon Linux and SLES ship no 32-bit ARM.
cross_targets=(aarch64-linux-gnu arm-linux-gnueabihf)
rpm_machines=(x86_64 aarch64)
for tool in cmake cpack rpmbuild x86_64-w64-mingw32-g++-posix "${cross_targets[@]/%/-g++}" tar gzip \
    sha256sum; do
  command -v "$tool" >/dev/null || { echo "release: $tool is needed (scripts/install-deps.sh)" >&2; exit 1; }
done
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3  # the system's zlib, as every build here

# Every file's time is the release's date, its entry's in CHANGELOG.md, as
# the dates the build writes are (cmake/reproducible.cmake).
version=$(sed -n 's/^project(enable-internal-db VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
release_date=$(sed -n "s/^## \[${version//./\\.}\] - \([0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}\)\$/\1/p" \
  "$root/CHANGELOG.md")
[ -n "$release_date" ] || { echo "release: CHANGELOG.md has no entry for $version with a date" >&2; exit 1; }
SOURCE_DATE_EPOCH=$(date -u -d "$release_date" +%s)
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022
jobs=$(nproc 2>/dev/null || echo 2)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

quietly() {  # command...: its output only if it fails
  "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; echo "release: failed: $*" >&2; exit 1; }
}
cpack_value() {  # BUILD VARIABLE: its value in that Linux build's CPack configuration
  sed -n "s/^set($2 \"\\(.*\\)\")\$/\\1/p" "$work/$1/CPackConfig.cmake"
}

# Each Linux target: a static build, its .deb, its tarball and maybe its .rpm.
artefacts=()
for target in "" "${cross_targets[@]}"; do
  build=linux${target:+-$target}
  echo "release: Linux build${target:+ for $target} (static)"
  quietly cmake -S "$root" -B "$work/$build" ${target:+--toolchain "$root/cmake/$target.cmake"} \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DEIDB_STATIC=ON
  quietly cmake --build "$work/$build" -j "$jobs"
  version=$(cpack_value "$build" CPACK_PACKAGE_VERSION)
  deb=$(cpack_value "$build" CPACK_DEBIAN_FILE_NAME)
  tarball=$(cpack_value "$build" CPACK_PACKAGE_FILE_NAME)

  echo "release: $deb"
  (cd "$work/$build" && quietly cpack -G DEB -B "$work/deb-$build")
  cp "$work/deb-$build/$deb" "$out/$deb"

  # GNU tar rather than CPack's archive generator: its entries come in the
  # order the file system lists them and carry the builder's own uid and gid.
  echo "release: $tarball.tar.gz"
  quietly cmake --install "$work/$build" --strip --prefix "$work/tar/$tarball"
  tar --create --format=gnu --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
    --numeric-owner --mode=go-w,a+rX -C "$work/tar" "$tarball" | gzip -n -9 >"$out/$tarball.tar.gz"
  artefacts+=("$deb" "$tarball.tar.gz")

  if [[ " ${rpm_machines[*]} " == *" $(cpack_value "$build" CPACK_RPM_PACKAGE_ARCHITECTURE) "* ]]; then
    rpm=$(cpack_value "$build" CPACK_RPM_FILE_NAME)
    echo "release: $rpm"
    (cd "$work/$build" && quietly cpack -G RPM -B "$work/rpm-$build")
    cp "$work/rpm-$build/$rpm" "$out/$rpm"
    artefacts+=("$rpm")
  fi
done
zip="enable-internal-db-$version-windows-x86_64"

echo "release: Windows build"
quietly cmake -S "$root" -B "$work/windows" --toolchain "$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
quietly cmake --build "$work/windows" -j "$jobs"
echo "release: $zip.zip"
# No folder inside: unpacked where it is to stay, the .exe is at hand.
quietly cmake --install "$work/windows" --strip --prefix "$work/zip"
"$python" "$root/scripts/make-zip.py" "$out/$zip.zip" "$work/zip"

(cd "$out" && sha256sum "${artefacts[@]}" "$zip.zip" >SHA256SUMS)
# The release page's text: the version's entry in CHANGELOG.md, which
# follows the changes not yet released.
awk -v heading="## [$version] - $release_date" '
  seen && /^(## |\[[^]]*\]: )/ { exit }
  $0 == heading { seen = 1 }
  seen' "$root/CHANGELOG.md" >"$out/release-notes.md"
echo "release: $out"
cat "$out/SHA256SUMS"
