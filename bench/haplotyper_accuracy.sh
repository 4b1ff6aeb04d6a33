#!/usr/bin/env bash
# Haplotyper accuracy beside freebayes and bcftools, sample by sample, and
# why Haplotyper misses what it misses.
#   - per sample: SNP and indel F1 (vcfcmp.py) of Haplotyper (-t 8),
#     freebayes -f ref.fa sample.bam (scored --min-qual 20) and
#     bcftools mpileup | call -mv;
#   - Haplotyper's misses sorted by bench/haplotyper_misses.py: at most one ALT
#     read, no active region, QUAL below 30, no haplotype carrying it; then its
#     false positives (ALT reads all copies of one fragment, a missed truth
#     event within 10 bases, other) and genotype mismatches (hom-ALT call with
#     at most one REF fragment, other);
#   - the F1 of the run at --call_conf 0 --emit_conf 0 scored at QUAL >= 10,
#     20, 30 (what the QUAL threshold trades);
#   - with DEDUP=1, the F1 of Haplotyper on the BAM after duplicate marking
#     (LocusCollector + Dedup): the samples carry unmarked PCR duplicates;
#   - with the test binary (BUILD/tests/driver_test): the truth events inside a
#     printed active region and those on some trimmed haplotype (HaplotyperProbe,
#     both sides normalised by bcftools norm), then those on none.
#   - with JOINT=1 (samples of one size, so one reference): each BAM gets its own
#     read group and sample S1, S2, ... (samtools addreplacerg), one Haplotyper
#     gVCF each; per sample the F1 after GVCFtyper on its gVCF alone, after
#     GVCFtyper on all gVCFs jointly (bcftools view -s Si -c 1) and, unless
#     FB=0, of freebayes' joint call of all BAMs (scored --min-qual 20).
#   FB=0 skips every freebayes run (it takes minutes a sample).
# Usage: [JOINT=1] [FB=0] [DEDUP=1] bash bench/haplotyper_accuracy.sh [BUILD_DIR] SAMPLE_DIR...
#   (samples from make-dataset.sh DIR 4 15 SEED hard; default the three
#   /work/data/hard4-s1, -s2, -s3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
if [ $# -gt 0 ] && [ -x "$1/driver" ]; then build=$1; shift; fi
driver=$build/driver
probe=$build/tests/driver_test
lib=$root/tests/e2e/haplotyper_lib.py
[ -x "$driver" ] || { echo "no $driver; build first" >&2; exit 1; }
[ $# -gt 0 ] || set -- /work/data/hard4-s1 /work/data/hard4-s2 /work/data/hard4-s3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
f1() {  # "SNP-F1 INDEL-F1" of one call set
  /usr/bin/python3 "$root/bench/makers/vcfcmp.py" "$@" | awk '{ for (i = 1; i < NF; i++) if ($i == "F1") f[$1] = $(i + 1) }
    END { printf "%s %s", f["SNP"], f["INDEL"] }'
}
echo "machine load: $(uptime | sed 's/.*load/load/')"
printf "%-28s %-22s %-22s %-22s\n" "sample (SNP / indel F1)" "Haplotyper" "freebayes" "bcftools"
for s in "$@"; do
  INPUT=(-r "$s/ref.fa" -i "$s/sample.bam" -t 8)
  RUN=("${INPUT[@]}" --algo Haplotyper)
  "$driver" "${RUN[@]}" "$out/h.vcf.gz" 2>/dev/null
  "$driver" "${RUN[@]}" --call_conf 0 --emit_conf 0 "$out/low.vcf.gz" 2>/dev/null
  dbgloc='*' "$driver" "${RUN[@]}" "$out/dbg.vcf.gz" 2>"$out/dbg.txt" >/dev/null
  fb=-
  if [ "${FB:-1}" != 0 ]; then
    freebayes -f "$s/ref.fa" "$s/sample.bam" >"$out/fb.vcf"
    fb=$(f1 "$s/ref.fa" "$s/truth.vcf.gz" "$out/fb.vcf" --min-qual 20)
  fi
  bcftools mpileup -f "$s/ref.fa" "$s/sample.bam" 2>/dev/null | bcftools call -mv -Oz -o "$out/bc.vcf.gz" 2>/dev/null
  printf "%-28s %-22s %-22s %-22s\n" "$(basename "$s")" \
    "$(f1 "$s/ref.fa" "$s/truth.vcf.gz" "$out/h.vcf.gz")" \
    "$fb" \
    "$(f1 "$s/ref.fa" "$s/truth.vcf.gz" "$out/bc.vcf.gz")"
  /usr/bin/python3 "$root/bench/haplotyper_misses.py" "$s/ref.fa" "$s/truth.vcf.gz" "$out/h.vcf.gz" \
    "$out/low.vcf.gz" "$out/dbg.txt" "$s/sample.bam" >"$out/miss.txt"
  head -n 2 "$out/miss.txt" | sed 's/^/    Haplotyper /'
  grep -E "^(SNP|INDEL) +(false positives|GT mismatches)" "$out/miss.txt" | sed 's/^/    Haplotyper /'
  sweep=""
  for q in 10 20 30; do sweep="$sweep  QUAL>=$q $(f1 "$s/ref.fa" "$s/truth.vcf.gz" "$out/low.vcf.gz" --min-qual $q)"; done
  echo "    Haplotyper --call_conf 0 scored at$sweep"
  if [ "${DEDUP:-0}" = 1 ]; then
    "$driver" "${INPUT[@]}" --algo LocusCollector "$out/score.vcf.gz" 2>/dev/null
    "$driver" "${INPUT[@]}" --algo Dedup --score_info "$out/score.vcf.gz" "$out/dedup.bam" 2>/dev/null
    "$driver" -r "$s/ref.fa" -i "$out/dedup.bam" -t 8 --algo Haplotyper "$out/hd.vcf.gz" 2>/dev/null
    echo "    Haplotyper after LocusCollector + Dedup: $(f1 "$s/ref.fa" "$s/truth.vcf.gz" "$out/hd.vcf.gz")"
  fi
  if [ -x "$probe" ]; then
    dbgloc='*' "$probe" "${INPUT[@]}" --progress 0 --algo HaplotyperProbe --events "$out/ev.txt" "$out/p.vcf.gz" \
      2>"$out/pdbg.txt" >/dev/null
    grep -E '^@chr' "$out/pdbg.txt" >"$out/regions" || true
    echo "    regions: $(/usr/bin/python3 "$lib" inregion "$s/truth.vcf.gz" "$out/regions")"
    /usr/bin/python3 "$lib" onhaplotype "$s/ref.fa" "$s/truth.vcf.gz" "$out/ev.txt" missed | sed 's/^/    /'
  fi
done

if [ "${JOINT:-0}" = 1 ]; then
  ref=$1/ref.fa
  gvcfs=() bams=()
  i=0
  for s in "$@"; do
    i=$((i + 1))
    samtools addreplacerg -m overwrite_all -r "@RG\tID:S$i\tSM:S$i\tPL:ILLUMINA" -o "$out/s$i.bam" "$s/sample.bam"
    samtools index "$out/s$i.bam"
    "$driver" -r "$ref" -i "$out/s$i.bam" -t 8 --algo Haplotyper --emit_mode gvcf "$out/s$i.g.vcf.gz" 2>/dev/null
    "$driver" -r "$ref" -t 8 --algo GVCFtyper "$out/one$i.vcf.gz" "$out/s$i.g.vcf.gz" 2>/dev/null
    gvcfs+=("$out/s$i.g.vcf.gz")
    bams+=("$out/s$i.bam")
  done
  "$driver" -r "$ref" -t 8 --algo GVCFtyper "$out/joint.vcf.gz" "${gvcfs[@]}" 2>/dev/null
  [ "${FB:-1}" = 0 ] || freebayes -f "$ref" "${bams[@]}" >"$out/fbjoint.vcf"
  printf "%-28s %-22s %-22s %-22s\n" "sample (SNP / indel F1)" "GVCFtyper alone" "GVCFtyper joint" "freebayes joint"
  i=0
  for s in "$@"; do
    i=$((i + 1))
    bcftools view -s "S$i" -c 1 -Oz -o "$out/joint$i.vcf.gz" "$out/joint.vcf.gz"
    fb=-
    if [ "${FB:-1}" != 0 ]; then
      bcftools view -s "S$i" -c 1 -Oz -o "$out/fb$i.vcf.gz" "$out/fbjoint.vcf"
      fb=$(f1 "$ref" "$s/truth.vcf.gz" "$out/fb$i.vcf.gz" --min-qual 20)
    fi
    printf "%-28s %-22s %-22s %-22s\n" "S$i $(basename "$s")" "$(f1 "$ref" "$s/truth.vcf.gz" "$out/one$i.vcf.gz")" \
      "$(f1 "$ref" "$s/truth.vcf.gz" "$out/joint$i.vcf.gz")" "$fb"
  done
fi
