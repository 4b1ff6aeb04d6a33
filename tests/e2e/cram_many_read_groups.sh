# ReadWriter writes CRAM from an input whose header declares very many read
# groups (a cell, lane or barcode each): a record's read group is found by
# name, not by walking every @RG line for every record. 100000 read groups
# and 400000 reads took minutes this way; the run takes seconds.
source "$E2E_LIB"
set -e
source "$(dirname "$0")/cram_lib.bash"
T=$T /usr/bin/python3 - <<'PY'
import os, random
L, G, R = 2000, 100000, 400000
t, rnd = os.environ['T'], random.Random(5)
ref = ''.join(rnd.choice('ACGT') for _ in range(L))
with open(t + '/ref.fa', 'w') as f:
    f.write('>c1\n%s\n' % ref)
ids = ['lane%s.%06d' % ('x' * 40, i) for i in range(G)]
with open(t + '/in.sam', 'w') as f:
    f.write('@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:%d\n' % L)
    f.write(''.join('@RG\tID:%s\tSM:s\n' % i for i in ids))
    for k in range(R):
        p = k * (L - 30) // R
        # mostly the last groups of the header; now and then the first one
        g = ids[0] if k % 1000 == 0 else ids[G - 1 - k % 3]
        f.write('r%d\t0\tc1\t%d\t60\t30M\t*\t0\t0\t%s\t*\tRG:Z:%s\n' % (k, p + 1, ref[p:p + 30], g))
PY
large_header_cram 2 "100000 read groups"
expect_eq "$(samtools view -H "$T/out.cram" | grep -c '^@RG')" 100000 "@RG lines"
# Each record keeps its own read group.
rg_lines() { awk -F'\t' '{ for (i = 12; i <= NF; i++) if ($i ~ /^RG:Z:/) print $1, $4, $10, $i }'; }
samtools view -T "$T/ref.fa" "$T/out.cram" | rg_lines > "$T/ours.txt"
samtools view "$T/in.bam" | rg_lines > "$T/theirs.txt"
expect_eq "$(wc -l < "$T/ours.txt")" 400000 "records with a read group"
cmp -s "$T/ours.txt" "$T/theirs.txt" || fail "records or read groups differ from the input's"
