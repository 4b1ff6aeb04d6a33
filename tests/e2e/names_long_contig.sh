# A contig named with 3,000 characters (BAM sets no limit) travels through
# the text files a run writes and reads back: LocusCollector's score-info
# records, which Dedup judges split pairs from (flags as picard
# MarkDuplicates sets them, records as pysam recomputes them), and the
# "#FGQB" block lines of partial gVCF and VCF outputs, which --merge joins
# into the records of one whole run (the sample holds no variant: its VCF
# has none).
source "$E2E_LIB"
source "$(dirname "$0")/dedup_lib.bash"
set -e

F=$T/fx
mkdir "$F"
/usr/bin/python3 "$(dirname "$0")/names_fixture.py" "$F" 3000 || fail "fixture"
LONG=$(sed -n 2p "$F/ref.fa.fai" | cut -f1)
expect_eq "${#LONG}" 3000 "contig name length"
RUN=(-r "$F/ref.fa" -i "$F/sample.bam")

markdup "$F/sample.bam" "$T/picard.bam" "$T/picard.txt"
run_driver "$DRIVER" "${RUN[@]}" -t 4 --shard_param 2000/500 --algo LocusCollector --score_info_reduce 0 "$T/s.vcf.gz"
expect_rc 0
check scoreinfo "$F/sample.bam" "$T/s.vcf.gz" 600 0
run_driver "$DRIVER" "${RUN[@]}" -t 4 --algo Dedup --score_info "$T/s.vcf.gz" --metrics "$T/m.txt" "$T/d.bam"
expect_rc 0
check flags "$T/d.bam" "$T/picard.bam"
expect_eq "$(samtools view -c -f 0x400 "$T/d.bam")" 24 "duplicate reads"

body() { bcftools view -H "$1" || fail "bcftools view $1"; }
for mode in gvcf variant; do
  run_driver "$DRIVER" "${RUN[@]}" -t 2 --algo Haplotyper --emit_mode $mode "$T/whole.vcf.gz"
  expect_rc 0
  run_driver "$DRIVER" "${RUN[@]}" -t 2 --shard "{HLA-A*01:01:01},{$LONG}:1-3000" --algo Haplotyper \
    --emit_mode $mode "$T/p1.vcf.gz"
  expect_rc 0
  run_driver "$DRIVER" "${RUN[@]}" -t 2 --shard "{$LONG}:3001-6000" --algo Haplotyper --emit_mode $mode "$T/p2.vcf.gz"
  expect_rc 0
  run_driver "$DRIVER" --algo Haplotyper --merge "$T/m.vcf.gz" "$T/p1.vcf.gz" "$T/p2.vcf.gz"
  expect_rc 0
  diff <(body "$T/whole.vcf.gz") <(body "$T/m.vcf.gz") >/dev/null || fail "$mode: merged parts differ from the whole run"
  if [ $mode == gvcf ]; then
    [ "$(body "$T/m.vcf.gz" | wc -l)" -gt 0 ] || fail "gvcf: no records"
    expect_eq "$(tabix -l "$T/m.vcf.gz" | awk '{print length}' | tr '\n' ' ')" "14 3000 " "gvcf: indexed contigs"
  fi
done
