# CRAM output of records with a second RG field (not valid SAM, but seen from
# tools that append a tag without looking): the read group series stands for
# the first field, the second is stored as a tag like any other. samtools
# decodes every slice and reads back each record as the BAM holds it.
source "$E2E_LIB"
source "$(dirname "$0")/cram_lib.bash"
set -e
need_tools samtools
two_contig_ref 7 "$T/ref.fa"

/usr/bin/python3 - "$T" <<'EOF'
import sys
t = sys.argv[1]
ref = ''.join(l.strip() for l in open(t + '/ref.fa').read().split('>chr2')[0].splitlines()[1:])
head = '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:400\n@SQ\tSN:chr2\tLN:400\n@RG\tID:g1\tSM:s1\n@RG\tID:g2\tSM:s1\n'
def rec(name, pos, tags):
    return '\t'.join([name, '0', 'chr1', str(pos), '60', '30M', '*', '0', '0', ref[pos - 1:pos + 29], 'I' * 30] + tags) + '\n'
reads = [
    rec('one', 11, ['RG:Z:g1']),
    rec('two', 21, ['RG:Z:g1', 'RG:Z:g2', 'XB:Z:hi']),         # a second group
    rec('same', 31, ['RG:Z:g2', 'XA:i:5', 'RG:Z:g2']),         # the same group twice
    rec('md', 41, ['MD:Z:30', 'RG:Z:g1', 'NM:i:0', 'RG:Z:g2']),  # with MD and NM left out
]
with open(t + '/in.sam', 'w') as f:
    f.write(head + ''.join(reads))
EOF
samtools view -b -o "$T/in.bam" "$T/in.sam"
samtools index "$T/in.bam"
# The records as decoders give them: MD and NM as calmd makes them.
samtools calmd "$T/in.bam" "$T/ref.fa" 2>/dev/null | grep -v '^@' > "$T/theirs.sam"
for opts in "" reads_per_slice=1; do
  rm -f "$T/o.cram"*
  run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/in.bam" --algo ReadWriter ${opts:+--cram_options $opts} "$T/o.cram"
  expect_rc 0
  samtools view -T "$T/ref.fa" "$T/o.cram" > "$T/ours.sam" 2>"$T/err" || fail "samtools cannot read the CRAM ($opts)"
  same_records "$T/ours.sam" "$T/theirs.sam"
done
echo ok
