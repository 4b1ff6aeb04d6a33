#!/usr/bin/env bash
# Somatic haplotype calling against germline haplotype calling on the same
# tumour/normal pair, in one run:
#   driver TNhaplotyper -t N and -t 1  vs  driver Haplotyper -t N (both BAMs)
#   and driver TNsnv -t N
# Each figure: wall time and peak RSS (GNU time) and the ratio of our time
# to Haplotyper's (and to TNsnv's); then the somatic "calc" phase (per-position activity)
# against the germline "calc" + "active" phases (user seconds), and both
# callers' "assemble_region" counts, the regions called, and the PASS
# calls' recall (truth with VAF >= 0.2) and precision (whole truth), SNVs and
# indels apart, next to TNsnv's, with the missed sites. Single runs on a
# shared machine: expect noise of 10-20%.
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
measure snv "$driver" "${pair[@]}" -t "$threads" --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL \
  --dbsnp "$data/germline.vcf.gz" "$tmp/snv.vcf.gz"

printf "%-48s %8s %8s %s\n" "run" "time(s)" "RSS(MB)" "ratio"
row "driver TNhaplotyper -t $threads" "$(secs tn)" "$(mem tn)" "$(ratio "$(secs tn)" "$(secs hc)")"
row "driver TNhaplotyper -t 1" "$(secs tn1)" "$(mem tn1)" "$(ratio "$(secs tn1)" "$(secs hc)")"
row "driver Haplotyper -t $threads" "$(secs hc)" "$(mem hc)" "1.000"
row "driver TNsnv -t $threads" "$(secs snv)" "$(mem snv)" "$(ratio "$(secs snv)" "$(secs hc)")"
echo "TNhaplotyper / TNsnv, -t $threads: $(ratio "$(secs tn)" "$(secs snv)")"
echo "TNhaplotyper -t 1 / -t $threads: $(ratio "$(secs tn1)" "$(secs tn)")"
germline=$(echo "$(timer hc calc) + $(timer hc active)" | bc -l)
echo "somatic calc $(timer tn calc) s, germline calc + active $germline s: $(ratio "$(timer tn calc)" "$germline")"
echo "assemble_region calls: TNhaplotyper $(calls tn assemble_region), Haplotyper $(calls hc assemble_region)"
echo "regions called: $(calls tn call_region)"

bcftools view -i 'INFO/VAF>=0.2' -Oz -o "$tmp/truth20.vcf.gz" "$data/truth.somatic.vcf.gz"
tabix -p vcf "$tmp/truth20.vcf.gz"
for n in tn snv; do
  bcftools view -f PASS -Oz -o "$tmp/$n.pass.vcf.gz" "$tmp/$n.vcf.gz"
  tabix -p vcf "$tmp/$n.pass.vcf.gz"
  echo "$n PASS calls against the truth with VAF >= 0.2 (recall) and against the whole truth (precision):"
  /usr/bin/python3 "$root/bench/makers/vcfcmp.py" "$data/ref.fa" "$tmp/truth20.vcf.gz" "$tmp/$n.pass.vcf.gz"
  /usr/bin/python3 "$root/bench/makers/vcfcmp.py" "$data/ref.fa" "$data/truth.somatic.vcf.gz" "$tmp/$n.pass.vcf.gz"
done
echo "TNhaplotyper's misses (VAF >= 0.2), with the record written there:"
bcftools isec -C -c none -w1 "$tmp/truth20.vcf.gz" "$tmp/tn.pass.vcf.gz" 2>/dev/null | grep -v '^#' |
  while IFS=$'\t' read -r c p _ r a _; do
    echo "  $c:$p $r>$a: $(bcftools view -H -r "$c:$p-$p" "$tmp/tn.vcf.gz" | cut -f4,5,7,8 | tr '\n' ' ')"
  done
cmp <(bcftools view -H "$tmp/tn.vcf.gz") <(bcftools view -H "$tmp/tn1.vcf.gz") >/dev/null ||
  echo "WARNING: -t 1 and -t $threads records differ"
