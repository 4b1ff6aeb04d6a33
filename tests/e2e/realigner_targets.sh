# Realigner's targets on a pysam fixture, read from its "dbglevel" trace
# (8: each event made, 4: each target cleaned): known SNPs 9 bases apart
# make one target over both, 10 apart none; a known deletion ACT>A marks
# its three bases with the end after them; a known insertion stops one base
# later; two insertion alleles mark no insertion; a deletion in the adaptor
# overhang of a short fragment, and deletions in duplicate, secondary and
# MAPQ 0 reads, add nothing; with --interval_list no event starts outside
# it. The reads are written unchanged.
source "$E2E_LIB"
set -e
ref=$EXAMPLES_DIR/ref.fa
/usr/bin/python3 "$(dirname "$0")/realigner_check.py" targets "$ref" "$T/t.bam" "$T/t.vcf"
bgzip "$T/t.vcf"
tabix -p vcf "$T/t.vcf.gz"

dbglevel=12 run_driver "$DRIVER" -r "$ref" -i "$T/t.bam" -t 2 --algo Realigner -k "$T/t.vcf.gz" "$T/o.bam"
expect_rc 0
grep -E '^(locus:|chrA:)' "$T/err" > "$T/trace"
cat > "$T/want" <<EOF
locus:chrA:10001-10001 indel:f point:t insertion:f farestPos:10052
locus:chrA:10010-10010 indel:f point:t insertion:f farestPos:10052
chrA:10001-10010
locus:chrA:20001-20001 indel:f point:t insertion:f farestPos:20052
locus:chrA:20011-20011 indel:f point:t insertion:f farestPos:20052
locus:chrA:30001-30001 indel:t point:f insertion:f farestPos:30003
locus:chrA:30002-30002 indel:t point:f insertion:f farestPos:30003
locus:chrA:30003-30003 indel:t point:f insertion:f farestPos:30003
chrA:30001-30003
locus:chrA:40001-40002 indel:t point:f insertion:t farestPos:40001
chrA:40001-40002
locus:chrA:50001-50001 indel:t point:f insertion:f farestPos:50001
chrA:50001
locus:chrA:73051-73051 indel:t point:f insertion:f farestPos:73103
locus:chrA:73052-73052 indel:t point:f insertion:f farestPos:73103
locus:chrA:73053-73053 indel:t point:f insertion:f farestPos:73103
chrA:73051-73053
EOF
diff "$T/want" "$T/trace" >&2 || fail "targets differ from the expected ones"
cmp -s <(samtools view "$T/t.bam" | sort) <(samtools view "$T/o.bam" | sort) || fail "reads changed"

printf 'chrA\t30001\t40001\n' > "$T/t.bed"
dbglevel=8 run_driver "$DRIVER" -r "$ref" -i "$T/t.bam" --algo Realigner -k "$T/t.vcf.gz" --interval_list "$T/t.bed" "$T/i.bam"
expect_rc 0
expect_eq "$(grep -oE '^locus:chrA:[0-9]+' "$T/err" | tr '\n' ' ')" "locus:chrA:30002 locus:chrA:30003 locus:chrA:40001 " \
  "events with --interval_list"

# A target of 20000 reads is left as it is; with one read fewer, the reads
# running through the deletion with mismatches are realigned.
for n in 19999 20000; do
  /usr/bin/python3 "$(dirname "$0")/realigner_check.py" crowd "$ref" "$T/c$n.bam" $n
  run_driver "$DRIVER" -r "$ref" -i "$T/c$n.bam" -t 2 --algo Realigner "$T/co$n.bam"
  expect_rc 0
  moved=$(/usr/bin/python3 "$(dirname "$0")/realigner_check.py" kept "$T/c$n.bam" "$T/co$n.bam") || fail "$moved"
  expect_eq "$moved" "$([ $n = 20000 ] && echo 0 || echo 14999)" "reads realigned at a target of $n reads"
done
