#!/usr/bin/env bash
# Benchmark of the release binary (static, as shipped) against:
#   floor      the bytes read, written durably and renamed, with no search:
#              cat f > t && sync t && mv t f2
#   sync FILE  a bare flush of the freshly written file: the least any
#              durable edit can cost
# on configurations of 4 KiB, 1 MiB and 128 MiB with the section near the
# end, LF and CRLF. Prints a markdown table (median wall time, the tool's peak
# resident memory, ratios) and whether the targets hold:
#   4 KiB:   the tool takes at most 1.25x a bare sync FILE
#   128 MiB: the tool takes at most 1.10x the floor
#   always:  the tool's peak memory is at most the file's size + 16 MiB
# The tool runs on a file last changed an hour before, and ("just changed")
# on one written the moment before, which it also compares byte for byte
# before the rename.
#
#   bench/run.sh [RUNS]     (hyperfine and /usr/bin/time from Debian's packages)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-25}
for tool in hyperfine /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed (apt-get install hyperfine time)" >&2; exit 1; }
done

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
tool="$root/build-release/enable-internal-db"
readelf -d "$tool" 2>/dev/null | grep -q NEEDED && echo "bench: note: $tool is not static" >&2

work=$(mktemp -d "${BENCH_DIR:-$root/build-release}/bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/conf" "$work/bin"

# Inputs: YAML-like lines up to the size, then the section.
make_input() {  # size line-end path
  python3 - "$1" "$2" "$3" <<'PY'
import sys
size, eol, path = int(sys.argv[1]), sys.argv[2].encode().decode("unicode_escape").encode(), sys.argv[3]
tail = b"InternalDB:\n  Enabled: false" + eol + b"  Path: data/internal.db" + eol
out = bytearray()
i = 0
while len(out) + len(tail) < size:
    out += b"  Setting%07d: some value  # a comment" % i + eol
    i += 1
out = out[: size - len(tail)] + tail
open(path, "wb").write(out)
PY
}

file="$work/conf/tolvane.yml"
declare -A commands=(
  [tool]="cd '$work/bin' && '$tool'"
  ["just changed"]="cd '$work/bin' && '$tool'"
  [floor]="cat '$file' > '$work/conf/t' && sync '$work/conf/t' && mv '$work/conf/t' '$work/conf/f2'"
  ["sync FILE"]="sync '$file'"
)
order=(tool "just changed" floor "sync FILE")

: >"$work/rows"
for size_name in 4KiB:4096 1MiB:1048576 128MiB:134217728; do
  label=${size_name%%:*}
  size=${size_name#*:}
  for eol_name in LF:'\n' CRLF:'\r\n'; do
    make_input "$size" "${eol_name#*:}" "$work/original.yml"
    row="$label ${eol_name%%:*} $size"
    for name in "${order[@]}"; do
      # Every run starts from the original file with nothing left dirty, but
      # for the bare flush, which gets a freshly written file to flush. The
      # tool gets a configuration last changed an hour ago, as one usually
      # is, and, as "just changed", one written the moment before: then it
      # also compares the bytes on disk with those it read before renaming.
      prepare="cp '$work/original.yml' '$file' && sync"
      [ "$name" = tool ] && prepare="cp '$work/original.yml' '$file' && touch -d '1 hour ago' '$file' && sync"
      [ "$name" = "sync FILE" ] && prepare="cp '$work/original.yml' '$file'"
      hyperfine --style none --runs "$runs" --warmup 2 --prepare "$prepare" \
        --export-json "$work/result.json" "${commands[$name]}" >/dev/null 2>"$work/hyperfine.err" ||
        { cat "$work/hyperfine.err" >&2; exit 1; }
      row+=" $(python3 -c "import json; print(json.load(open('$work/result.json'))['results'][0]['median'])")"
    done
    cp "$work/original.yml" "$file"
    sync
    row+=" $(/usr/bin/time -f %M sh -c "${commands[tool]}" 2>&1 >/dev/null | tail -1)"
    echo "$row" >>"$work/rows"
  done
done

python3 - "$work/rows" <<'PY'
import sys
rows = [line.split() for line in open(sys.argv[1])]
print("| input | tool | tool, file just changed | floor | sync FILE | tool ÷ floor "
      "| tool ÷ sync FILE | tool's peak memory |")
print("|---|---:|---:|---:|---:|---:|---:|---:|")
checks = []
for size_label, eol, size, tool, recent, floor, sync, peak_kib in rows:
    size, tool, recent, floor, sync = int(size), float(tool), float(recent), float(floor), float(sync)
    peak = int(peak_kib) * 1024
    print(f"| {size_label} {eol} | {tool * 1e3:.1f} ms | {recent * 1e3:.1f} ms | {floor * 1e3:.1f} ms "
          f"| {sync * 1e3:.1f} ms | {tool / floor:.2f} | {tool / sync:.2f} | {peak / 2**20:.1f} MiB |")
    if size_label == "4KiB":
        checks.append((f"4KiB {eol}: tool at most 1.25x sync FILE", tool / sync, 1.25))
    if size_label == "128MiB":
        checks.append((f"128MiB {eol}: tool at most 1.10x the floor", tool / floor, 1.10))
    checks.append((f"{size_label} {eol}: peak memory at most size + 16 MiB (MiB over the size)",
                   (peak - size) / 2**20, 16))
print()
for text, value, limit in checks:
    print(f"- {text}: {value:.2f}, {'met' if value <= limit else 'NOT MET'}")
PY
