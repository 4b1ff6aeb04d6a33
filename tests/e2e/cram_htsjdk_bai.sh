# CRAMs that htsjdk writes and indexes (picard SortSam with CREATE_INDEX
# gives a .bai, no .crai) are read whole and by region: every read, the ones
# without coordinates included, as samtools decodes the file. Also a file
# whose every read lacks coordinates.
source "$E2E_LIB"
source "$(dirname "$0")/cram_lib.bash"
set -e
two_contig_ref 5 "$T/ref.fa"
samtools dict "$T/ref.fa" > "$T/ref.dict"
/usr/bin/python3 - "$T" <<'EOF'
import sys
t = sys.argv[1]
seq, name = {}, None
for line in open(t + '/ref.fa'):
    line = line.strip()
    if line.startswith('>'): name = line[1:]; seq[name] = ''
    else: seq[name] += line
head = '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:400\n@SQ\tSN:chr2\tLN:400\n@RG\tID:g\tSM:S\tLB:l\tPL:ILLUMINA\n'
unplaced = ['u%d\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n' % i for i in range(4)]
with open(t + '/mixed.sam', 'w') as f:
    f.write(head)
    i = 0
    for c in ('chr1', 'chr2'):
        for p in range(0, 340, 23):
            f.write('r%d\t%d\t%s\t%d\t60\t50M\t*\t0\t0\t%s\t%s\tRG:Z:g\n' % (i, 16 * (i % 2), c, p + 1, seq[c][p:p + 50], 'I' * 50))
            i += 1
    f.writelines(unplaced)
with open(t + '/unplaced.sam', 'w') as f:
    f.write(head)
    f.writelines(unplaced)
EOF

for f in mixed unplaced; do
  PicardCommandLine SortSam I="$T/$f.sam" O="$T/$f.cram" R="$T/ref.fa" SORT_ORDER=coordinate CREATE_INDEX=true \
    > "$T/picard.log" 2>&1 || { cat "$T/picard.log" >&2; fail "picard SortSam $f"; }
  [ -f "$T/$f.cram.bai" ] && [ ! -f "$T/$f.cram.crai" ] || fail "$f: picard left $(ls "$T")"
  run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/$f.cram" -t 2 --algo ReadWriter "$T/$f.bam"
  expect_rc 0
  samtools view "$T/$f.bam" | sed 's/\tPG:Z:[^\t]*//' > "$T/ours.sam"
  samtools view -T "$T/ref.fa" "$T/$f.cram" > "$T/theirs.sam"
  expect_eq "$(wc -l < "$T/theirs.sam")" "$(grep -vc '^@' "$T/$f.sam")" "$f: samtools' record count"
  same_records "$T/ours.sam" "$T/theirs.sam"
done

# Regions through htsjdk's .bai, against samtools on a .crai of a copy.
cp "$T/mixed.cram" "$T/copy.cram" && samtools index "$T/copy.cram"
for iv in chr1:1-60 chr1:200-210 chr2:330-400; do
  run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/mixed.cram" -t 2 --interval $iv --algo ReadWriter "$T/iv.bam"
  expect_rc 0
  samtools view "$T/iv.bam" | sed 's/\tPG:Z:[^\t]*//' > "$T/ours.sam"
  samtools view -T "$T/ref.fa" "$T/copy.cram" $iv > "$T/theirs.sam"
  [ -s "$T/theirs.sam" ] || fail "$iv: no reads"
  same_records "$T/ours.sam" "$T/theirs.sam"
done
echo ok
