# An index made before more was appended to its file: the example's reads of
# chrA:1-60000 indexed, then the rest of chrA and all of chrB appended, the
# old .bai kept (samtools quickcheck passes; samtools' regions leave the
# appended reads out). The file is refused as it is opened, whatever the
# intervals: those of the appended reads and one before them alike, so no
# run reads part of the file with status 0. The same for a .vcf.gz whose
# .tbi was made before more records were appended.
source "$E2E_LIB"
set -e
need_tools samtools bcftools bgzip tabix
I=$T/in
O=$T/outputs
mkdir -p "$I" "$O"
REF=$EXAMPLES_DIR/ref.fa
BAM=$EXAMPLES_DIR/sample.bam

# first.bam: the reads starting in chrA:1-60000; rest.bam: all the others.
samtools view -h "$BAM" | awk '/^@/ || ($3 == "chrA" && $4 <= 60000)' | samtools view -b -o "$I/first.bam" -
samtools view -h "$BAM" | awk '/^@/ || !($3 == "chrA" && $4 <= 60000)' | samtools view -b -o "$I/rest.bam" -
samtools index "$I/first.bam"
# s.bam: first.bam without its end-of-file block, then the blocks of rest.bam
# after its header (htslib ends the header with a block of its own).
/usr/bin/python3 - "$I/first.bam" "$I/rest.bam" "$I/s.bam" <<'PY'
import struct, sys, zlib
first, rest = (open(p, "rb").read() for p in sys.argv[1:3])

def header_length(t):
    """The header's length in the decompressed text t, None while cut short."""
    if len(t) < 8:
        return None
    end = 8 + struct.unpack_from("<i", t, 4)[0]
    if len(t) < end + 4:
        return None
    n_ref, end = struct.unpack_from("<i", t, end)[0], end + 4
    for _ in range(n_ref):
        if len(t) < end + 4:
            return None
        end += 8 + struct.unpack_from("<i", t, end)[0]
    return end

at, text = 0, b""
while header_length(text) is None or len(text) < header_length(text):
    size = struct.unpack_from("<H", rest, at + 16)[0] + 1
    text += zlib.decompress(rest[at + 18:at + size - 8], -15)
    at += size
assert len(text) == header_length(text), "the header shares a block with reads"
open(sys.argv[3], "wb").write(first[:-28] + rest[at:])
PY
cp "$I/first.bam.bai" "$I/s.bam.bai"
samtools quickcheck "$I/s.bam" || fail "samtools does not take the appended file"
expect_eq "$(samtools view -c "$I/s.bam")" "$(samtools view -c "$BAM")" "reads of the appended file"
[ "$(samtools view -c -X "$I/s.bam" "$I/s.bam.bai" chrB)" -eq 0 ] || fail "the old index knows of chrB's reads"

STALE="in file $I/s.bam lies past the reads of refID 0 in its index: the index does not describe the file"
for interval in "" "--interval chrB:1-80000" "--interval chrA:70000-80000" "--interval chrA:1-1000"; do
  for t in 1 4; do
    # shellcheck disable=SC2086
    driver_row 1 "$STALE" -r "$REF" -i "$I/s.bam" -t $t $interval --algo ReadWriter "$O/o.bam" \
      --algo QualDistribution "$O/q.txt"
  done
done
# Indexed again, the same file reads whole.
samtools index "$I/s.bam"
run_driver "$DRIVER" -r "$REF" -i "$I/s.bam" --interval chrB:1-80000 --algo ReadWriter "$O/o.bam"
expect_rc 0
expect_eq "$(samtools view -c "$O/o.bam")" "$(samtools view -c "$BAM" chrB)" "chrB's reads after indexing again"

# The VCF: the known sites of chrA:1-60000 indexed, the others appended as
# BGZF blocks of their own.
KNOWN=$EXAMPLES_DIR/known_sites.vcf.gz
bcftools view -Oz -o "$I/v.vcf.gz" "$KNOWN" chrA:1-60000
tabix -p vcf "$I/v.vcf.gz"
bcftools view -H -t ^chrA:1-60000 "$KNOWN" | bgzip >"$I/rest.vcf.gz"
cat "$I/rest.vcf.gz" >>"$I/v.vcf.gz"
expect_eq "$(bcftools view -H "$I/v.vcf.gz" | wc -l)" "$(bcftools view -H "$KNOWN" | wc -l)" "records of the appended VCF"
VSTALE="Corrupted index for $I/v.vcf.gz, records of chrA lie past their end in the index"
for interval in "" "--interval chrB:1-80000" "--interval chrA:1-1000"; do
  # shellcheck disable=SC2086
  driver_row 1 "$VSTALE" -r "$REF" -t 2 $interval --algo VariantEvaluator --eval "$I/v.vcf.gz" "$O/r.txt"
  # Haplotyper opens its dbSNP in the "init" stage, before any read.
  # shellcheck disable=SC2086
  driver_row 255 "$VSTALE" -r "$REF" -i "$BAM" -t 2 $interval --algo Haplotyper -d "$I/v.vcf.gz" "$O/c.vcf.gz"
done
