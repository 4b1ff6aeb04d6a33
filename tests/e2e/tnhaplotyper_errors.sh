# TNhaplotyper's command-line, input and sample errors: status 1 with the
# exact message and no output left; a COSMIC file that cannot be opened ends
# the run in its "init" stage (status 255), its output removed.
source "$E2E_LIB"
set -e
REF=$EXAMPLES_DIR/ref.fa
BAM=$EXAMPLES_DIR/sample.bam
# Two more samples: the same reads under SM OTHER and SM THIRD.
for s in OTHER THIRD; do
  samtools addreplacerg -r "ID:$s" -r "SM:$s" -m overwrite_all -o "$T/$s.bam" "$BAM" 2>/dev/null
  samtools index "$T/$s.bam"
done
# A dbSNP file whose chrA is longer than the reference's.
printf '##fileformat=VCFv4.2\n##contig=<ID=chrA,length=999999>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrA\t100\trs1\tA\tG\t.\t.\t.\n' |
  bgzip >"$T/bad.vcf.gz"
tabix -p vcf "$T/bad.vcf.gz"
O=$T/o
mkdir -p "$O"
TN=(-r "$REF" -i "$BAM" -i "$T/OTHER.bam")
ALGO=(--algo TNhaplotyper --tumor_sample SAMPLE1 --normal_sample OTHER)

# row STATUS MESSAGE ARGS...: "TNhaplotyper" + MESSAGE, nothing left in $O.
row() {
  local rc=$1 msg=$2
  shift 2
  driver_row "$rc" "TNhaplotyper$msg" "$@"
}
row 1 ": unknown option " "${TN[@]}" "${ALGO[@]}" --bogus 1 "$O/o.vcf.gz"
expect_err "option ?: "
# Rows without a handler pass the scanner and are refused by name.
row 1 ": unknown option" "${TN[@]}" "${ALGO[@]}" --phasing 1 "$O/o.vcf.gz"
expect_err "phasing: "
row 1 ": unknown option" "${TN[@]}" "${ALGO[@]}" --output_original_names "$O/o.vcf.gz"
expect_err "output_original_names: "
row 1 ": invalid min_base_qual 256" "${TN[@]}" "${ALGO[@]}" --min_base_qual 256 "$O/o.vcf.gz"
row 1 ": invalid min_base_qual -1" "${TN[@]}" "${ALGO[@]}" --min_base_qual -1 "$O/o.vcf.gz"
row 1 ": invalid PCR indel model hostage" "${TN[@]}" "${ALGO[@]}" --pcr_indel_model hostage "$O/o.vcf.gz"
row 1 ": invalid fg_min_base_qual 300" "${TN[@]}" "${ALGO[@]}" --fg_min_base_qual 300 "$O/o.vcf.gz"
row 1 ": kmer size list 10,x" "${TN[@]}" "${ALGO[@]}" --kmer_sizes 10,x "$O/o.vcf.gz"
# An empty piece or a size below 1 would give the assembler no k-mers.
row 1 ": kmer size list 10,,25" "${TN[@]}" "${ALGO[@]}" --kmer_sizes +10,,25 "$O/o.vcf.gz"
row 1 ": kmer size list 0" "${TN[@]}" "${ALGO[@]}" --kmer_sizes 0 "$O/o.vcf.gz"
# The depth measure divides by the read length.
row 1 ": invalid resample_read_len 0" "${TN[@]}" "${ALGO[@]}" --resample_read_len 0 "$O/o.vcf.gz"
# Options take effect in name order: of two bad values the first name fails.
row 1 ": invalid min_base_qual 999" "${TN[@]}" "${ALGO[@]}" --pcr_indel_model x --min_base_qual 999 "$O/o.vcf.gz"
row 1 ": Contigs in vcf $T/bad.vcf.gz are not compatible with reference" "${TN[@]}" "${ALGO[@]}" \
  --dbsnp "$T/bad.vcf.gz" "$O/o.vcf.gz"
row 1 ": missing output file" "${TN[@]}" "${ALGO[@]}"
row 1 ": extra argument after output" "${TN[@]}" "${ALGO[@]}" "$O/o.vcf.gz" "$O/p.vcf.gz"
row 1 ": missing reference and bam input" --algo TNhaplotyper --tumor_sample SAMPLE1 "$O/o.vcf.gz"
row 1 ": missing reference" -i "$BAM" --algo TNhaplotyper --tumor_sample SAMPLE1 "$O/o.vcf.gz"
row 1 ": missing bam input" -r "$REF" --algo TNhaplotyper --tumor_sample SAMPLE1 "$O/o.vcf.gz"
row 1 ": tumor sample SM tag is not present in the bam file" "${TN[@]}" --algo TNhaplotyper \
  --normal_sample OTHER "$O/o.vcf.gz"
row 1 ": normal sample SM tag is not present in the bam file" "${TN[@]}" --algo TNhaplotyper \
  --tumor_sample SAMPLE1 --normal_sample NOPE "$O/o.vcf.gz"
row 1 ": normal sample SM tag is not present in the bam file, tumour and normal samples have the same name SAMPLE1: give two samples" \
  "${TN[@]}" --algo TNhaplotyper --tumor_sample SAMPLE1 --normal_sample SAMPLE1 "$O/o.vcf.gz"
row 1 ": the input bam file has SM tags that are not being used" "${TN[@]}" -i "$T/THIRD.bam" "${ALGO[@]}" \
  "$O/o.vcf.gz"
row 1 ": the input bam file has SM tags that are not being used" "${TN[@]}" --algo TNhaplotyper \
  --tumor_sample SAMPLE1 "$O/o.vcf.gz"
row 1 ": multiple tumor sample id" "${TN[@]}" --algo TNhaplotyper --detect_pon "$O/o.vcf.gz"

# A full disk: the file named, what failed and why.
driver_row 255 "TNhaplotyper: failed to close output file /dev/full: write failed: No space left on device" \
  "${TN[@]}" --interval chrA:1-20000 "${ALGO[@]}" /dev/full

# A COSMIC file that is not there: the readers open in "init".
driver_row 255 "$T/none.vcf.gz" "${TN[@]}" "${ALGO[@]}" --cosmic "$T/none.vcf.gz" "$O/o.vcf.gz"

# Every --cosmic and --pon file counts, not only the last one.
bcftools view -Oz -o "$T/c1.vcf.gz" "$T/bad.vcf.gz" 2>/dev/null
tabix -p vcf "$T/c1.vcf.gz"
driver_row 255 "$T/none2.vcf.gz" "${TN[@]}" "${ALGO[@]}" --cosmic "$T/none2.vcf.gz" --cosmic "$T/c1.vcf.gz" \
  "$O/o.vcf.gz"
driver_row 255 "$T/none3.vcf.gz" "${TN[@]}" "${ALGO[@]}" --pon "$T/none3.vcf.gz" --pon "$T/c1.vcf.gz" "$O/o.vcf.gz"

# A good run: a panel-of-normals run names its column after the sample.
driver_row 0 "" -r "$REF" -i "$BAM" --algo TNhaplotyper --detect_pon "$O/pon.vcf.gz"
expect_eq "$(bcftools view -h "$O/pon.vcf.gz" | tail -1 | cut -f10-)" "SAMPLE1" "detect_pon column"

# An output named like a COSMIC file's index is refused, the index kept.
driver_row 1 "" "${TN[@]}" "${ALGO[@]}" --cosmic "$T/c1.vcf.gz" "$T/c1.vcf.gz.tbi"
expect_err "TNhaplotyper --cosmic input index"
tabix -l "$T/c1.vcf.gz" >/dev/null || fail "the COSMIC index was harmed"

# A reference whose chrB was cut short behind its index: the window that
# cannot be read ends the run, naming the contig, rather than losing its
# calls in silence.
head -c $(( $(stat -c %s "$REF") - 40000 )) "$REF" >"$T/short.fa"
cp "$REF.fai" "$T/short.fa.fai"
driver_row 255 "TNhaplotyper: failed to fetch the reference of chrB" -r "$T/short.fa" -i "$BAM" --algo TNhaplotyper \
  --tumor_sample SAMPLE1 "$O/o.vcf.gz"
