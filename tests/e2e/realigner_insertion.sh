# Reads realigned into a long known insertion: those wholly inside it take
# a CIGAR of insertions only, covering no reference base, and their NM and
# MD must still follow the new CIGAR (NM the read length, MD "0"), as
# samtools calmd gives and picard checks; every read is kept; threads and
# shard sizes change nothing.
source "$E2E_LIB"
set -e
ref=$EXAMPLES_DIR/ref.fa
check() { /usr/bin/python3 "$(dirname "$0")/realigner_check.py" "$@"; }
check insertion "$ref" "$T/in.bam" "$T/k.vcf"

run_driver "$DRIVER" -r "$ref" -i "$T/in.bam" -t 1 --algo Realigner -k "$T/k.vcf.gz" "$T/o1.bam"
expect_rc 0
moved=$(check kept "$T/in.bam" "$T/o1.bam") || fail "reads lost or changed"
[ "$moved" -gt 0 ] || fail "no read realigned"
# The fixture's point: some reads now align as insertions only.
inside=$(samtools view "$T/o1.bam" | awk '$6 ~ /^[0-9]+I$/' | wc -l)
[ "$inside" -gt 0 ] || fail "no read placed wholly inside the insertion"
check tags "$T/o1.bam" "$ref" >/dev/null || fail "NM/MD differ from the reference's"
samtools calmd "$T/o1.bam" "$ref" 2>"$T/calmd.txt" >/dev/null
! grep -q "different" "$T/calmd.txt" || { head -3 "$T/calmd.txt" >&2; fail "calmd finds other NM/MD"; }
PicardCommandLine ValidateSamFile I="$T/o1.bam" R="$ref" MODE=VERBOSE IGNORE_WARNINGS=true >"$T/v.txt" 2>&1 || true
grep -q "No errors found" "$T/v.txt" || { grep ERROR "$T/v.txt" | head -3 >&2; fail "picard finds errors"; }

run_driver "$DRIVER" -r "$ref" -i "$T/in.bam" -t 4 --shard_param 20000 --algo Realigner -k "$T/k.vcf.gz" "$T/o4.bam"
expect_rc 0
cmp -s <(samtools view "$T/o1.bam") <(samtools view "$T/o4.bam") || fail "-t 1 and -t 4 outputs differ"
