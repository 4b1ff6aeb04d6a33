# Haplotyper refusals: option errors before anything is written (status 1),
# a dbSNP file whose contigs do not fit the reference, a reference that
# cannot be read and two samples in gvcf mode (status 255), and a write that
# fails half-way: never status 0, never an output left looking complete.
# dataset: hard1
source "$E2E_LIB"
set -e
D=$DATASETS/hard1
REF=$D/ref.fa
RUN=(-r "$REF" -i "$D/sample.bam" --progress 0)

refuse() {
  local message=$1; shift
  run_driver "$DRIVER" "$@"
  expect_rc 1
  expect_err "$message"
  [ ! -e "$T/o.vcf.gz" ] || fail "output left after: $message"
}
refuse "Haplotyper: unknown option" "${RUN[@]}" --algo Haplotyper --bogus 1 "$T/o.vcf.gz"
refuse "Haplotyper: kmer size list 20x" "${RUN[@]}" --algo Haplotyper --kmer_sizes 20x "$T/o.vcf.gz"
# An empty list leaves the assembler nothing to build: refused, not a run
# that calls nothing.
refuse "Haplotyper: kmer size list " "${RUN[@]}" --interval chrA:1-2000 --algo Haplotyper --kmer_sizes "" \
  "$T/o.vcf.gz"
refuse "Haplotyper: invalid phmm_param format baseQualThresh=1x" "${RUN[@]}" --algo Haplotyper \
  --phmm_param baseQualThresh=1x "$T/o.vcf.gz"
refuse "Haplotyper: phasing is only support for diploid samples" "${RUN[@]}" --algo Haplotyper --emit_mode gvcf \
  --ploidy 3 --phasing 1 "$T/o.vcf.gz"
refuse "Haplotyper: invalid GQ bands 5,3" "${RUN[@]}" --algo Haplotyper --gq_bands 5,3 "$T/o.vcf.gz"
refuse "Haplotyper: invalid resample_read_len 0" "${RUN[@]}" --algo Haplotyper --resample_read_len 0 "$T/o.vcf.gz"
refuse "Haplotyper: missing bam input" -r "$REF" --progress 0 --algo Haplotyper "$T/o.vcf.gz"
refuse "Haplotyper: missing output file" "${RUN[@]}" --algo Haplotyper
run_driver "$DRIVER" -h --algo Haplotyper
expect_rc 0
expect_err "Usage for Haplotyper:"
expect_err "--emit_mode"
grep -q -- "--kmer_sizes" "$T/err" && fail "a hidden option is listed"

# A dbSNP file with another length for chrA.
bcftools view -h "$D/truth.vcf.gz" | sed 's/##contig=<ID=chrA,length=[0-9]*/##contig=<ID=chrA,length=5/' >"$T/db.vcf"
bcftools view -H "$D/truth.vcf.gz" | head -50 >>"$T/db.vcf"
bgzip -f "$T/db.vcf" && tabix -p vcf "$T/db.vcf.gz"
run_driver "$DRIVER" "${RUN[@]}" --algo Haplotyper -d "$T/db.vcf.gz" "$T/o.vcf.gz"
expect_rc 255
expect_err "Haplotyper: contigs in vcf $T/db.vcf.gz are not compatible with the reference"
[ ! -e "$T/o.vcf.gz" ] || fail "output left after a dbSNP error"

# Two samples in gvcf mode.
samtools view -H "$D/sample.bam" | sed 's/\(ID:rg2.*\)SM:SAMPLE1/\1SM:SAMPLE2/' >"$T/two.sam"
samtools view "$D/sample.bam" chrA:1000-3000 >>"$T/two.sam"
samtools view -b -o "$T/two.bam" "$T/two.sam" && samtools index "$T/two.bam"
run_driver "$DRIVER" -r "$REF" -i "$T/two.bam" --progress 0 --algo Haplotyper --emit_mode gvcf "$T/o.vcf.gz"
expect_rc 255
expect_err "Haplotyper: Only a single sample is allowed in GVCF emit mode"
[ ! -e "$T/o.vcf.gz" ] || fail "output left after the sample error"

# A reference that cannot be read (its index names the wrong offset for
# chrB): the run ends with the reader's message, never status 0 with the
# calls of chrB lost.
mkdir -p "$T/badref" && cp "$REF" "$T/badref/ref.fa"
awk 'BEGIN { OFS = "\t" } $1 == "chrB" { $3 += 1 } { print }' "$REF.fai" >"$T/badref/ref.fa.fai"
run_driver "$DRIVER" -r "$T/badref/ref.fa" -i "$D/sample.bam" --progress 0 -t 4 --algo Haplotyper "$T/o.vcf.gz"
expect_rc 255
expect_err "Malformed FASTA index entry"
expect_err "Haplotyper: failed to fetch the reference of chrB"
[ ! -e "$T/o.vcf.gz" ] || fail "output left after a failed reference fetch"

# A write that fails: files may not grow past 64 KB.
set +e
(trap '' XFSZ; ulimit -f 64; "$DRIVER" "${RUN[@]}" -t 4 --algo Haplotyper --emit_mode gvcf "$T/o.vcf.gz" >"$T/out" 2>"$T/err")
RC=$?
set -e
[ "$RC" -ne 0 ] || fail "a failed write ended with status 0"
[ ! -e "$T/o.vcf.gz" ] || fail "output left after a failed write"
# Memory that runs out: a clear message, status 255 and no output, never the
# bare "std::bad_alloc" (nor, when the assembler is where it runs out, a
# run that drops the region's calls and succeeds).
set +e
(ulimit -v 150000; "$DRIVER" -r "$EXAMPLES_DIR/ref.fa" -i "$EXAMPLES_DIR/sample.bam" -t 2 --algo Haplotyper \
  "$T/mem.vcf.gz" >"$T/out" 2>"$T/err")
RC=$?
set -e
expect_rc 255
expect_err "out of memory: a memory allocation failed"
[ ! -e "$T/mem.vcf.gz" ] || fail "output left after running out of memory"
echo "haplotyper errors: ok"
