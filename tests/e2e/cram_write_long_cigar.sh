# CRAM output of reads whose CIGAR has more than 65535 operations: BAM keeps
# them in a CG field behind a stand-in "<length>S<span>N"; CRAM stores the
# real operations and no CG field. samtools then decodes our CRAM as it
# decodes its own (CIGAR, MD and NM from the real operations), and htsjdk,
# which knows nothing of the stand-in, reads the real CIGAR.
source "$E2E_LIB"
source "$(dirname "$0")/cram_lib.bash"
set -e
need_tools samtools PicardCommandLine

/usr/bin/python3 - "$T" <<'EOF'
import random, sys
t = sys.argv[1]
random.seed(5)
ref = ''.join(random.choice('ACGT') for _ in range(160000))
with open(t + '/ref.fa', 'w') as f:
    f.write('>z\n' + '\n'.join(ref[i:i + 60] for i in range(0, len(ref), 60)) + '\n')
n = 35000  # 70000 operations in each long CIGAR
dels = ''.join(ref[100 + 2 * i] for i in range(n))  # 1M1D...: every other base
ins = ''.join(ref[100 + i] + 'T' for i in range(n))    # 1M1I...: an extra T after each
recs = [
    ('short', 50, '100M', ref[49:149]),
    ('dels', 101, '1M1D' * (n - 1) + '1M', dels),
    ('ins', 101, '1M1I' * n, ins),
    ('nobases', 201, '1M1D' * (n - 1) + '1M', '*'),
]
with open(t + '/in.sam', 'w') as f:
    f.write('@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:z\tLN:%d\n@RG\tID:a\tSM:S\tPL:ILLUMINA\n' % len(ref))
    for name, pos, cigar, seq in sorted(recs, key=lambda r: r[1]):
        f.write('\t'.join([name, '0', 'z', str(pos), '60', cigar, '*', '0', '0', seq, '*', 'RG:Z:a']) + '\n')
EOF
samtools faidx "$T/ref.fa"
samtools view -b -o "$T/in.bam" "$T/in.sam" && samtools index "$T/in.bam"
samtools view -u "$T/in.bam" | samtools view -C -T "$T/ref.fa" -o "$T/theirs.cram" -
samtools view -T "$T/ref.fa" "$T/theirs.cram" > "$T/theirs.sam"
grep -q 'CG:B' "$T/theirs.sam" && fail "samtools' CRAM keeps a CG field"

for opts in version=3.0 version=2.1; do
  rm -f "$T/o.cram"*
  run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/in.bam" -t 2 --algo ReadWriter --cram_options $opts "$T/o.cram"
  expect_rc 0
  samtools view -T "$T/ref.fa" "$T/o.cram" > "$T/ours.sam" 2>"$T/samtools.log" || fail "$opts: samtools cannot read"
  [ -s "$T/samtools.log" ] && { cat "$T/samtools.log" >&2; fail "$opts: samtools complains"; }
  same_records "$T/ours.sam" "$T/theirs.sam"
  PicardCommandLine ViewSam I="$T/o.cram" R="$T/ref.fa" VALIDATION_STRINGENCY=SILENT 2>"$T/picard.log" \
    | awk -F'\t' 'NF >= 11' > "$T/picard.sam" || { cat "$T/picard.log" >&2; fail "$opts: htsjdk cannot read"; }
  grep -q 'CG:B' "$T/picard.sam" && fail "$opts: htsjdk finds a CG field"
  cut -f1,6 "$T/picard.sam" | cmp -s - <(cut -f1,6 "$T/theirs.sam") || fail "$opts: htsjdk reads other CIGARs"
done
echo ok
