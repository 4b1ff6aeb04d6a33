# Helpers of the CRAM end-to-end tests.

# same_records A.sam B.sam: columns 1-11 equal line by line, aux fields equal
# as sets (decoders move MD, NM and RG last; PG is dropped by rewriting).
same_records() {
  /usr/bin/python3 - "$1" "$2" <<'EOF' || fail "records differ: $1 $2"
import sys
from itertools import zip_longest
def key(line):
    f = line.rstrip('\n').split('\t')
    return (f[:11], sorted(x for x in f[11:] if not x.startswith('PG:')))
# Two equal lines hold equal records: only lines that differ are split.
bad, counts = [], [0, 0]
with open(sys.argv[1]) as fa, open(sys.argv[2]) as fb:
    for i, (x, y) in enumerate(zip_longest(fa, fb)):
        counts[0] += x is not None
        counts[1] += y is not None
        if x is not None and y is not None and x != y and key(x) != key(y):
            bad.append((i, key(x), key(y)))
for i, x, y in bad[:3]:
    print("record", i, "\n ", str(x)[:300], "\n ", str(y)[:300], file=sys.stderr)
if counts[0] != counts[1]:
    print("counts", counts[0], counts[1], file=sys.stderr)
sys.exit(1 if bad or counts[0] != counts[1] else 0)
EOF
}

# crai_text FILE.crai: the index lines, whatever the compression.
crai_text() { gzip -dc "$1"; }

# two_contig_ref SEED FASTA: random bases on chr1 and chr2 of 400 each, in
# lines of 60, indexed.
two_contig_ref() {
  awk -v seed="$1" 'BEGIN { srand(seed); split("A C G T", b, " ");
    for (c = 1; c <= 2; c++) { print ">chr" c; s = "";
      for (i = 1; i <= 400; i++) { s = s b[int(rand() * 4) + 1]; if (i % 60 == 0) { print s; s = "" } }
      if (s != "") print s } }' > "$2"
  samtools faidx "$2"
}

# large_header_cram THREADS WHAT: $T/in.sam (over $T/ref.fa) to $T/in.bam,
# then ReadWriter writes it as $T/out.cram; a run taking more than 60 s of
# processor time (a cost per record or per part that grows with the header)
# fails as WHAT.
large_header_cram() {
  samtools faidx "$T/ref.fa"
  samtools view -b -o "$T/in.bam" "$T/in.sam" && samtools index "$T/in.bam"
  run_capped 60 "CRAM output of $2" "$DRIVER" -r "$T/ref.fa" -i "$T/in.bam" -t "$1" --algo ReadWriter "$T/out.cram"
  expect_rc 0
  samtools quickcheck "$T/out.cram" || fail "quickcheck"
}
