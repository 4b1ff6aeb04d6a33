# Genotyper's option and input errors: the message after the algo name and
# status 1, nothing written; and its help.
source "$E2E_LIB"
set -e
X=$EXAMPLES_DIR
row() {
  local msg=$1
  shift
  run_driver "$DRIVER" --progress 0 "$@"
  expect_rc 1
  expect_err "Genotyper$msg"
  [ ! -e "$T/o.vcf" ] || fail "$msg: output left behind"
}
IN=(-r "$X/ref.fa" -i "$X/sample.bam")
row ": unknown option" "${IN[@]}" --algo Genotyper --bogus 1 "$T/o.vcf"
row ": unknown emit mode gvcf" "${IN[@]}" --algo Genotyper --emit_mode gvcf "$T/o.vcf"
row ": invalid min_base_qual 256" "${IN[@]}" --algo Genotyper --min_base_qual 256 "$T/o.vcf"
row ": invalid min_base_qual -1" "${IN[@]}" --algo Genotyper --min_base_qual -1 "$T/o.vcf"
row ": invalid ploidy 0" "${IN[@]}" --algo Genotyper --ploidy 0 "$T/o.vcf"
row ": missing output file" "${IN[@]}" --algo Genotyper
row ": extra argument after output" "${IN[@]}" --algo Genotyper "$T/o.vcf" "$T/p.vcf"
row ": missing reference" -i "$X/sample.bam" --algo Genotyper "$T/o.vcf"
row ": missing reference and bam input" --algo Genotyper "$T/o.vcf"
row ": missing bam input" -r "$X/ref.fa" --algo Genotyper "$T/o.vcf"
row ": invalid variant type" "${IN[@]}" --algo Genotyper --var_type snps "$T/o.vcf"
row ": invalid variant type" "${IN[@]}" --algo Genotyper --var_type 4 "$T/o.vcf"

# 255 is the highest minimum base quality.
run_driver "$DRIVER" "${IN[@]}" --progress 0 --algo Genotyper --min_base_qual 255 --var_type 1 "$T/ok.vcf"
expect_rc 0
expect_eq "$(grep -vc '^#' "$T/ok.vcf")" 0 "calls with min_base_qual 255"

run_driver "$DRIVER" -h --algo Genotyper
expect_rc 0
expect_err "Usage for Genotyper:"
expect_err "--algo Genotyper [algo_options] output.vcf[.gz]"
expect_err "Options for Genotyper:"
expect_err "      --emit_mode"
expect_err "  -d, --dbsnp"

# A reference whose index entry does not match the file: the fetch fails,
# and so does the run (no window is skipped silently), with the reader's
# message; no output is left.
cp "$X/ref.fa" "$T/bad.fa"
printf 'chrA\t120000\t6\t60\t61\nchrB\t80000\t122013\t60\t61\n' > "$T/bad.fa.fai"
run_driver "$DRIVER" -r "$T/bad.fa" -i "$X/sample.bam" --progress 0 --algo Genotyper "$T/o.vcf"
expect_rc 255
expect_err "Malformed FASTA index entry at line 2"
expect_err "Genotyper: failed to fetch the reference of chrB"
[ ! -e "$T/o.vcf" ] || fail "output left behind after a failed fetch"
