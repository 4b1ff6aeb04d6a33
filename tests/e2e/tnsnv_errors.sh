# TNsnv's command-line and sample errors (status 1 with the exact message,
# no output left behind), its help, and a part file that cannot be created
# (status 255, outputs removed).
source "$E2E_LIB"
set -e
REF=$EXAMPLES_DIR/ref.fa
BAM=$EXAMPLES_DIR/sample.bam
# A second sample: the same reads under SM OTHER.
samtools addreplacerg -r 'ID:other' -r 'SM:OTHER' -m overwrite_all -o "$T/other.bam" "$BAM" 2>/dev/null
samtools index "$T/other.bam"

# fails STATUS MESSAGE DRIVER_ARGS...: the run ends with STATUS and prints
# "TNsnv" + MESSAGE; no output is left.
fails() {
  local rc=$1 msg=$2
  shift 2
  rm -f "$T"/o.vcf.gz* "$T"/cs.txt
  run_driver "$DRIVER" "$@"
  expect_rc "$rc"
  expect_err "TNsnv$msg"
  [ ! -e "$T/o.vcf.gz" ] || fail "output left after: $msg"
  [ ! -e "$T/cs.txt" ] || fail "call-stats left after: $msg"
}
fails 1 ": missing output file" -r "$REF" -i "$BAM" --algo TNsnv --tumor_sample SAMPLE1
fails 1 ": extra argument after output" -r "$REF" -i "$BAM" --algo TNsnv --tumor_sample SAMPLE1 "$T/o.vcf.gz" x
fails 1 ": missing reference and bam input" --algo TNsnv "$T/o.vcf.gz"
fails 1 ": missing reference" -i "$BAM" --algo TNsnv --tumor_sample SAMPLE1 "$T/o.vcf.gz"
fails 1 ": missing bam input" -r "$REF" --algo TNsnv --tumor_sample SAMPLE1 "$T/o.vcf.gz"
fails 1 ": multiple tumor sample id" -r "$REF" -i "$BAM" -i "$T/other.bam" --algo TNsnv --detect_pon "$T/o.vcf.gz"
fails 1 ": tumor sample SM tag is not present in the bam file" -r "$REF" -i "$BAM" --algo TNsnv "$T/o.vcf.gz"
fails 1 ": tumor sample SM tag is not present in the bam file" -r "$REF" -i "$BAM" --algo TNsnv \
  --tumor_sample NOPE "$T/o.vcf.gz"
fails 1 ": normal sample SM tag is not present in the bam file" -r "$REF" -i "$BAM" --algo TNsnv \
  --tumor_sample SAMPLE1 --normal_sample NOPE "$T/o.vcf.gz"
! grep -q "same name" "$T/err" || fail "a missing normal taken for the tumour's name"
# One name for both samples, given so or in both inputs: said as such.
SAME="TNsnv: normal sample SM tag is not present in the bam file, tumour and normal samples have the same name SAMPLE1: give two samples"
fails 1 "${SAME#TNsnv}" -r "$REF" -i "$BAM" --algo TNsnv --tumor_sample SAMPLE1 --normal_sample SAMPLE1 "$T/o.vcf.gz"
samtools addreplacerg -r 'ID:copy' -r 'SM:SAMPLE1' -m overwrite_all -o "$T/copy.bam" "$BAM" 2>/dev/null
samtools index "$T/copy.bam"
fails 1 "${SAME#TNsnv}" -r "$REF" -i "$BAM" -i "$T/copy.bam" --algo TNsnv --tumor_sample SAMPLE1 \
  --normal_sample NORMAL "$T/o.vcf.gz"
fails 1 ": the input bam file has SM tags that are not being used" -r "$REF" -i "$BAM" -i "$T/other.bam" \
  --algo TNsnv --tumor_sample SAMPLE1 "$T/o.vcf.gz"
fails 1 ": unknown option " -r "$REF" -i "$BAM" --algo TNsnv --tumor_sample SAMPLE1 --bogus "$T/o.vcf.gz"
# A full disk: the file named, what failed and why.
fails 255 ": failed to close output file /dev/full: write failed: No space left on device" -r "$REF" -i "$BAM" \
  --interval chrA:1-20000 --algo TNsnv --tumor_sample SAMPLE1 /dev/full
# A MAPQ is one byte: 300 is refused rather than wrapped to 44.
fails 1 ": Invalid max_alt_mapq 300" -r "$REF" -i "$BAM" --algo TNsnv --tumor_sample SAMPLE1 \
  --max_alt_mapq 300 "$T/o.vcf.gz"
fails 1 ": Invalid min_tumor_lod 6x" -r "$REF" -i "$BAM" --algo TNsnv --tumor_sample SAMPLE1 \
  --min_tumor_lod 6x "$T/o.vcf.gz"
fails 1 ": failed to open output file" -r "$REF" -i "$BAM" --algo TNsnv --tumor_sample SAMPLE1 \
  --call_stats_out "$T/missing/cs.txt" "$T/o.vcf.gz"
expect_err "$T/missing/cs.txt"
# A part name that is taken by a directory cannot be created.
mkdir "$T/cs.txt_0"
fails 255 ": failed to open temp file" -r "$REF" -i "$BAM" -t 2 --algo TNsnv --tumor_sample SAMPLE1 \
  --call_stats_out "$T/cs.txt" "$T/o.vcf.gz"
expect_err "$T/cs.txt_0"
# A part whose writes fail (a link to /dev/full) is reported when it is
# closed; an output that cannot take the joined parts fails the join.
ln -s /dev/full "$T/td.wig_0"
fails 255 ": failed to close tmp file" -r "$REF" -i "$BAM" -t 2 --algo TNsnv --tumor_sample SAMPLE1 \
  --tumor_depth_out "$T/td.wig" "$T/o.vcf.gz"
expect_err "$T/td.wig_0: No space left on device"
rm -f "$T/td.wig_0"
ln -s /dev/full "$T/full.wig"
fails 255 ": failed to copy temp file $T/full.wig_0 into $T/full.wig" -r "$REF" -i "$BAM" -t 2 --algo TNsnv \
  --tumor_sample SAMPLE1 --tumor_depth_out "$T/full.wig" "$T/o.vcf.gz"

# Several read groups of one SM are one sample; PON mode names it itself.
run_driver "$DRIVER" -r "$REF" -i "$BAM" --algo TNsnv --detect_pon "$T/pon.vcf.gz"
expect_rc 0
expect_eq "$(bcftools query -l "$T/pon.vcf.gz")" SAMPLE1 "PON sample name"

run_driver "$DRIVER" -h --algo TNsnv
expect_rc 0
expect_err "Usage for TNsnv:"
expect_err "Options for TNsnv:"
expect_err "Minimum tumor max mapqual of alt allele reads"
grep -q "out_only_pass" "$T/err" && fail "hidden option listed"
echo PASS
