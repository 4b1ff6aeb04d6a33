# Mate repair: a pysam fixture whose mate fields (0x8 and 0x20 bits, TLEN)
# are broken at random over near pairs, pairs more than 600 apart, pairs
# over chrA/chrB and pairs with an unmapped mate. After LocusCollector
# --fun fixmate and Dedup --fun fixmate --fixisize, picard ValidateSamFile
# finds no mate-flag error, the repair counters equal the fields broken,
# and the mate bits and TLEN agree with samtools fixmate except where its
# rules differ (each kind listed by the check).
source "$E2E_LIB"
source "$(dirname "$0")/dedup_lib.bash"
set -e

F=$T/fm
fixture "$F" 3 fixmate
read -r broken_u broken_r broken_t < "$F/broken.txt"
run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" -t 4 --algo LocusCollector --fun fixmate "$T/fm.vcf.gz"
expect_rc 0
grep -q '^##fixmate=1$' <(zcat "$T/fm.vcf.gz") || fail "no ##fixmate=1 line"

mate_errors() {
  PicardCommandLine ValidateSamFile I="$1" R="$F/ref.fa" MODE=SUMMARY 2>/dev/null | grep -E '^ERROR' | sort
}
[ -n "$(mate_errors "$F/sample.bam")" ] || fail "the fixture has no mate errors to repair"
for args in "-t 1" "-t 6 --shard_param 4000/500"; do
  run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" $args --algo Dedup --fun fixmate --fixisize \
    --score_info "$T/fm.vcf.gz" --rmdup "$T/fixed.bam"
  expect_rc 0
  expect_eq "$(mate_errors "$T/fixed.bam")" "" "ValidateSamFile errors after repair ($args)"
  expect_eq "$(counter U_errors) $(counter R_errors) $(counter isize_errors)" "$broken_u $broken_r $broken_t" \
    "repair counters ($args)"
done
# The fixmate function neither flags nor drops, even with --rmdup.
expect_eq "$(samtools view -c "$T/fixed.bam")" "$(samtools view -c "$F/sample.bam")" "records after --fun fixmate"
expect_eq "$(samtools view -c -f 0x400 "$T/fixed.bam")" 0 "duplicates after --fun fixmate"
samtools sort -n -o "$T/byname.bam" "$F/sample.bam" 2>/dev/null
samtools fixmate "$T/byname.bam" "$T/samtools.bam"
check fixmate "$F/sample.bam" "$T/fixed.bam" "$T/samtools.bam"

# Without --fixisize no TLEN changes.
run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" -t 2 --algo Dedup --fun fixmate --score_info "$T/fm.vcf.gz" \
  "$T/flags.bam"
expect_rc 0
expect_eq "$(samtools view "$T/flags.bam" | cut -f1,9 | md5sum)" "$(samtools view "$F/sample.bam" | cut -f1,9 | md5sum)" \
  "TLEN without --fixisize"
expect_eq "$(counter isize_errors)" 0 "isize_errors without --fixisize"

# Marking with repair: the same repairs, duplicates flagged after them.
run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" -t 3 --algo Dedup --fixmate --fixisize \
  --score_info "$T/fm.vcf.gz" "$T/marked.bam"
expect_rc 0
expect_eq "$(mate_errors "$T/marked.bam")" "" "ValidateSamFile errors after marking with repair"
expect_eq "$(counter U_errors) $(counter R_errors)" "$broken_u $broken_r" "repair counters while marking"

# A score-info file made without fixmate mode lacks the records repair
# needs: refused.
run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" -t 2 --algo LocusCollector "$T/plain.vcf.gz"
expect_rc 0
run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" --algo Dedup --fun fixmate --score_info "$T/plain.vcf.gz" "$T/x.bam"
expect_rc 1
expect_err "Dedup: score_info file $T/plain.vcf.gz lacks the records mate repair needs"
