#!/usr/bin/env bash
# Pileup somatic SNV calling against bcftools on the same tumour/normal pair,
# in one run:
#   driver TNsnv (-t N and -t 1, every output)  vs  bcftools mpileup | call -mv (one thread)
# Each figure: wall time and peak RSS (GNU time), and the ratio of our time
# to bcftools'. Single runs on a shared machine: expect noise of 10-20%.
# Also prints TNsnv's recall and precision (vcfcmp.py, PASS SNVs).
# Usage: bench/tnsnv.sh [BUILD_DIR] [DATA_DIR] [THREADS]   (DATA_DIR from
# make-somatic.sh; default: a 10 Mb sample in /work/data/tnsnv-s10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
data=${2:-/work/data/tnsnv-s10}
threads=${3:-8}
driver=$build/driver
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tnsnv.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

source "$root/bench/gnutime.sh"
row() { printf "%-48s %8.2f %8d %s\n" "$1" "$2" "$3" "${4:-}"; }

# snv NAME THREADS: TNsnv with every output.
snv() {
  measure "$1" "$driver" -r "$data/ref.fa" -i "$data/tumor.bam" -i "$data/normal.bam" -t "$2" --algo TNsnv \
    --tumor_sample TUMOR --normal_sample NORMAL --dbsnp "$data/germline.vcf.gz" \
    --call_stats_out "$tmp/$1.txt" --stdcov_out "$tmp/$1.std.wig" --q20cov_out "$tmp/$1.q20.wig" \
    --power_out "$tmp/$1.pow.wig" --tumor_depth_out "$tmp/$1.td.wig" --normal_depth_out "$tmp/$1.nd.wig" \
    "$tmp/$1.vcf.gz"
}

echo "data: $data ($(du -ch "$data"/*.bam | tail -1 | cut -f1) of BAM), $threads threads, $(nproc) processors"
snv tn "$threads"
snv tn1 1
measure bcf bash -c "bcftools mpileup -f '$data/ref.fa' '$data/tumor.bam' '$data/normal.bam' |
  bcftools call -mv -Oz -o '$tmp/bcf.vcf.gz'"

printf "%-48s %8s %8s %s\n" "run" "time(s)" "RSS(MB)" "ratio"
row "driver TNsnv -t $threads" "$(secs tn)" "$(mem tn)" "$(ratio "$(secs tn)" "$(secs bcf)")"
row "driver TNsnv -t 1" "$(secs tn1)" "$(mem tn1)" "$(ratio "$(secs tn1)" "$(secs bcf)")"
row "bcftools mpileup | call -mv" "$(secs bcf)" "$(mem bcf)" "1.000"

bcftools view -f PASS -Oz -o "$tmp/pass.vcf.gz" "$tmp/tn.vcf.gz"
tabix -p vcf "$tmp/pass.vcf.gz"
bcftools view -i 'INFO/VAF>=0.2' -Oz -o "$tmp/truth20.vcf.gz" "$data/truth.somatic.vcf.gz"
tabix -p vcf "$tmp/truth20.vcf.gz"
echo "PASS SNVs against the truth with VAF >= 0.2 (recall) and against the whole truth (precision):"
/usr/bin/python3 "$root/bench/makers/vcfcmp.py" "$data/ref.fa" "$tmp/truth20.vcf.gz" "$tmp/pass.vcf.gz" | grep '^SNP'
/usr/bin/python3 "$root/bench/makers/vcfcmp.py" "$data/ref.fa" "$data/truth.somatic.vcf.gz" "$tmp/pass.vcf.gz" |
  grep '^SNP'
