# TNscope refusals on a tiny tumour/normal pair: option errors with their
# exact messages and status 1 before any read; --merge_only on a folder
# without the intermediates (status 1) and with a record on a contig the
# reference lacks (status 255, the folder and its files kept); help; no
# output, index or private folder left by a failed run.
source "$E2E_LIB"
source "$(dirname "$0")/tn_lib.bash"
set -e

tiny_pair

O=$T/o
TN=(-r "$F/ref.fa" -i "$F/tumor.bam" -i "$F/normal.bam" --algo TNscope)
S=(--tumor_sample TUMOR --normal_sample NORMAL)
driver_row 1 "TNscope: unknown option " "${TN[@]}" "${S[@]}" --bogus 1 "$O/out.vcf.gz"
expect_err "option ?: "
driver_row 1 "TNscope: unknown option " "${TN[@]}" "${S[@]}" --detect_pon "$O/out.vcf.gz"
driver_row 1 "TNscope: unknown option " "${TN[@]}" --tumor_sample
driver_row 1 "TNscope: missing output file" "${TN[@]}" "${S[@]}"
driver_row 1 "TNscope: tumor sample SM tag is not present in the bam file" "${TN[@]}" --normal_sample NORMAL \
  "$O/out.vcf.gz"
# A normal BAM under the tumour's SM: one sample, said as such.
tiny_bam "$F" normal2 TUMOR
driver_row 1 "TNscope: normal sample SM tag is not present in the bam file, tumour and normal samples have the same name TUMOR: give two samples" \
  -r "$F/ref.fa" -i "$F/tumor.bam" -i "$F/normal2.bam" --algo TNscope "${S[@]}" "$O/out.vcf.gz"
driver_row 255 "TNscope: failed to close output file /dev/full: write failed: No space left on device" "${TN[@]}" \
  "${S[@]}" /dev/full
for bad in 1k -2 "" 0x10; do
  driver_row 1 "TNscope: Invalid sv_mask_ext $bad" "${TN[@]}" "${S[@]}" --sv_mask_ext "$bad" "$O/out.vcf.gz"
done
driver_row 1 "TNscope: failed to open output file $O/no/such/out.vcf.gz" "${TN[@]}" "${S[@]}" \
  "$O/no/such/out.vcf.gz"
# The output named like an intermediate of the kept folder.
driver_row 1 "it is both the TNscope --tmp_dir file and the TNscope output" "${TN[@]}" "${S[@]}" \
  --tmp_dir "$O" "$O/novo_sv.vcf"

# --merge_only on an empty folder: the first intermediate is missing.
mkdir "$T/empty"
driver_row 1 "TNscope: missing reference" --algo TNscope "${S[@]}" --merge_only --tmp_dir "$T/empty" \
  "$O/out.vcf.gz"
driver_row 1 "Failed to open file $T/empty/novo_hap.vcf, No such file or directory" -r "$F/ref.fa" \
  --algo TNscope "${S[@]}" --merge_only --tmp_dir "$T/empty" "$O/out.vcf.gz"
# A small record on a contig the reference lacks: status 255 at the end,
# nothing left but the folder with what it held.
mkdir "$T/kept"
printf '##fileformat=VCFv4.2\n##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n' \
  > "$T/kept/novo_hap.vcf"
printf 'chrA\t5\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\t0/0\nchrZ\t5\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\t0/0\n' \
  >> "$T/kept/novo_hap.vcf"
: > "$T/kept/novo_sv.data"
driver_row 255 "TNscope: contig chrZ of $T/kept/novo_hap.vcf is not in the reference" -r "$F/ref.fa" \
  --algo TNscope "${S[@]}" --merge_only --tmp_dir "$T/kept" "$O/out.vcf.gz"
entries "$T/kept"
expect_eq "${LEFT[*]##*/}" "novo_hap.vcf novo_sv.data" "the kept folder"
# Without the stray record the same folder merges (the reference's
# dictionary, no reads).
sed -i '/^chrZ/d' "$T/kept/novo_hap.vcf"
driver_row 0 "" -r "$F/ref.fa" --algo TNscope "${S[@]}" --merge_only --tmp_dir "$T/kept" "$O/out.vcf.gz"
expect_eq "$(bcftools view -H "$O/out.vcf.gz" | cut -f1,2)" "$(printf 'chrA\t5')" "--merge_only record"
entries "$O"
expect_eq "${LEFT[*]##*/}" "out.vcf.gz out.vcf.gz.tbi" "files of a merge run"

# Help: the listed rows only.
run_driver "$DRIVER" -h --algo TNscope
expect_rc 0
expect_err "Usage for TNscope:"
for listed in --sv_mask_ext --sv_map_cmd --tmp_dir "-d, --dbsnp" --pcr_indel_model --normal_contamination_frac; do
  expect_err "$listed"
done
! grep -qE -- "--(MinSVSize|syn_mode|sv_only|merge_only|snv:syn_max_pv|tumor_sample)" "$T/err" ||
  fail "a hidden row is listed"
