# Reads at a contig's end are never realigned past it: the reference window
# of a target there runs on past the contig in zeros that match any base,
# and a read reading past the haplotype's end would slide its last bases
# onto them. Such a read keeps its alignment, picard finds no error, and
# the reads over the known deletion that stop short of the end still take
# it; threads and shard sizes change nothing.
source "$E2E_LIB"
set -e
ref=$EXAMPLES_DIR/ref.fa
/usr/bin/python3 "$(dirname "$0")/realigner_check.py" contig_end "$ref" "$T/in.bam" "$T/k.vcf"
length=$(awk '$1 == "chrA" {print $2}' "$ref.fai")

run_driver "$DRIVER" -r "$ref" -i "$T/in.bam" -t 1 --algo Realigner -k "$T/k.vcf.gz" "$T/o1.bam"
expect_rc 0
# Every read ends within the contig (samtools computes the end).
past=$(samtools view -e "endpos > $length" "$T/o1.bam" | cut -f1,4,6)
[ -z "$past" ] || fail "reads past the end of chrA ($length): $past"
PicardCommandLine ValidateSamFile I="$T/o1.bam" R="$ref" MODE=SUMMARY IGNORE_WARNINGS=true >"$T/v.txt" 2>&1 || true
grep -q "No errors found" "$T/v.txt" || { cat "$T/v.txt" >&2; fail "picard finds errors"; }
# The reads running to the end keep their place and CIGAR.
cmp -s <(samtools view "$T/in.bam" | awk '$1 ~ /^end/' | cut -f1-6) \
  <(samtools view "$T/o1.bam" | awk '$1 ~ /^end/' | cut -f1-6) || fail "reads at the contig end changed"
# Those stopping short take the deletion.
expect_eq "$(samtools view "$T/o1.bam" | awk '$1 ~ /^mid/ && $6 ~ /^[0-9]+M2D[0-9]+M$/' | wc -l)" 8 "mid reads with the deletion"

run_driver "$DRIVER" -r "$ref" -i "$T/in.bam" -t 4 --shard_param 30000/1000 --algo Realigner -k "$T/k.vcf.gz" "$T/o4.bam"
expect_rc 0
cmp -s <(samtools view "$T/o1.bam") <(samtools view "$T/o4.bam") || fail "-t 1 and -t 4 outputs differ"
