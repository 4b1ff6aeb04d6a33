# CRAMs that carry their own consensus reference (samtools' embed_ref=2)
# mark the reads written without MD or NM with the writer's flag tag cF: the
# reads come back as they went in, with no cF and no MD or NM made up, as
# samtools decodes them.
source "$E2E_LIB"
source "$(dirname "$0")/cram_lib.bash"
set -e
two_contig_ref 9 "$T/ref.fa"
/usr/bin/python3 - "$T" <<'EOF'
import random, sys
t = sys.argv[1]
random.seed(4)
seq, name = {}, None
for line in open(t + '/ref.fa'):
    line = line.strip()
    if line.startswith('>'): name = line[1:]; seq[name] = ''
    else: seq[name] += line
# tags by read: none, MD only, NM only, both (kept as stored)
tagsets = ['', '\tMD:Z:50', '\tNM:i:0', '\tMD:Z:50\tNM:i:0']
with open(t + '/in.sam', 'w') as f:
    f.write('@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:400\n@SQ\tSN:chr2\tLN:400\n@RG\tID:g\tSM:S\n')
    i = 0
    for c in ('chr1', 'chr2'):
        for p in range(0, 340, 17):
            b = list(seq[c][p:p + 50])
            if i % 4 == 0: b[7] = 'A' if b[7] != 'A' else 'C'
            f.write('r%d\t0\t%s\t%d\t60\t50M\t*\t0\t0\t%s\t%s\tRG:Z:g%s\n' %
                    (i, c, p + 1, ''.join(b), 'I' * 50, tagsets[i % 4] if i % 4 else ''))
            i += 1
    f.write('u0\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n')
EOF
samtools view -b -o "$T/in.bam" "$T/in.sam"
for v in 3.0 3.1; do
  samtools view -C -T "$T/ref.fa" --output-fmt-option embed_ref=2 --output-fmt-option version=$v \
    -o "$T/e.cram" "$T/in.bam" 2>/dev/null
  samtools index "$T/e.cram"
  run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/e.cram" -t 2 --algo ReadWriter "$T/out.bam"
  expect_rc 0
  samtools view "$T/out.bam" | sed 's/\tPG:Z:[^\t]*//' > "$T/ours.sam"
  samtools view -T "$T/ref.fa" "$T/e.cram" > "$T/theirs.sam"
  same_records "$T/ours.sam" "$T/theirs.sam"
  grep -v '^@' "$T/in.sam" > "$T/orig.sam"
  same_records "$T/ours.sam" "$T/orig.sam"
done
echo ok
