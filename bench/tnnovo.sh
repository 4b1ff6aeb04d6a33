#!/usr/bin/env bash
# TNscope's small-variant caller (syn level 0 and 4) against TNhaplotyper on
# the same tumour/normal pair, in one run of this script:
#   driver_test NovoProbe (level 0: -t N and -t 1; level 4: --syn_mode)
#   vs  driver TNhaplotyper --pcr_indel_model conservative
#       --filter_str_contraction 0 --filter_t_alt_frac 0.015 (the caller's defaults)
# Each figure: wall time and peak RSS (GNU time) and the ratio of the
# caller's time to TNhaplotyper's at the same thread count. Single runs on a
# shared machine: expect noise of 10-20%. Also prints both callers' PASS
# recall and precision (vcfcmp.py, SNVs and indels).
# Usage: bench/tnnovo.sh [BUILD_DIR] [DATA_DIR] [THREADS]   (DATA_DIR from
# bench/makers/make-somatic.sh DATA_DIR 10 40 30 1 0.8; default /work/data/tnnovo-s10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
data=${2:-/work/data/tnnovo-s10}
threads=${3:-8}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tnnovo.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

source "$root/bench/gnutime.sh"
row() { printf "%-52s %8.2f %8d %s\n" "$1" "$2" "$3" "${4:-}"; }
inputs=(-r "$data/ref.fa" -i "$data/tumor.bam" -i "$data/normal.bam")
samples=(--tumor_sample TUMOR --normal_sample NORMAL --dbsnp "$data/germline.vcf.gz")

# novo NAME THREADS [--syn_mode]: the caller through the test-only builder.
novo() {
  local n=$1 t=$2
  shift 2
  measure "$n" "$build/tests/driver_test" "${inputs[@]}" -t "$t" --algo NovoProbe "${samples[@]}" "$@" "$tmp/$n.vcf.gz"
}
# tnh NAME THREADS: TNhaplotyper with the caller's defaults.
tnh() {
  measure "$1" "$build/driver" "${inputs[@]}" -t "$2" --algo TNhaplotyper "${samples[@]}" \
    --pcr_indel_model conservative --filter_str_contraction 0 --filter_t_alt_frac 0.015 "$tmp/$1.vcf.gz"
}

echo "data: $data ($(du -ch "$data"/*.bam | tail -1 | cut -f1) of BAM), $threads threads, $(nproc) processors"
tnh tnh "$threads"
novo l0 "$threads"
novo l4 "$threads" --syn_mode
tnh tnh1 1
novo l01 1

printf "%-52s %8s %8s %s\n" "run" "time(s)" "RSS(MB)" "ratio"
row "driver TNhaplotyper -t $threads" "$(secs tnh)" "$(mem tnh)" "1.000"
row "NovoProbe level 0 -t $threads" "$(secs l0)" "$(mem l0)" "$(ratio "$(secs l0)" "$(secs tnh)")"
row "NovoProbe level 4 -t $threads" "$(secs l4)" "$(mem l4)" "$(ratio "$(secs l4)" "$(secs tnh)")"
row "driver TNhaplotyper -t 1" "$(secs tnh1)" "$(mem tnh1)" "1.000"
row "NovoProbe level 0 -t 1" "$(secs l01)" "$(mem l01)" "$(ratio "$(secs l01)" "$(secs tnh1)")"

echo "PASS calls against the somatic truth (vcfcmp.py):"
for n in tnh l0 l4; do
  bcftools view -f PASS -Oz -o "$tmp/$n.pass.vcf.gz" "$tmp/$n.vcf.gz"
  tabix -p vcf "$tmp/$n.pass.vcf.gz"
  /usr/bin/python3 "$root/bench/makers/vcfcmp.py" "$data/ref.fa" "$data/truth.somatic.vcf.gz" "$tmp/$n.pass.vcf.gz" |
    awk -v n="$n" '$1 == "SNP" || $1 == "INDEL" { print n, $0 }'
done
