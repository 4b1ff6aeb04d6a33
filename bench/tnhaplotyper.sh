#!/usr/bin/env bash
# Somatic calling by local assembly against the germline caller and the
# pileup somatic caller on the same tumour/normal pair, in one run:
#   driver TNhaplotyper (-t N and -t 1)  vs  driver Haplotyper (-t N, both BAMs)
#   and driver TNsnv (-t N)
# Each figure: wall time and peak RSS (GNU time), and the ratio of
# TNhaplotyper's time to Haplotyper's and TNsnv's. Single runs on a shared
# machine: expect noise of 10-20%. Also prints the regions called and the
# PASS calls' recall (truth with VAF >= 0.2) and precision (whole truth),
# SNVs and indels apart, with TNsnv's SNVs beside them.
# Usage: bench/tnhaplotyper.sh [BUILD_DIR] [DATA_DIR] [THREADS]   (DATA_DIR
# from make-somatic.sh; default: a 10 Mb sample in /work/data/tnsnv-s10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
data=${2:-/work/data/tnsnv-s10}
threads=${3:-8}
driver=$build/driver
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tnhaplotyper.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

source "$root/bench/gnutime.sh"
row() { printf "%-48s %8.2f %8d %s\n" "$1" "$2" "$3" "${4:-}"; }
pair=(-r "$data/ref.fa" -i "$data/tumor.bam" -i "$data/normal.bam")
somatic=(--tumor_sample TUMOR --normal_sample NORMAL --dbsnp "$data/germline.vcf.gz")

echo "data: $data ($(du -ch "$data"/*.bam | tail -1 | cut -f1) of BAM), $threads threads, $(nproc) processors"
measure tn "$driver" "${pair[@]}" -t "$threads" --algo TNhaplotyper "${somatic[@]}" "$tmp/tn.vcf.gz"
measure tn1 "$driver" "${pair[@]}" -t 1 --algo TNhaplotyper "${somatic[@]}" "$tmp/tn1.vcf.gz"
measure hc "$driver" "${pair[@]}" -t "$threads" --algo Haplotyper "$tmp/hc.vcf.gz"
measure snv "$driver" "${pair[@]}" -t "$threads" --algo TNsnv "${somatic[@]}" "$tmp/snv.vcf.gz"

printf "%-48s %8s %8s %s\n" "run" "time(s)" "RSS(MB)" "ratio to Haplotyper, to TNsnv"
for r in "tn:TNhaplotyper -t $threads" "tn1:TNhaplotyper -t 1" "hc:Haplotyper -t $threads" "snv:TNsnv -t $threads"; do
  n=${r%%:*}
  row "driver ${r#*:}" "$(secs "$n")" "$(mem "$n")" "$(ratio "$(secs "$n")" "$(secs hc)") $(ratio "$(secs "$n")" "$(secs snv)")"
done
echo "regions called: $(awk '$1 == "call_region:" { print $2 }' "$tmp/tn.err")"

bcftools view -i 'INFO/VAF>=0.2' -Oz -o "$tmp/truth20.vcf.gz" "$data/truth.somatic.vcf.gz"
tabix -p vcf "$tmp/truth20.vcf.gz"
for n in tn snv; do
  bcftools view -f PASS -Oz -o "$tmp/$n.pass.vcf.gz" "$tmp/$n.vcf.gz"
  tabix -p vcf "$tmp/$n.pass.vcf.gz"
  echo "$n PASS calls against the truth with VAF >= 0.2 (recall) and against the whole truth (precision):"
  /usr/bin/python3 "$root/bench/makers/vcfcmp.py" "$data/ref.fa" "$tmp/truth20.vcf.gz" "$tmp/$n.pass.vcf.gz"
  /usr/bin/python3 "$root/bench/makers/vcfcmp.py" "$data/ref.fa" "$data/truth.somatic.vcf.gz" "$tmp/$n.pass.vcf.gz"
done
echo "missed (VAF >= 0.2), with the record written there:"
bcftools isec -C -c none -w1 "$tmp/truth20.vcf.gz" "$tmp/tn.pass.vcf.gz" 2>/dev/null | grep -v '^#' |
  while IFS=$'\t' read -r c p _ r a _; do
    echo "  $c:$p $r>$a: $(bcftools view -H -r "$c:$p-$p" "$tmp/tn.vcf.gz" | cut -f4,5,7,8 | tr '\n' ' ')"
  done
cmp <(bcftools view -H "$tmp/tn.vcf.gz") <(bcftools view -H "$tmp/tn1.vcf.gz") >/dev/null ||
  echo "WARNING: -t 1 and -t $threads records differ"
