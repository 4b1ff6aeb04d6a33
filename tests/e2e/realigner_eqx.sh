# Realigner on reads whose CIGARs spell matches and mismatches as = and X
# (as aligners do with --eqx): a read that the chosen consensus leaves
# where it was is written as it came, with its MAPQ and its = / X CIGAR;
# the reads that move are those that move when the same reads are written
# with M, to the same places and mapping qualities.
source "$E2E_LIB"
set -e
ref=$EXAMPLES_DIR/ref.fa
check() { /usr/bin/python3 "$(dirname "$0")/realigner_check.py" "$@"; }
check eqx "$ref" "$EXAMPLES_DIR/sample.bam" "$T/x.bam" || fail "fixture"
[ "$(samtools view "$T/x.bam" | awk '$6 ~ /X/' | wc -l)" -gt 0 ] || fail "no X element in the fixture"

run_driver "$DRIVER" -r "$ref" -i "$T/x.bam" -t 1 --algo Realigner "$T/x1.bam"
expect_rc 0
moved=$(check kept "$T/x.bam" "$T/x1.bam") || fail "an unmoved read was changed: $moved"
[ "$moved" -gt 0 ] || fail "no read realigned"

run_driver "$DRIVER" -r "$ref" -i "$EXAMPLES_DIR/sample.bam" -t 1 --algo Realigner "$T/m1.bam"
expect_rc 0
moved_m=$(check kept "$EXAMPLES_DIR/sample.bam" "$T/m1.bam") || fail "M form: $moved_m"
expect_eq "$moved" "$moved_m" "reads realigned, = / X form and M form"
# Places, mapping qualities, mate fields and insert sizes as in the M form.
cmp -s <(samtools view "$T/x1.bam" | cut -f1-5,7-9) <(samtools view "$T/m1.bam" | cut -f1-5,7-9) ||
  fail "the = / X form is realigned otherwise than the M form"

run_driver "$DRIVER" -r "$ref" -i "$T/x.bam" -t 4 --shard_param 20000/1000 --algo Realigner "$T/x4.bam"
expect_rc 0
cmp -s <(samtools view "$T/x1.bam") <(samtools view "$T/x4.bam") || fail "-t 1 and -t 4 outputs differ"
