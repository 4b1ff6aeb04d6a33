#!/usr/bin/env bash
# Somatic haplotype calling against germline haplotype calling on the same
# tumour/normal pair, in one run:
#   driver TNhaplotyper -t N and -t 1  vs  driver Haplotyper -t N (both BAMs)
# Each figure: wall time and peak RSS (GNU time) and the ratio of our time
# to Haplotyper's; then the somatic "calc" phase (per-position activity)
# against the germline "calc" + "active" phases (user seconds), and both
# callers' "assemble_region" counts. Single runs on a shared machine: expect
# noise of 10-20%.
# Usage: bench/tnhaplotyper.sh [BUILD_DIR] [DATA_DIR] [THREADS]   (DATA_DIR
# from ../shared/bench/make-somatic.sh DIR 10 40 30 1 0.8; default
# /work/data/tnhap-s10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
data=${2:-/work/data/tnhap-s10}
threads=${3:-8}
driver=$build/driver
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tnhap.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

source "$root/bench/gnutime.sh"
row() { printf "%-48s %8.2f %8d %s\n" "$1" "$2" "$3" "${4:-}"; }
# timer NAME PHASE: the phase's user seconds (0 when absent) and calls.
timer() { awk -v p="$2:" '$1 == p { print $4; found = 1 } END { if (!found) print 0 }' "$tmp/$1.err"; }
calls() { awk -v p="$2:" '$1 == p { print $2; found = 1 } END { if (!found) print 0 }' "$tmp/$1.err"; }

pair=(-r "$data/ref.fa" -i "$data/tumor.bam" -i "$data/normal.bam")
echo "data: $data ($(du -ch "$data"/*.bam | tail -1 | cut -f1) of BAM), $threads threads, $(nproc) processors"
measure tn "$driver" "${pair[@]}" -t "$threads" --algo TNhaplotyper --tumor_sample TUMOR --normal_sample NORMAL \
  --dbsnp "$data/germline.vcf.gz" "$tmp/tn.vcf.gz"
measure tn1 "$driver" "${pair[@]}" -t 1 --algo TNhaplotyper --tumor_sample TUMOR --normal_sample NORMAL \
  --dbsnp "$data/germline.vcf.gz" "$tmp/tn1.vcf.gz"
measure hc "$driver" "${pair[@]}" -t "$threads" --algo Haplotyper "$tmp/hc.vcf.gz"

printf "%-48s %8s %8s %s\n" "run" "time(s)" "RSS(MB)" "ratio"
row "driver TNhaplotyper -t $threads" "$(secs tn)" "$(mem tn)" "$(ratio "$(secs tn)" "$(secs hc)")"
row "driver TNhaplotyper -t 1" "$(secs tn1)" "$(mem tn1)" "$(ratio "$(secs tn1)" "$(secs hc)")"
row "driver Haplotyper -t $threads" "$(secs hc)" "$(mem hc)" "1.000"
echo "TNhaplotyper -t 1 / -t $threads: $(ratio "$(secs tn1)" "$(secs tn)")"
germline=$(echo "$(timer hc calc) + $(timer hc active)" | bc -l)
echo "somatic calc $(timer tn calc) s, germline calc + active $germline s: $(ratio "$(timer tn calc)" "$germline")"
echo "assemble_region calls: TNhaplotyper $(calls tn assemble_region), Haplotyper $(calls hc assemble_region)"
