# Genotyper indels over a reference whose anchor bases are ambiguity codes
# (R, Y, K, ... as some assemblies hold): REF writes such a base as N, and
# so must every ALT that carries it, or the record is no valid VCF (an ALT
# of Y, or YAT against REF N) and reads as no indel. bcftools is the judge.
source "$E2E_LIB"
set -e
REF=$EXAMPLES_DIR/ref.fa
BAM=$EXAMPLES_DIR/sample.bam

run_driver "$DRIVER" -r "$REF" -i "$BAM" -t 4 --algo Genotyper --var_type both "$T/plain.vcf.gz"
expect_rc 0
bcftools query -i 'TYPE="indel"' -f '%CHROM\t%POS\n' "$T/plain.vcf.gz" >"$T/anchors"
[ "$(wc -l <"$T/anchors")" -ge 10 ] || fail "too few indels to test: $(wc -l <"$T/anchors")"

# The reference with each indel's anchor base replaced, the codes in turn.
/usr/bin/python3 - "$REF" "$T/anchors" "$T/amb.fa" <<'EOF'
import sys
import pysam
ref, anchors, out = sys.argv[1:]
fa = pysam.FastaFile(ref)
seqs = {c: list(fa.fetch(c)) for c in fa.references}
codes = "RYKMSWBDHV"
for i, line in enumerate(open(anchors)):
    c, p = line.split()
    seqs[c][int(p) - 1] = codes[i % len(codes)]
with open(out, "w") as f:
    for c in fa.references:
        s = "".join(seqs[c])
        f.write(">%s\n%s\n" % (c, "\n".join(s[i:i + 60] for i in range(0, len(s), 60))))
pysam.faidx(out)
EOF

for t in "1" "8 --shard_param 7000/300"; do
  run_driver "$DRIVER" -r "$T/amb.fa" -i "$BAM" -t $t --algo Genotyper --var_type both "$T/amb.vcf.gz"
  expect_rc 0
  # Records at the changed anchors: REF and every ALT begin with N.
  bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\n' "$T/amb.vcf.gz" | awk -F'\t' 'NR == FNR { a[$1 ":" $2]; next }
    ($1 ":" $2) in a { n++; k = split($4, alt, ","); bad = substr($3, 1, 1) != "N"
      for (i = 1; i <= k; i++) if (substr(alt[i], 1, 1) != "N") bad = 1
      if (bad) { print "FAIL: " $0; f = 1 } }
    END { if (n < 5) { print "FAIL: only " n + 0 " records at changed anchors"; f = 1 } exit f }' "$T/anchors" - ||
    fail "-t $t: alleles at ambiguity codes"
  # bcftools finds REF as the reference has it, and no ALT outside A, C, G, T, N.
  bcftools norm -f "$T/amb.fa" -c e -o /dev/null "$T/amb.vcf.gz" 2>"$T/norm.err" || fail "-t $t: bcftools norm: $(head -2 "$T/norm.err")"
  ! grep -q NON_ACGTN "$T/norm.err" || fail "-t $t: $(grep NON_ACGTN "$T/norm.err" | head -2)"
  expect_eq "$(bcftools view -H -i 'TYPE!="snp" && TYPE!="indel"' "$T/amb.vcf.gz" | wc -l)" 0 "-t $t: records neither SNP nor indel"
done
