# ReadWriter writes CRAM over a reference of many small contigs (draft
# assemblies have hundreds of thousands of scaffolds): every contig is a shard
# with a part of its own, so opening a part must not cost a pass over the
# whole header. 20000 contigs took minutes this way; BAM output takes seconds.
source "$E2E_LIB"
set -e
source "$(dirname "$0")/cram_lib.bash"
/usr/bin/python3 - "$T" <<'PY'
import random, sys
t = sys.argv[1]
rnd = random.Random(7)
n = 20000
seqs = [''.join(rnd.choice('ACGT') for _ in range(120)) for _ in range(n)]
with open(t + '/ref.fa', 'w') as f:
    for i, s in enumerate(seqs):
        f.write('>s%d\n%s\n' % (i, s))
with open(t + '/in.sam', 'w') as f:
    f.write('@HD\tVN:1.6\tSO:coordinate\n')
    for i in range(n):
        f.write('@SQ\tSN:s%d\tLN:120\n' % i)
    f.write('@RG\tID:rg1\tSM:S1\tLB:l1\tPL:ILLUMINA\n')
    for i in range(0, n, 7):
        f.write('r%d\t0\ts%d\t11\t60\t50M\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n' % (i, i, seqs[i][10:60], 'I' * 50))
PY
large_header_cram 4 "20000 contigs"
expect_eq "$(samtools view -H "$T/out.cram" | grep -c '^@SQ')" 20000 "@SQ lines"
samtools view -T "$T/ref.fa" "$T/out.cram" | cut -f 1-11 > "$T/ours.txt"
samtools view "$T/in.bam" | cut -f 1-11 > "$T/theirs.txt"
cmp -s "$T/ours.txt" "$T/theirs.txt" || fail "records differ from the input's"
