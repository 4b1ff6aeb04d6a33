#!/usr/bin/env bash
# TNsv evidence collection against the decode floor, in one run on one
# tumour/normal pair:
#   driver --algo TNsv -t N   vs   samtools view -c -@N tumor.bam + normal.bam
# (reading and decoding every record of both inputs, the least any tool
# that looks at every read must do); also -t 1 alone. Each figure: wall
# time and peak RSS (GNU time), and the ratio of our time to the floor.
# Single runs on a machine shared with other jobs: expect noise of 10-20%.
# Usage: bench/tnsv.sh [BUILD_DIR] [SAMPLE_DIR] [THREADS]
#   SAMPLE_DIR from bench/makers/make-somatic.sh DIR 10 (default
#   /work/data/tnsv-s10; made there when missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
sample=${2:-/work/data/tnsv-s10}
threads=${3:-8}
driver=$build/driver
[ -s "$sample/tumor.bam.bai" ] || bash "$root/bench/makers/make-somatic.sh" "$sample" 10 40 30 1 0.8 >/dev/null
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tnsv.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

source "$root/bench/gnutime.sh"
row() { printf "%-44s %8.2f s %6d MB %s\n" "$1" "$2" "$3" "${4:-}"; }

echo "sample: $sample ($(du -ch "$sample"/*.bam | tail -1 | cut -f1) of BAM), $threads threads, $(nproc) processors"
measure floor bash -c "samtools view -c -@$threads '$sample/tumor.bam' >/dev/null &&
  samtools view -c -@$threads '$sample/normal.bam' >/dev/null"
in=(-r "$sample/ref.fa" -i "$sample/tumor.bam" -i "$sample/normal.bam")
alg=(--algo TNsv --tumor_sample TUMOR --normal_sample NORMAL)
measure tn "$driver" "${in[@]}" -t "$threads" "${alg[@]}" "$tmp/ev.txt"
measure tn1 "$driver" "${in[@]}" -t 1 "${alg[@]}" "$tmp/ev1.txt"
cmp -s "$tmp/ev.txt" "$tmp/ev1.txt" || echo "WARNING: -t 1 and -t $threads outputs differ"
floor=$(secs floor)
row "samtools view -c -@$threads (both BAMs)" "$floor" "$(mem floor)"
row "driver TNsv -t $threads" "$(secs tn)" "$(mem tn)" \
  "$(awk -v a="$(secs tn)" -v b="$floor" 'BEGIN { printf "%.2fx the floor (goal <= 3x)", a / b }')"
row "driver TNsv -t 1" "$(secs tn1)" "$(mem tn1)" \
  "$(awk -v a="$(secs tn1)" -v b="$floor" 'BEGIN { printf "%.2fx the floor", a / b }')"
echo "evidence lines: $(wc -l < "$tmp/ev.txt") ($(awk -F'\t' '$1 == 3' "$tmp/ev.txt" | wc -l) split lines)"
[ -f "$sample/truth.sv.vcf" ] && /usr/bin/python3 "$root/tests/e2e/tnsv_truth.py" "$sample" "$tmp/ev.txt" 0 | tail -2
true
