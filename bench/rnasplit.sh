#!/usr/bin/env bash
# RNASplitReadsAtJunction against ReadWriter in the same run, on the same
# BAM and threads: wall time and peak RSS (best of 2 runs), as ratios
# RNASplit / ReadWriter, on a DNA sample (no N: every read passes through)
# and on a generated RNA sample over the same reference (2x100 pairs across
# 1-5 kb introns, made by tests/e2e/rnasplit_check.py).
# Usage: bench/rnasplit.sh [BUILD_DIR] [DATASET_DIR] [PAIRS] (default: the
# 10 Mb sample under /work/data, 300000 pairs). The machine may be shared:
# figures are noisy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
data=${2:-/work/data/easy10}
pairs=${3:-300000}
threads=${THREADS:-8}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rnasplit.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

run() {
  local b="" m=""
  for _ in 1 2; do
    /usr/bin/time -f "%e %M" -o "$tmp/time" "$@" >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
    read -r t r < "$tmp/time"
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; m=$r; fi
  done
  echo "$b $m"
}

/usr/bin/python3 "$root/tests/e2e/rnasplit_check.py" spliced "$data/ref.fa" "$tmp/rna.bam" "$pairs" 3
printf "%-40s %8s %10s %8s %8s\n" "run" "time(s)" "RSS(KB)" "t-ratio" "m-ratio"
for bam in "$data/sample.bam" "$tmp/rna.bam"; do
  label=$([ "$bam" = "$tmp/rna.bam" ] && echo "RNA, $pairs pairs" || echo "DNA $(basename "$data")")
  base=(-r "$data/ref.fa" -i "$bam" -t "$threads")
  read -r rt rm < <(run "$build/driver" "${base[@]}" --algo ReadWriter "$tmp/rw.bam")
  read -r st sm < <(run "$build/driver" "${base[@]}" --algo RNASplitReadsAtJunction --reassign_mapq 255:60 "$tmp/s.bam")
  printf "%-40s %8.2f %10d %8s %8s\n" "$label: ReadWriter" "$rt" "$rm" 1.00 1.00
  printf "%-40s %8.2f %10d %8.2f %8.2f\n" "$label: RNASplitReadsAtJunction" "$st" "$sm" \
    "$(echo "$st / $rt" | bc -l)" "$(echo "$sm / $rm" | bc -l)"
done
