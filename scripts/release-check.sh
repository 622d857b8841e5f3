#!/usr/bin/env bash
# Proves the release: scripts/release.sh run in two clones of the last commit,
# at different paths, must give identical SHA256SUMS; then the packages
# themselves: each Linux one holds the README with the pages it links, the
# links leading to them and back where they are installed; the amd64 .deb
# installs with dpkg, runs on the demo layout and is removed cleanly; each
# .rpm (x86_64, aarch64) says what it is, needs nothing, installs into a
# scratch root, runs on the demo layout, passes rpm -V and is removed
# cleanly; every Linux binary (x86-64, aarch64, armhf)
# is static, stripped, built for its machine and runs on the demo layout (ARM
# ones under qemu-user); the .exe carries its version information and its
# manifest.
#
#   scripts/release-check.sh      (run by scripts/test.sh; dpkg -i needs root)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=enable-internal-db
version=$(sed -n "s/^project($name VERSION \\([0-9.]*\\).*/\\1/p" "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "release-check: no project(VERSION) in CMakeLists.txt" >&2; exit 1; }
zip="$name-$version-windows-x86_64"
# Each Linux target: the .deb's architecture, the tarball's, the machine and
# class readelf -h names, the emulator that runs it here (none: natively),
# and the .rpm's architecture (none: no .rpm).
linux_targets=("amd64|x86_64|Advanced Micro Devices X86-64|ELF64||x86_64"
               "arm64|aarch64|AArch64|ELF64|qemu-aarch64-static|aarch64"
               "armhf|armv7|ARM|ELF32|qemu-arm-static|")
target() {  # ENTRY: sets deb, deb_arch, tarball, machine, class, emulator, rpm and rpm_arch for it
  local tar_arch
  IFS='|' read -r deb_arch tar_arch machine class emulator rpm_arch <<<"$1"
  deb="${name}_${version}_$deb_arch.deb"
  tarball="$name-$version-linux-$tar_arch"
  rpm=${rpm_arch:+$name-$version-1.$rpm_arch.rpm}
}
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

tmp=$(mktemp -d)
cleanup() {
  # Never leave the package behind on the machine, even after a failure.
  if [ -e "$tmp/installed" ]; then dpkg -r "$name" >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

passed=0 failed=0 skipped=0
check() {  # NAME FUNCTION: runs FUNCTION; exit 77 means skipped, its output says why
  local status
  # A subshell of its own, not under || or if: there bash would ignore set -e
  # inside the function and only its last command would count.
  set +e
  (set -e; "$2") >"$tmp/check.log" 2>&1
  status=$?
  set -e
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1)); echo "PASS $1"
  elif [ "$status" -eq 77 ]; then
    skipped=$((skipped + 1)); echo "SKIP $1: $(tail -1 "$tmp/check.log")"
  else
    failed=$((failed + 1)); echo "FAIL $1"; sed 's/^/    /' "$tmp/check.log"
  fi
}

# Runs BINARY [LAUNCHER...] from bin/ of a copy of demo/: status 0, no output,
# and the file switched exactly.
run_on_demo() {
  local layout
  layout=$(mktemp -d "$tmp/demo.XXXXXX")
  cp -R "$root/demo/conf" "$layout/conf"
  mkdir "$layout/bin"
  (cd "$layout/bin" && "$@") >"$layout/output" 2>&1 || { echo "$* failed:"; cat "$layout/output"; return 1; }
  [ ! -s "$layout/output" ] || { echo "$* printed:"; cat "$layout/output"; return 1; }
  "$python" - "$root/demo/conf/tolvane.yml" "$layout/conf/tolvane.yml" <<'PY'
import sys
before, after = (open(p, "rb").read() for p in sys.argv[1:])
expected = before.replace(b"InternalDB:\n  Enabled: false", b"InternalDB:\n  Enabled: true", 1)
assert expected != before, "the demo has nothing to switch"
assert after == expected, "the demo file is not switched exactly"
PY
}

# The pages a package installs beside the README, as they lie in the source.
linked_pages=(docs/building.md docs/examples.md docs/performance.md docs/reliability.md docs/security.md
              docs/windows.md)
# What every Linux package and the tarball hold in the documentation
# directory: the README, the pages it links, the CHANGELOG, the copyright
# file and the examples.
doc_files=(README.md CHANGELOG.md copyright "${linked_pages[@]}")
while IFS= read -r example; do doc_files+=("$example"); done < <(cd "$root" && git ls-files examples)
doc_dirs=(docs examples)
# Only the .deb: Debian's changelog, and lintian's overrides.
deb_only=("./usr/share/doc/$name/changelog.gz" "./usr/share/lintian/overrides/$name")
# Every relative link in the README and the pages it links leads to a file
# installed beside it: the README to docs/, the pages back to ../README.md.
links_py='
import os, re, sys
top, pages = sys.argv[1], ["README.md"] + sys.argv[2:]
seen = 0
for page in pages:
    text = open(os.path.join(top, page), encoding="utf-8").read()
    for target in re.findall(r"\]\(([^)\s#]+)(?:#[^)\s]*)?\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        seen += 1
        linked = os.path.normpath(os.path.join(top, os.path.dirname(page), target))
        assert os.path.isfile(linked), f"{top}/{page}: {target} leads nowhere"
assert seen >= len(pages) * 2, f"{top}: only {seen} links"
'
links_work() {  # DOCDIR: the installed README's links and its pages' links lead to installed files
  "$python" -c "$links_py" "$1" "${linked_pages[@]}"
}

commit=$(git -C "$root" rev-parse HEAD)
# Every date is the release's, its entry's in CHANGELOG.md.
release_date=$(sed -n "s/^## \[${version//./\\.}\] - \([0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}\)\$/\1/p" \
  "$root/CHANGELOG.md")
[ -n "$release_date" ] || { echo "release-check: CHANGELOG.md has no entry for $version" >&2; exit 1; }
release_time=$(date -u -d "$release_date" +%s)  # the release's SOURCE_DATE_EPOCH
holder=$(sed -n 's/^set(EIDB_COPYRIGHT_HOLDER "\(.*\)")$/\1/p' "$root/cmake/release.cmake")
if [ -n "$(git -C "$root" status --porcelain)" ]; then
  echo "release-check: uncommitted changes are not checked: the clones have commit ${commit:0:12}"
fi
for clone in "$tmp/one/src" "$tmp/the-second-clone/lies/deeper/src"; do
  git clone -q "$root" "$clone"
  git -C "$clone" -c advice.detachedHead=false checkout -q --detach "$commit"
done
echo "release-check: building twice (two clones of ${commit:0:12})"
bash "$tmp/one/src/scripts/release.sh" "$tmp/out1" >"$tmp/release1.log" 2>&1 ||
  { cat "$tmp/release1.log"; echo "release: 0 passed, 1 failed"; exit 1; }
bash "$tmp/the-second-clone/lies/deeper/src/scripts/release.sh" "$tmp/out2" >"$tmp/release2.log" 2>&1 ||
  { cat "$tmp/release2.log"; echo "release: 0 passed, 1 failed"; exit 1; }
out=$tmp/out1

reproducible() {
  cmp "$tmp/out1/SHA256SUMS" "$tmp/out2/SHA256SUMS" || diff "$tmp/out1/SHA256SUMS" "$tmp/out2/SHA256SUMS"
}

named_and_summed() {
  local entry expected=("$zip.zip")
  for entry in "${linux_targets[@]}"; do
    target "$entry"
    expected+=("$deb" "$tarball.tar.gz" ${rpm:+"$rpm"})
  done
  [ "$(cut -d' ' -f3 "$out/SHA256SUMS" | sort | tr '\n' ' ')" = \
    "$(printf '%s\n' "${expected[@]}" | sort | tr '\n' ' ')" ]
  (cd "$out" && sha256sum --quiet -c SHA256SUMS)
}

# The man page (gzipped, on stdin) says the version and the release's date.
man_page_dated() {
  gzip -dc | head -1 |
    grep -Fx ".TH ENABLE-INTERNAL-DB 1 $release_date \"$name $version\" \"User Commands\""
}

# The target's binary: static, stripped, for its machine, carries its
# version, and runs on the demo layout.
linux_binary() {  # BINARY
  local header
  if readelf -d "$1" | grep NEEDED; then echo "not static"; return 1; fi
  if command -v file >/dev/null; then file "$1" | grep 'statically linked'; fi
  if readelf -S "$1" | grep '\.symtab'; then echo "not stripped"; return 1; fi
  header=$(readelf -h "$1")
  grep -Eq "^ *Class: +$class\$" <<<"$header" || { echo "not $class:"; echo "$header"; return 1; }
  grep -Eq "^ *Machine: +$machine\$" <<<"$header" || { echo "not for $machine:"; echo "$header"; return 1; }
  grep -aq "$name $version" "$1"            # carries its version
  run_on_demo ${emulator:+"$emulator"} "$1"
}

deb_contents() {
  dpkg-deb -c "$out/$deb" | awk '{print $6}' | grep -v '/$' | sort >"$tmp/deb.files"
  printf '%s\n' "./usr/bin/$name" "${doc_files[@]/#/./usr/share/doc/$name/}" "${deb_only[@]}" \
    "./usr/share/man/man1/$name.1.gz" | sort | diff - "$tmp/deb.files"
  [ "$(dpkg-deb -f "$out/$deb" Package Version Architecture | tr '\n' ' ')" = \
    "Package: $name Version: $version Architecture: $deb_arch " ]
  local unpacked
  unpacked=$(mktemp -d "$tmp/deb.XXXXXX")
  dpkg-deb -x "$out/$deb" "$unpacked"
  linux_binary "$unpacked/usr/bin/$name"
  links_work "$unpacked/usr/share/doc/$name"
  dpkg-deb --fsys-tarfile "$out/$deb" | tar -xO ./usr/share/man/man1/$name.1.gz | man_page_dated
  # Debian's changelog: this version, dated as the release.
  gzip -dc "$unpacked/usr/share/doc/$name/changelog.gz" >"$tmp/changelog"
  head -1 "$tmp/changelog" | grep -q "^$name ($version) "
  grep -qFx " -- $(dpkg-deb -f "$out/$deb" Maintainer)  $(date -u -d "@$release_time" -R)" "$tmp/changelog"
}

# What rpm -qip says, the files with their modes, owners and times, and
# what the package needs: only features of rpm itself, the binary being static.
rpm_contents() {
  local file=$out/$rpm license
  rpm -qip "$file"
  license=$(sed -n 's/^ *set(CPACK_RPM_PACKAGE_LICENSE "\(.*\)")$/\1/p' "$root/cmake/release.cmake")
  [ "$(rpm -qp --qf '%{NAME} %{VERSION}-%{RELEASE} %{ARCH} %{LICENSE} %{BUILDHOST} %{BUILDTIME}' "$file")" = \
    "$name $version-1 $rpm_arch $license reproducible $release_time" ]
  rpm -qlp "$file" | LC_ALL=C sort | diff - <(printf '%s\n' "/usr/bin/$name" "/usr/share/doc/$name" \
    "${doc_files[@]/#//usr/share/doc/$name/}" "${doc_dirs[@]/#//usr/share/doc/$name/}" \
    "/usr/share/man/man1/$name.1.gz" | LC_ALL=C sort)
  rpm -qp --qf '[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILEMTIMES} %{FILENAMES}\n]' "$file" |
    awk -v t="$release_time" -v bin=/usr/bin/$name -v dir=/usr/share/doc/$name '
      { is_dir = $4 == dir || $4 == dir "/docs" || $4 == dir "/examples"
        want = $4 == bin ? "-rwxr-xr-x" : is_dir ? "drwxr-xr-x" : "-rw-r--r--" }
      $1 != want || $2 != "root:root" || $3 != t { print "not " want " root:root " t ": " $0; bad = 1 }
      END { exit bad }'
  if rpm -qp --requires "$file" | grep -v '^rpmlib('; then echo "needs more than rpm itself"; return 1; fi
  # rpm keeps a changelog entry's day, at noon.
  [ "$(rpm -qp --qf '%{CHANGELOGTIME}' "$file")" = "$((release_time + 12 * 3600))" ]
}

# What lintian --pedantic finds in the .deb, info tags too: nothing, but
# what the overrides the .deb carries allow, each with its reason.
deb_lintian() {
  command -v lintian >/dev/null || { echo "lintian is not installed (scripts/install-deps.sh)"; return 77; }
  lintian --pedantic --display-info --tag-display-limit 0 "$out/$deb" 2>&1 |
    grep -v '^running with root privileges is not recommended!$' >"$tmp/lintian" || true
  [ ! -s "$tmp/lintian" ] || { cat "$tmp/lintian"; return 1; }
}

# What rpmlint finds in the .rpm: nothing, but what packaging/rpmlint.toml
# allows, each with its reason.
rpm_lint() {
  command -v rpmlint >/dev/null || { echo "rpmlint is not installed (scripts/install-deps.sh)"; return 77; }
  rpmlint -c "$root/packaging/rpmlint.toml" "$out/$rpm" >"$tmp/rpmlint" 2>&1 || { cat "$tmp/rpmlint"; return 1; }
  grep -q ' 0 errors, 0 warnings' "$tmp/rpmlint" || { cat "$tmp/rpmlint"; return 1; }
}

# A scratch root for rpm --root, with the directories every system has (its
# filesystem package's): removing the package must leave it as it was.
scratch_root() {
  local sysroot
  sysroot=$(mktemp -d "$tmp/sysroot.XXXXXX")
  mkdir -p "$sysroot/usr/bin" "$sysroot/usr/share/man/man1" "$sysroot/usr/share/doc"
  echo "$sysroot"
}

rpm_left_nothing() {  # SYSROOT LISTING: rpm forgot the package and SYSROOT/usr is as LISTING says
  if rpm --root "$1" -q "$name"; then echo "rpm still knows $name"; return 1; fi
  find "$1/usr" | sort | diff <(echo "$2") -
}

rpm_installs_runs_verifies_removes() {
  [ "$(id -u)" -eq 0 ] || { echo "rpm --root needs root"; return 77; }
  local sysroot before
  sysroot=$(scratch_root)
  before=$(find "$sysroot/usr" | sort)
  # What the emulator runs is, to this machine's rpm, another architecture.
  rpm --root "$sysroot" -i ${emulator:+--ignorearch} "$out/$rpm"
  [ "$(rpm --root "$sysroot" -q "$name")" = "${rpm%.rpm}" ]
  linux_binary "$sysroot/usr/bin/$name"
  man_page_dated <"$sysroot/usr/share/man/man1/$name.1.gz"
  links_work "$sysroot/usr/share/doc/$name"
  rpm --root "$sysroot" -V "$name" >"$tmp/verify" || { cat "$tmp/verify"; return 1; }
  [ ! -s "$tmp/verify" ] || { echo "rpm -V printed:"; cat "$tmp/verify"; return 1; }
  # ... and it would notice a changed file.
  echo >>"$sysroot/usr/share/doc/$name/README.md"
  if rpm --root "$sysroot" -V "$name" >"$tmp/verify"; then echo "rpm -V missed a change"; return 1; fi
  grep -Eq "^S\.5.* /usr/share/doc/$name/README\.md\$" "$tmp/verify"
  rpm --root "$sysroot" -e "$name"
  rpm_left_nothing "$sysroot" "$before"
}

deb_installs_runs_removes() {
  command -v dpkg >/dev/null || { echo "no dpkg on this machine"; return 77; }
  [ "$(id -u)" -eq 0 ] || { echo "dpkg -i needs root"; return 77; }
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q installed; then
    echo "$name is installed on this machine already; it is left alone"; return 77
  fi
  touch "$tmp/installed"
  target "${linux_targets[0]}"
  dpkg -i "$out/$deb"
  [ "$(command -v $name)" = /usr/bin/$name ]
  [ -f /usr/share/man/man1/$name.1.gz ]
  links_work /usr/share/doc/$name
  run_on_demo $name
  # The man page's example: the installed check says on after a run, and
  # fails before one.
  local layout
  layout=$(mktemp -d "$tmp/demo.XXXXXX")
  cp -R "$root/demo/conf" "$layout/conf"
  mkdir "$layout/bin"
  if (cd "$layout/bin" && sh "/usr/share/doc/$name/examples/is-it-on.sh"); then
    echo "is-it-on.sh says on before the run"; return 1
  fi
  [ "$(cd "$layout/bin" && $name && sh "/usr/share/doc/$name/examples/is-it-on.sh")" = on ]
  dpkg -r "$name"
  rm "$tmp/installed"
  if dpkg-query -W "$name" 2>/dev/null; then echo "dpkg still knows $name"; return 1; fi
  for path in /usr/bin/$name /usr/share/man/man1/$name.1.gz /usr/share/doc/$name; do
    if [ -e "$path" ]; then echo "left behind: $path"; return 1; fi
  done
}

tarball_static() {
  local unpacked
  unpacked=$(mktemp -d "$tmp/tar.XXXXXX")
  tar -xzf "$out/$tarball.tar.gz" -C "$unpacked"
  (cd "$unpacked" && find . -type f | sort) |
    diff - <(printf '%s\n' "./$tarball/bin/$name" "${doc_files[@]/#/./$tarball/share/doc/$name/}" \
                           "./$tarball/share/man/man1/$name.1.gz" | sort)
  linux_binary "$unpacked/$tarball/bin/$name"
  links_work "$unpacked/$tarball/share/doc/$name"
}

exe_resources() {
  mkdir "$tmp/zip"
  "$python" -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
    "$out/$zip.zip" "$tmp/zip"
  (cd "$tmp/zip" && find . -type f | sort) | diff - <(printf '%s\n' ./README.txt ./$name.exe)
  # CRLF line ends throughout, for Notepad and for the batch file it shows.
  grep -q $'\r$' "$tmp/zip/README.txt"
  if grep -qv $'\r$' "$tmp/zip/README.txt"; then echo "README.txt has lines without CR"; return 1; fi
  local exe=$tmp/zip/$name.exe rc=$tmp/resources.rc
  x86_64-w64-mingw32-windres -i "$exe" -O rc -o "$rc"
  local numbers=${version//./, }
  for line in "1 VERSIONINFO" "FILEVERSION $numbers, 0" "PRODUCTVERSION $numbers, 0" \
      "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
      "VALUE \"FileDescription\"," "VALUE \"OriginalFilename\", \"$name.exe\"" \
      "VALUE \"ProductName\", \"$name\"" "VALUE \"CompanyName\", \"$holder\"" \
      "VALUE \"LegalCopyright\", \"Copyright ${release_date%%-*} $holder\"" "1 24 /* RT_MANIFEST */" \
      'requestedExecutionLevel level=""asInvoker""' \
      'supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}""' \
      '<longPathAware xmlns=""http://schemas.microsoft.com/SMI/2016/WindowsSettings"">true</longPathAware>'; do
    grep -qF -- "$line" "$rc" || { echo "not in the resources: $line"; cat "$rc"; return 1; }
  done
  x86_64-w64-mingw32-objdump -t "$exe" | grep -q 'no symbols'   # stripped
  # Only system DLLs: it must run on a bare Windows.
  if x86_64-w64-mingw32-objdump -p "$exe" | grep 'DLL Name' |
       grep -viE 'kernel32|msvcrt|ucrt|api-ms-win|advapi32|user32'; then
    echo "imports DLLs a bare Windows lacks"; return 1
  fi
}

release_notes() {
  cmp "$tmp/out1/release-notes.md" "$tmp/out2/release-notes.md"
  head -1 "$out/release-notes.md" | grep -Eq "^## \[$version\] - [0-9]{4}-[0-9]{2}-[0-9]{2}\$"
  [ "$(grep -c '^## ' "$out/release-notes.md")" -eq 1 ]
  # All of the entry: what follows it in CHANGELOG.md is the next entry, or
  # the link references.
  "$python" - "$out/release-notes.md" "$tmp/one/src/CHANGELOG.md" <<'PY'
import sys
notes, changelog = (open(p, encoding="utf-8").read() for p in sys.argv[1:])
at = changelog.find(notes)
rest = changelog[at + len(notes):]
assert at > 0 and (rest == "" or rest.startswith(("## [", "["))), "not CHANGELOG.md's whole entry"
PY
}

# The README's install and uninstall steps, as written (as root), under a
# scratch /usr/local in a mount namespace of their own.
install_steps() {  # DIRECTORY INSTALL UNINSTALL: run from DIRECTORY
  if ! command -v unshare >/dev/null || [ "$(id -u)" -ne 0 ]; then echo "needs root and unshare"; return 77; fi
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  unshare -m sh -euc '
    mount --make-rprivate /
    mount -t tmpfs tmpfs /usr/local
    cd "$1"
    sh -e "$2"
    uninstall=$3 python=$4 links_py=$5 pages=$6 docs=$7
    shift 7
    for path in bin/enable-internal-db share/man/man1/enable-internal-db.1.gz $docs; do
      [ -f "/usr/local/$path" ] || { echo "not installed: /usr/local/$path"; exit 1; }
    done
    # shellcheck disable=SC2086  # the pages, one word each
    set -- $pages
    "$python" -c "$links_py" /usr/local/share/doc/enable-internal-db "$@"
    /usr/local/bin/enable-internal-db </dev/null 2>&1 | grep -q "cannot open" || exit 1
    sh -e "$uninstall"
    left=$(find /usr/local -mindepth 1 -not -type d)
    [ -z "$left" ] || { echo "left behind:"; echo "$left"; exit 1; }
    [ ! -e /usr/local/share/doc/enable-internal-db ] || { echo "left behind: the doc directory"; exit 1; }
  ' sh "$1" "$2" "$3" "$python" "$links_py" "${linked_pages[*]}" "${doc_files[*]/#/share/doc/$name/}"
}

tarball_install_steps() {
  target "${linux_targets[0]}"
  local unpacked
  unpacked=$(mktemp -d "$tmp/steps.XXXXXX")
  cp "$out/$tarball.tar.gz" "$unpacked/"
  install_steps "$unpacked" "$root/examples/install-tarball.sh" "$root/examples/uninstall-tarball.sh"
}

source_install_steps() {
  install_steps "$tmp/one/src" "$root/examples/install-from-source.sh" \
    "$root/examples/uninstall-from-source.sh"
}

# The README's dnf install and remove steps, as written, into a scratch
# root: sudo is the user's, and dnf answers yes as the user would, with no
# repositories: the package needs nothing from them.
rpm_install_steps() {
  command -v dnf >/dev/null || { echo "no dnf on this machine (Debian: dnf)"; return 77; }
  [ "$(id -u)" -eq 0 ] || { echo "dnf --installroot needs root"; return 77; }
  target "${linux_targets[0]}"
  local sysroot before shims downloads
  sysroot=$(scratch_root)
  before=$(find "$sysroot/usr" | sort)
  shims=$(mktemp -d "$tmp/shims.XXXXXX")
  printf '#!/bin/sh\nexec "$@"\n' >"$shims/sudo"
  printf '#!/bin/sh\nexec "%s" -y --installroot "%s" --releasever 1 --disablerepo "*" "$@"\n' \
    "$(command -v dnf)" "$sysroot" >"$shims/dnf"
  chmod +x "$shims/sudo" "$shims/dnf"
  downloads=$(mktemp -d "$tmp/downloads.XXXXXX")
  cp "$out/$rpm" "$downloads/"
  (cd "$downloads" && PATH=$shims:$PATH sh -e "$root/examples/install-rpm.sh")
  [ "$(rpm --root "$sysroot" -q "$name")" = "${rpm%.rpm}" ]
  run_on_demo "$sysroot/usr/bin/$name"
  (cd "$downloads" && PATH=$shims:$PATH sh -e "$root/examples/uninstall-rpm.sh")
  rpm_left_nothing "$sysroot" "$before"
}

# The README's figure, measured on the binary as shipped.
peak_memory() {
  target "${linux_targets[0]}"
  local unpacked
  unpacked=$(mktemp -d "$tmp/peak.XXXXXX")
  tar -xzf "$out/$tarball.tar.gz" -C "$unpacked"
  "$python" "$root/tests/e2e.py" --platform posix --binary "$unpacked/$tarball/bin/$name" \
    --case runs.peak-memory
  "$python" "$root/tests/e2e.py" --platform posix --binary "$unpacked/$tarball/bin/$name" \
    --case faults.smallest-address-space
}

check "two builds from two clones give the same SHA256SUMS" reproducible
echo "    first clone                                                        second clone"
paste <(cut -c1-64 "$tmp/out1/SHA256SUMS") <(cat "$tmp/out2/SHA256SUMS") | sed 's/^/    /'
check "the packages are named for version $version and SHA256SUMS holds them" named_and_summed
for entry in "${linux_targets[@]}"; do
  target "$entry"
  check "$deb holds the man page (version, date), README, the pages it links and a binary as below" deb_contents
  check "$deb: lintian --pedantic finds nothing but what its overrides allow" deb_lintian
  check "$tarball holds the README and its pages; its binary is static, stripped, $class $machine, runs on the demo layout" \
    tarball_static
  if [ -n "$rpm" ]; then
    check "$rpm: rpm -qip, -qlp, modes and dates as built; it needs nothing" rpm_contents
    check "$rpm: rpmlint finds nothing but what packaging/rpmlint.toml allows" rpm_lint
    check "$rpm installs with rpm --root, runs on the demo layout, passes rpm -V, rpm -e removes it" \
      rpm_installs_runs_verifies_removes
  fi
done
check "the amd64 .deb installs with dpkg -i, runs on the demo layout, dpkg -r removes it" \
  deb_installs_runs_removes
check "the .exe has VERSIONINFO and a manifest, is stripped, imports system DLLs only; README.txt is CRLF" \
  exe_resources
check "release-notes.md is CHANGELOG.md's entry for version $version" release_notes
check "the README's tarball install and uninstall steps work as written" tarball_install_steps
check "the README's cmake --install and uninstall steps work as written" source_install_steps
check "the README's dnf install and remove steps work as written" rpm_install_steps
check "the static x86-64 binary's peak memory and smallest address space are the README's" peak_memory
echo "release: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
