#!/usr/bin/env bash
# Benchmark: the tool against the floor (read, durable write, rename over
# the previous result; no search), the usual one-liners and a bare flush of
# the file, on configurations of 4 KiB, 1 MiB and
# 128 MiB with the section near the end, LF and CRLF. Prints a markdown table
# of median wall time, peak resident memory and the ratio to the floor.
#
#   bench/run.sh [RUNS]     (hyperfine and /usr/bin/time from Debian's packages)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-15}
for tool in hyperfine /usr/bin/time sed perl python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed (apt-get install hyperfine time)" >&2; exit 1; }
done

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
tool="$root/build-release/enable-internal-db"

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
sed_expr='s/InternalDB:\n  Enabled: false/InternalDB:\n  Enabled: true/'
declare -A commands=(
  [tool]="cd '$work/bin' && '$tool'"
  [floor]="cat '$file' > '$work/conf/t' && sync '$work/conf/t' && mv '$work/conf/t' '$work/conf/f2'"
  ["sed -z -i"]="sed -z -i '$sed_expr' '$file'"
  ["perl -0777 -pi"]="perl -0777 -pi -e '$sed_expr' '$file'"
  ["sync FILE"]="sync '$file'"
)
order=(tool floor "sed -z -i" "perl -0777 -pi" "sync FILE")

peak_kib() {  # command
  /usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null | tail -1
}

echo "| input | command | median | peak memory | × floor |"
echo "|---|---|---:|---:|---:|"
for size_name in 4KiB:4096 1MiB:1048576 128MiB:134217728; do
  label=${size_name%%:*}
  size=${size_name#*:}
  for eol_name in LF:'\n' CRLF:'\r\n'; do
    eol_label=${eol_name%%:*}
    make_input "$size" "${eol_name#*:}" "$work/original.yml"
    declare -A median=() peak=()
    for name in "${order[@]}"; do
      # Every run starts from the original file with nothing left dirty, but
      # for the bare flush, which gets a freshly written file to flush.
      prepare="cp '$work/original.yml' '$file' && sync"
      [ "$name" = "sync FILE" ] && prepare="cp '$work/original.yml' '$file'"
      hyperfine --style none --runs "$runs" --warmup 2 --prepare "$prepare" \
        --export-json "$work/result.json" "${commands[$name]}" >/dev/null 2>"$work/hyperfine.err" ||
        { cat "$work/hyperfine.err" >&2; exit 1; }
      median[$name]=$(python3 -c "import json; print(json.load(open('$work/result.json'))['results'][0]['median'])")
      cp "$work/original.yml" "$file"
      sync
      peak[$name]=$(peak_kib "${commands[$name]}")
    done
    for name in "${order[@]}"; do
      python3 - "$label $eol_label" "$name" "${median[$name]}" "${peak[$name]}" "${median[floor]}" <<'PY'
import sys
inp, name, med, peak, floor = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
print(f"| {inp} | {name} | {med * 1000:.1f} ms | {peak / 1024:.1f} MiB | {med / floor:.2f} |")
PY
    done
    unset median peak
  done
done
