#!/bin/sh
# The width of the window between the last look and the cut, in a rewrite
# in place of a hard-linked file: bench/cut_window.sh [BINARY] [MIB] [RUNS]
# BINARY must be linked dynamically (build-ci's is).
set -eu
binary=$(realpath "${1:-build-ci/enable-internal-db}")
mib=${2:-64}
runs=${3:-20}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -shared -fPIC -O2 -o "$work/window.so" "$here/cut_window.c" -ldl
mkdir -p "$work/conf" "$work/bin"
python3 - "$work/conf/tolvane.yml" "$mib" <<'PY'
import sys
line = b"# a line of padding, so that the file is as large as asked for\n"
open(sys.argv[1], "wb").write(b"a: 1\n" + line * ((int(sys.argv[2]) << 20) // len(line)))
PY
ln "$work/conf/tolvane.yml" "$work/second-name.yml"
cd "$work/bin"
i=0
while [ "$i" -lt "$runs" ]; do
  python3 -c 'import sys; open(sys.argv[1], "r+b").write(b"a: 1\nInternalDB:\n  Enabled: false\n")' ../conf/tolvane.yml
  LD_PRELOAD="$work/window.so" "$binary" 2>&1 >/dev/null | sed -n 's/^window //p'
  i=$((i + 1))
done | sort -n | awk '{v[NR]=$1} END {printf "runs %d, median %d ns, max %d ns\n", NR, v[int((NR+1)/2)], v[NR]}'
