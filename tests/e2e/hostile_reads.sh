# Damaged reference, read-header and read inputs fed to the algos that read
# them closely: each row runs the driver (under a timeout) and expects its
# exit status and message, and after a failure no output is left behind.
source "$E2E_LIB"
set -e
I=$T/in
O=$T/outputs
mkdir -p "$I"
REF=$EXAMPLES_DIR/ref.fa
HD='@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:120000\n@SQ\tSN:chrB\tLN:80000\n@RG\tID:g\tSM:s\tLB:l\n'

# bam NAME SAM-RECORDS: a BAM of the records under the example header, indexed.
bam() {
  printf "$HD$2" | samtools view --no-PG -b -o "$I/$1.bam" -
  samtools index "$I/$1.bam"
}

# dupcontig NAME SOURCE: SOURCE with its last reference (chrB) listed twice
# in the binary header (htslib refuses such a header text, so the binary part
# is edited directly), indexed by samtools.
dupcontig() {
  /usr/bin/python3 - "$I/$2.bam" "$I/$1.raw" <<'EOF'
import gzip, struct, sys
raw = gzip.decompress(open(sys.argv[1], "rb").read())
at = 8 + struct.unpack_from("<i", raw, 4)[0]
n = struct.unpack_from("<i", raw, at)[0]
p = at + 4
for _ in range(n):
    p += 8 + struct.unpack_from("<i", raw, p)[0]
last = raw[p - 13:p]  # l_name 5, "chrB\0", l_ref
out = raw[:at] + struct.pack("<i", n + 1) + raw[at + 4:p] + last + raw[p:]
open(sys.argv[2], "wb").write(out)
EOF
  bgzip -c "$I/$1.raw" >"$I/$1.bam"
  samtools index "$I/$1.bam"
}

# The example's reads over chrA:2000-2600 with single edits (awk on the SAM
# text): a read stored without bases ("*") that keeps its CIGAR, and a read
# of a short fragment whose insert ends inside a deletion.
samtools view -h "$EXAMPLES_DIR/sample.bam" chrA:2000-2600 >"$T/region.sam"
edit() {  # NAME AWK-PROGRAM
  awk -F '\t' -v OFS='\t' "$2" "$T/region.sam" | samtools view --no-PG -b -o "$I/$1.bam" -
  samtools index "$I/$1.bam"
}
edit noseq '!/^@/ && ++n == 12 { $10 = "*"; $11 = "*" } { print }'
edit shortdel '!/^@/ && ++n == 8 { $6 = "1M1000D149M" } { print }'
# The normal sample of a somatic run: the same reads, another sample.
sed 's/SM:SAMPLE1/SM:NORMAL/; s/rg1/nrg1/g; s/rg2/nrg2/g' "$T/region.sam" | samtools view --no-PG -b -o "$I/normal.bam" -
samtools index "$I/normal.bam"

bam twoc 'r1\t0\tchrA\t100\t30\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\nr2\t0\tchrB\t100\t30\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n'
dupcontig dupb twoc

# row STATUS 'MESSAGE' ARGS...: one run of the driver on fresh outputs.
row() { driver_row "$@"; }

# A header that names chrB twice: one of its two ids was never fetched, and
# the run ended with status 0 and chrB's reads missing.
row 1 "Contig chrB occurred more than once in BAM file $I/dupb.bam" \
  -r "$REF" -i "$I/dupb.bam" --algo ReadWriter "$O/o.bam"
row 0 "" -r "$REF" -i "$I/twoc.bam" --algo ReadWriter "$O/o.bam"
expect_eq "$(samtools view -c "$O/o.bam")" "$(samtools view -c "$I/twoc.bam")" "reads of the well-formed input"

# A read without bases, and a trailing deletion the insert cuts: the callers
# and QualCal read past the read's bases or their block arrays (reported by
# a sanitizer build). samtools reads both files, and every run completes
# with outputs bcftools reads.
for input in noseq shortdel; do
  samtools view -c "$I/$input.bam" >/dev/null || fail "samtools cannot read $input.bam"
  row 0 "" -r "$REF" -i "$I/$input.bam" --algo Genotyper "$O/g.vcf.gz" --algo QualCal "$O/q.table" \
    --algo Haplotyper "$O/h.vcf.gz"
  bcftools view -H "$O/g.vcf.gz" >/dev/null || fail "$input: bcftools cannot read the Genotyper output"
  row 0 "" -r "$REF" -i "$I/$input.bam" -i "$I/normal.bam" --algo TNsnv --tumor_sample SAMPLE1 \
    --normal_sample NORMAL "$O/t.vcf.gz"
  bcftools view -H "$O/t.vcf.gz" >/dev/null || fail "$input: bcftools cannot read the TNsnv output"
done

# TLEN -2147483648 has no 32-bit magnitude: the old code reported an
# insert of -2147483648 (and a sanitizer build stopped on the negation). The
# five pairs of 300 bases stay the FR histogram, as samtools counts them, and
# no size is negative.
pairs=
for i in 1 2 3 4 5; do pairs+="p$i\t99\tchrA\t$((100 + i))\t60\t4M\t=\t300\t300\tACGT\tIIII\tRG:Z:g\n"; done
for i in 1 2 3 4 5; do pairs+="p$i\t147\tchrA\t300\t60\t4M\t=\t$((100 + i))\t-300\tACGT\tIIII\tRG:Z:g\n"; done
bam tlen "${pairs}q1\t163\tchrA\t500\t60\t4M\t=\t600\t-2147483648\tACGT\tIIII\tRG:Z:g\n"
row 0 "" -r "$REF" -i "$I/tlen.bam" --algo InsertSizeMetricAlgo "$O/is.txt"
want=$(samtools view -c -f 0x80 -e 'tlen == -300' "$I/tlen.bam")
histogram=$(awk -F '\t' '/^insert_size/ { h = 1; next } h && NF { print $1 "\t" $2 }' "$O/is.txt")
expect_eq "$(head -1 <<<"$histogram")" "$(printf '300\t%s' "$want")" "FR histogram"
[ -z "$(grep -- '-2147483648' "$O/is.txt")" ] || fail "a negative insert size: $(cat "$O/is.txt")"
