#!/usr/bin/env bash
# TNscope on a 10 Mb tumour/normal pair (make-somatic.sh DIR 10 40 30 1 0.8),
# all at -t 8, wall time (the best of 3 runs each), in one script on one
# machine:
#  1. TNscope with --sv_map_cmd, against the sum of its parts run apart:
#     TNhaplotyper (the small-variant pass), TNsv (the evidence pass) and
#     TNscope --merge_only on their files (the SV calling, realignment
#     included, and the merge). Goal: ratio <= 1.0.
#  2. TNscope against the usual pair of tools for the same answers: delly
#     (SVs, `delly call -g ref.fa tumor.bam normal.bam`) then TNhaplotyper.
#     Goal: ratio <= 1.0. Both SV recalls against the truth are printed.
# Usage: bash bench/tnscope.sh [BUILD_DIR] [DATA_DIR] (the sample is made in
# DATA_DIR when missing; default /work/data/somatic10).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
data=${2:-/work/data/somatic10}
check=$root/tests/e2e/tnscope_check.py
if [ ! -s "$data/tumor.bam" ]; then
  mkdir -p "$data"
  bash "$root/bench/makers/make-somatic.sh" "$data" 10 40 30 1 0.8 >/dev/null
fi
# The maker drops bwa's index; the aligner needs one.
cp "$data/ref.fa" "$data/ref.fa.fai" "$tmp/"
ref=$tmp/ref.fa
bwa index "$ref" 2>/dev/null
printf '#!/bin/sh\nexec bwa mem -t 8 -K 10000000 "$1" - 2>/dev/null\n' >"$tmp/map.sh"
chmod +x "$tmp/map.sh"
in=(-r "$ref" -i "$data/tumor.bam" -i "$data/normal.bam" -t 8)
samples=(--tumor_sample TUMOR --normal_sample NORMAL)

sum() { echo "$@" | tr ' ' '+' | bc -l; }
ratio() { printf "%.3f" "$(echo "$1 / $2" | bc -l)"; }

echo "machine shared with other jobs: figures are noisy; load $(cut -d' ' -f1-3 /proc/loadavg)"
scope=$(best "$driver" "${in[@]}" --algo TNscope "${samples[@]}" --dbsnp "$data/germline.vcf.gz" \
  --sv_map_cmd "$tmp/map.sh" "$tmp/scope.vcf.gz")
# The small-variant caller TNscope runs, alone: how much of the difference
# to TNhaplotyper is the caller's own.
novo=$(best "$driver" "${in[@]}" --algo TNscope "${samples[@]}" --dbsnp "$data/germline.vcf.gz" \
  --snv_indel_only "$tmp/novo.vcf.gz")
mkdir "$tmp/D"
hap=$(best "$driver" "${in[@]}" --algo TNhaplotyper "${samples[@]}" --dbsnp "$data/germline.vcf.gz" \
  "$tmp/D/novo_hap.vcf")
ev=$(best "$driver" "${in[@]}" --algo TNsv "${samples[@]}" "$tmp/D/novo_sv.data")
calls=$(best "$driver" -r "$ref" -t 8 --algo TNscope "${samples[@]}" --merge_only --tmp_dir "$tmp/D" \
  --sv_map_cmd "$tmp/map.sh" "$tmp/parts.vcf.gz")
delly=$(best delly call -g "$ref" -o "$tmp/delly.bcf" "$data/tumor.bam" "$data/normal.bam")
bcftools view "$tmp/delly.bcf" >"$tmp/delly.vcf"

parts=$(sum "$hap" "$ev" "$calls")
printf '%-52s %8.2f s\n' "TNscope -t 8 --sv_map_cmd" "$scope"
printf '%-52s %8.2f s\n' "TNscope -t 8 --snv_indel_only (its small caller)" "$novo"
printf '%-52s %8.2f s\n' "TNhaplotyper -t 8" "$hap"
printf '%-52s %8.2f s\n' "TNsv -t 8" "$ev"
printf '%-52s %8.2f s\n' "TNscope --merge_only (SV calling, realignment, merge)" "$calls"
printf '%-52s %8.2f s\n' "delly call" "$delly"
echo "TNscope / (TNhaplotyper + TNsv + merge_only):  $(ratio "$scope" "$parts")  (goal <= 1.0)"
echo "TNscope / (delly + TNhaplotyper):               $(ratio "$scope" "$(sum "$delly" "$hap")")  (goal <= 1.0)"
recall() { # CALLS: found/total of the truth SVs but insertions, within 100 bases
  /usr/bin/python3 "$check" svtruth "$data/truth.sv.vcf" "$1" 100 | awk '
    $2 == "found" { f++ } $2 == "found" || $2 == "MISSED" { n++ } END { printf "%d/%d\n", f, n }'
}
echo "SV recall (within 100 bases, BND pairs once): TNscope $(recall "$tmp/scope.vcf.gz"), delly $(recall "$tmp/delly.vcf")"
