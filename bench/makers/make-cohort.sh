#!/usr/bin/env bash
# A cohort over one reference: N samples made by make-dataset.sh with seeds
# SEED..SEED+N-1 (each its own planted variants and reads), each given its
# own sample name S1..SN in one read group, merged into cohort.bam.
#
# usage: make-cohort.sh OUTDIR [N=12] [MEGABASES=1] [COVERAGE=4] [SEED=11] [PROFILE=easy]
# Output: ref.fa (+ .fai), cohort.bam (+ .bai), truth_S<i>.vcf.gz per sample.
set -euo pipefail
out=$1; n=${2:-12}; mb=${3:-1}; cov=${4:-4}; seed=${5:-11}; profile=${6:-easy}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"; cd "$out"
bams=()
index="ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa"
for i in $(seq 1 "$n"); do
  # The reference of the first sample and its bwa index serve the others
  # (make-dataset.sh keeps a reference and an index it finds).
  if [ "$i" -gt 1 ]; then mkdir -p "s$i" && cp ref.fa ref.fa.fai $index "s$i/"; fi
  bash "$here/make-dataset.sh" "s$i" "$mb" "$cov" $((seed + i - 1)) "$profile" >/dev/null
  samtools addreplacerg -m overwrite_all -r "@RG\tID:S$i\tSM:S$i\tLB:S$i\tPL:ILLUMINA" -o "S$i.bam" "s$i/sample.bam"
  mv "s$i/truth.vcf.gz" "truth_S$i.vcf.gz"; mv "s$i/truth.vcf.gz.tbi" "truth_S$i.vcf.gz.tbi"
  if [ "$i" -eq 1 ]; then mv s1/ref.fa s1/ref.fa.fai . && bwa index ref.fa 2>/dev/null; fi
  rm -rf "s$i"
  bams+=("S$i.bam")
done
samtools merge -f cohort.bam "${bams[@]}"
samtools index cohort.bam
rm -f "${bams[@]}" $index
echo "$out: ref.fa, cohort.bam ($(samtools view -c cohort.bam) reads, $n samples)"
