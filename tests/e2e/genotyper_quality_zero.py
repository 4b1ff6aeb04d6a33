# Fixture of the Genotyper quality-0 test: a random 600-base reference and
# two samples of 2x100 pairs tiled over it. Sample R only ever shows the
# reference, but a third of its bases have quality 0 and a quarter of its
# pairs mapping quality 0; sample V is heterozygous for one SNP, at
# position 301, with clean qualities. Writes ref.fa, r.sam and v.sam.
import random
import sys

out = sys.argv[1]
rng = random.Random(11)
L = 600
ref = ''.join(rng.choice('ACGT') for _ in range(L))
with open(out + '/ref.fa', 'w') as f:
    f.write('>c1\n%s\n' % ref)
snp = 300
alt = {'A': 'C', 'C': 'G', 'G': 'T', 'T': 'A'}[ref[snp]]



def sam(name, haps, q0, mq0):
    lines = ['@HD\tVN:1.6\tSO:unsorted', '@SQ\tSN:c1\tLN:%d' % L,
             '@RG\tID:%s\tSM:%s\tLB:l%s\tPL:ILLUMINA' % (name, name, name)]
    k = 0
    for h in haps:
        for rep in range(3):
            for st in range(0, L - 200, 3):
                ins = rng.randint(200, L - st) if L - st > 200 else 200
                ins = min(ins, 300)
                a, b = st, st + ins - 100
                k += 1
                mq = 0 if rng.random() < mq0 else 60
                for flag, pos, mpos, tlen in ((99, a, b, ins), (147, b, a, -ins)):
                    seq = h[pos:pos + 100]
                    qual = ''.join('!' if rng.random() < q0 else 'I' for _ in seq)
                    lines.append('%s%d\t%d\tc1\t%d\t%d\t100M\t=\t%d\t%d\t%s\t%s\tRG:Z:%s' %
                                 (name, k, flag, pos + 1, mq, mpos + 1, tlen, seq, qual, name))
    with open('%s/%s.sam' % (out, name.lower()), 'w') as f:
        f.write('\n'.join(lines) + '\n')


sam('R', [ref, ref], 0.33, 0.25)
sam('V', [ref, ref[:snp] + alt + ref[snp + 1:]], 0.0, 0.0)
print(snp + 1, ref[snp], alt)
