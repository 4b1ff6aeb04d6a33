# Helpers of the CRAM end-to-end tests.

# same_records A.sam B.sam: columns 1-11 equal line by line, aux fields equal
# as sets (decoders move MD, NM and RG last; PG is dropped by rewriting).
same_records() {
  /usr/bin/python3 - "$1" "$2" <<'EOF' || fail "records differ: $1 $2"
import sys
def load(p):
    out = []
    for line in open(p):
        f = line.rstrip('\n').split('\t')
        out.append((f[:11], sorted(x for x in f[11:] if not x.startswith('PG:'))))
    return out
a, b = load(sys.argv[1]), load(sys.argv[2])
bad = [i for i, (x, y) in enumerate(zip(a, b)) if x != y]
for i in bad[:3]:
    print("record", i, "\n ", str(a[i])[:300], "\n ", str(b[i])[:300], file=sys.stderr)
if len(a) != len(b):
    print("counts", len(a), len(b), file=sys.stderr)
sys.exit(1 if bad or len(a) != len(b) else 0)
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
