# CRAM output of unusual valid records: samtools reads back every record as
# the BAM holds it, and our reader gives what samtools gives for a CRAM that
# samtools wrote.
# - Reads over a reference N run: decoders count an N against an N as a
#   mismatch, so MD and NM are dropped only when they say so; tags in any
#   other form (here "MD:Z:110 NM:i:10") are kept as given.
# - A container of unmapped reads all stored without bases: the reads keep
#   their qualities' series, which samtools needs to decode them.
# - Reads aligned past the contig's end (not valid, but seen from aligners
#   and read by samtools): the slice ends at the contig's end, so that an
#   embedded reference covers it.
source "$E2E_LIB"
source "$(dirname "$0")/cram_lib.bash"
set -e
need_tools samtools

/usr/bin/python3 - "$T" <<'EOF'
import random, sys
t = sys.argv[1]
random.seed(3)
ref = [random.choice('ACGT') for _ in range(1200)]
ref[400:500] = 'N' * 100
ref[600:604] = 'nnnn'  # soft-masked Ns
ref = ''.join(ref)
with open(t + '/ref.fa', 'w') as f:
    f.write('>c1\n' + '\n'.join(ref[i:i + 60] for i in range(0, len(ref), 60)) + '\n>c2\n' + 'ACGT' * 50 + '\n')
head = '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1200\n@SQ\tSN:c2\tLN:200\n@RG\tID:g1\tSM:s1\n'
def rec(name, pos, cigar, seq, tags=''):
    return '\t'.join([name, '0', 'c1', str(pos), '60', cigar, '*', '0', '0', seq, '*' if seq == '*' else 'I' * len(seq), 'RG:Z:g1']) + tags + '\n'
up = lambda s: s.upper()
reads = [
    rec('before', 371, '50M', ref[370:420]),                                       # runs into the Ns
    rec('overN', 381, '50M10I60M', ref[380:430] + 'ACGTACGTAC' + ref[430:490]),  # N over N
    rec('inN', 421, '30M', 'ACGT' * 7 + 'AC'),                                     # bases over N
    rec('masked', 591, '20M', up(ref[590:610])),                                   # N over n
    rec('mixed', 596, '10M', 'N' + up(ref[596:605])),
]
with open(t + '/plain.sam', 'w') as f:
    f.write(head + ''.join(reads))
# The same reads, each also with MD and NM that count an N over an N as a
# match (an aligner's own convention).
with open(t + '/other.sam', 'w') as f:
    f.write(head + rec('overN', 381, '50M10I60M', ref[380:430] + 'ACGTACGTAC' + ref[430:490], '\tMD:Z:110\tNM:i:10')
            + rec('masked', 591, '20M', up(ref[590:610]), '\tMD:Z:20\tNM:i:0'))
# Unmapped reads without bases only, and mixed with one that has bases.
unm = lambda n, s: '\t'.join([n, '4', '*', '0', '0', '*', '*', '0', '0', s, '*' if s == '*' else 'I' * len(s), 'RG:Z:g1']) + '\n'
with open(t + '/nobases.sam', 'w') as f:
    f.write(head + rec('m1', 11, '20M', '*') + unm('u1', '*') + unm('u2', '*'))
with open(t + '/somebases.sam', 'w') as f:
    f.write(head + unm('u1', '*') + unm('u2', 'ACGTN'))
with open(t + '/offend.sam', 'w') as f:
    f.write(head + rec('past', 1181, '50M', ref[1180:] + 'ACGT' * 7 + 'AC') + rec('del', 1191, '5M2D25M', ref[1190:1195] + 'ACGT' * 6 + 'A')
            + rec('ins', 1200, '1M9I5M', ref[1199] + 'ACGTACGTACGTAC'))
EOF
samtools faidx "$T/ref.fa"

# records BAM: the records as decoders give them, MD and NM as calmd makes
# them when the BAM has none (in "other" every read has its own, and those
# past the end get calmd's); unmapped reads keep no CIGAR in CRAM.
records() {
  case $1 in
    */other.bam | */offend.bam) samtools view "$1" ;;
    *) samtools calmd "$1" "$T/ref.fa" 2>/dev/null | grep -v '^@' ;;
  esac | awk -F'\t' -v OFS='\t' 'int($2 / 4) % 2 == 1 { $6 = "*" } { print }'
}

samtools calmd -b "$T/offend.sam" "$T/ref.fa" > "$T/offend.u.bam" 2>/dev/null
samtools view -h -o "$T/offend.sam" "$T/offend.u.bam"
for name in plain other nobases somebases offend; do
  samtools sort -o "$T/$name.bam" "$T/$name.sam" 2>/dev/null
  samtools index "$T/$name.bam"
  records "$T/$name.bam" > "$T/theirs.sam"
  for opts in "" version=3.0 reads_per_slice=1 embed_ref=1; do
    rm -f "$T/o.cram"*
    run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/$name.bam" -t 2 --algo ReadWriter ${opts:+--cram_options $opts} "$T/o.cram"
    expect_rc 0
    samtools view -T "$T/ref.fa" "$T/o.cram" > "$T/ours.sam" 2>/dev/null || fail "samtools cannot read $name ($opts)"
    same_records "$T/ours.sam" "$T/theirs.sam"
  done
  # samtools writes, we read: the same records as samtools reads.
  samtools view -C -T "$T/ref.fa" -o "$T/s.cram" "$T/$name.bam" && samtools index "$T/s.cram"
  samtools view -T "$T/ref.fa" "$T/s.cram" > "$T/theirs.sam" 2>/dev/null
  run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/s.cram" --algo ReadWriter "$T/back.bam"
  expect_rc 0
  samtools view "$T/back.bam" > "$T/ours.sam"
  same_records "$T/ours.sam" "$T/theirs.sam"
done
echo ok
