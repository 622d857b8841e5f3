#!/bin/sh
# Blocks a sparse hard-linked file holds before and after a rewrite in place
# (a 256 MiB hole between two lines), and after one whose flush fails:
#   bench/sparse_blocks.sh BINARY [fail]
set -u
bin=$(realpath "$1"); fail=${2:-}
d=$(mktemp -d /var/tmp/sparse.XXXX); mkdir -p "$d"/conf "$d"/bin
printf 'a: 1\nInternalDB:\n  Enabled: false\n' > "$d"/conf/tolvane.yml
truncate -s 256M "$d"/conf/tolvane.yml
printf 'b: 2\n' >> "$d"/conf/tolvane.yml
ln "$d"/conf/tolvane.yml "$d"/link
before=$(stat -c %b "$d"/conf/tolvane.yml)
cd "$d"/bin || exit
if [ "$fail" = fail ]; then strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when=1 "$bin"; else "$bin"; fi
echo "status $? blocks before $before after $(stat -c %b "$d"/conf/tolvane.yml)"
rm -rf "$d"
