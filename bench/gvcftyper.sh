#!/bin/bash
# GVCFtyper against its peers on the same files, in one run (the machine is
# shared and noisy: read the ratios, not the seconds).
#
#   bench/gvcftyper.sh DRIVER WORKDIR SAMPLE1 SAMPLE2 SAMPLE3 [COUNTS]
#
# SAMPLEn: folders made by make-dataset.sh with the same size (so the same
# reference): ref.fa, sample.bam. Each BAM gets its own read group and sample
# (S1, S2, S3) and one Haplotyper gVCF.
# 1. Joint calling: three Haplotyper gVCF runs plus GVCFtyper at -t 8 against
#    freebayes' single-thread joint call of the three BAMs (goal: <= 0.1).
# 2. Merging: 3, 30, 300 inputs (COUNTS, default "3 30 300"; copies of the
#    three gVCFs with samples renamed by bcftools reheader -s): GVCFtyper -t 1
#    and -t 8 against bcftools merge -g (the merge alone, no genotyping; goal
#    for -t 8: <= 0.5), with peak RSS.
set -euo pipefail
DRIVER=$(realpath "$1")
W=$2
S=("$3" "$4" "$5")
COUNTS=${6:-3 30 300}
REF=${S[0]}/ref.fa
mkdir -p "$W"
cd "$W"

# seconds and peak RSS (kB) of a command, into the named variables
measure() {
  local tvar=$1 mvar=$2
  shift 2
  /usr/bin/time -f "%e %M" -o time.txt "$@" >/dev/null 2>cmd.err || { cat cmd.err; exit 1; }
  read -r t m <time.txt
  printf -v "$tvar" %s "$t"
  printf -v "$mvar" %s "$m"
}
ratio() { echo "scale=3; $1 / $2" | bc; }

# INTERVAL (a locus such as chrB:1-400000) limits step 2 to a region, for
# inputs cut to it. JOINT=0 skips step 1 (freebayes takes minutes); the gVCFs are then made
# untimed when missing.
hapl_total=0
for i in 1 2 3; do
  if [ ! -s s$i.bam ]; then
    samtools addreplacerg -m overwrite_all -r "@RG\tID:S$i\tSM:S$i\tPL:ILLUMINA" -o s$i.bam "${S[$((i - 1))]}/sample.bam"
    samtools index s$i.bam
  fi
  if [ "${JOINT:-1}" != 0 ] || [ ! -s s$i.g.vcf.gz.tbi ]; then
    measure t m "$DRIVER" -r "$REF" -i s$i.bam -t 8 --algo Haplotyper --emit_mode gvcf s$i.g.vcf.gz
    hapl_total=$(echo "$hapl_total + $t" | bc)
  fi
done
if [ "${JOINT:-1}" != 0 ]; then
  measure gt gm "$DRIVER" -r "$REF" -t 8 --algo GVCFtyper joint.vcf.gz s1.g.vcf.gz s2.g.vcf.gz s3.g.vcf.gz
  measure fb fm freebayes -f "$REF" s1.bam s2.bam s3.bam
  total=$(echo "$hapl_total + $gt" | bc)
  echo "joint calling: Haplotyper x3 ${hapl_total}s + GVCFtyper ${gt}s = ${total}s (-t 8); freebayes ${fb}s (1 thread);" \
    "ratio $(ratio "$total" "$fb") (goal <= 0.1)"
fi

for n in $COUNTS; do
  mkdir -p "n$n"
  list=()
  for ((k = 0; k < n; k++)); do
    f=n$n/in$k.g.vcf.gz
    if [ ! -s "$f.tbi" ]; then
      src=s$((k % 3 + 1)).g.vcf.gz
      echo "X$k" >name.txt
      bcftools reheader -s name.txt -o "$f" "$src"
      tabix -f -p vcf "$f"
    fi
    list+=("$f")
  done
  printf '%s\n' "${list[@]}" >"n$n/list.txt"
  measure t1 m1 "$DRIVER" -r "$REF" ${INTERVAL:+--interval "$INTERVAL"} -t 1 --algo GVCFtyper "n$n/out1.vcf.gz" - <"n$n/list.txt"
  measure t8 m8 "$DRIVER" -r "$REF" ${INTERVAL:+--interval "$INTERVAL"} -t 8 --algo GVCFtyper "n$n/out8.vcf.gz" - <"n$n/list.txt"
  measure tb mb bcftools merge -g "$REF" ${INTERVAL:+-r "$INTERVAL"} -l "n$n/list.txt" -Oz -o "n$n/merged.vcf.gz"
  echo "$n inputs: GVCFtyper -t 1 ${t1}s ${m1}kB, -t 8 ${t8}s ${m8}kB; bcftools merge -g ${tb}s ${mb}kB;" \
    "-t 8 ratio $(ratio "$t8" "$tb") (goal <= 0.5), -t 1 ratio $(ratio "$t1" "$tb")"
done
