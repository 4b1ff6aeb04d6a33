# ApplyVarCal on calls where some deletions are written as symbolic <DEL>
# alleles with an END key. VarCal scores them like any deletion and writes
# their recalibration record with END = POS + length of REF - 1, which is not
# the record's own END: the records were never matched, kept no VQSLOD and
# passed every filter. Oracle: the same calls with those deletions spelled
# out (REF of the deleted bases, ALT the first base) get the same scores,
# so every recalibrated column must equal theirs, and the symbolic records
# keep their own END.
source "$E2E_LIB"
source "$(dirname "$0")/vqsr_lib.bash"
need_tools python3 bgzip tabix bcftools
set -e
REF=$EXAMPLES_DIR/ref.fa
synth_calls 1500 7 '
  /^#CHROM/ { print "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">" }
  { print }'
# Every 5th deletion as <DEL> with END on the last deleted base.
bcftools view -h "$T/calls.vcf.gz" | sed '/^#CHROM/i ##ALT=<ID=DEL,Description="Deletion">' >"$T/sym.vcf"
bcftools view -H "$T/calls.vcf.gz" | awk -F'\t' -v OFS='\t' '
  length($4) > 1 && ++n % 5 == 0 { $8 = $8 ";END=" ($2 + length($4) - 1); $4 = substr($4, 1, 1); $5 = "<DEL>" }
  { print }' >>"$T/sym.vcf"
bgzip "$T/sym.vcf"
tabix -p vcf "$T/sym.vcf.gz"
n_sym=$(bcftools view -H "$T/sym.vcf.gz" | grep -c '<DEL>' || true)
[ "$n_sym" -ge 20 ] || fail "too few symbolic records: $n_sym"

# Columns that recalibration sets, with END left out of INFO.
columns() {
  bcftools view -H "$1" | awk -F'\t' -v OFS='\t' '{ gsub(/(^|;)END=[0-9]+/, "", $8); sub(/^;/, "", $8); print $1, $2, $7, $8 }'
}
for row in "INDEL --sensitivity 99" "BOTH --sensitivity 99" "BOTH --vqslod_cutoff 0"; do
  read -r vt mode value <<<"$row"
  for c in calls sym; do
    run_driver "$DRIVER" -r "$REF" -t 2 --algo VarCal --vcf "$T/$c.vcf.gz" --var_type $vt \
      --resource "$T/truth.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=12.0 \
      --annotation QD --annotation FS --annotation MQ --annotation SOR --srand 1 \
      --tranches_file "$T/$c.tranches" "$T/$c.recal.vcf.gz"
    expect_rc 0
    run_driver "$DRIVER" -r "$REF" -t 2 --algo ApplyVarCal --vcf "$T/$c.vcf.gz" --var_type $vt \
      --recal "$T/$c.recal.vcf.gz" --tranches_file "$T/$c.tranches" $mode $value "$T/$c.out.vcf.gz"
    expect_rc 0
  done
  cmp "$T/calls.tranches" "$T/sym.tranches" || fail "$row: tranches differ"
  diff <(columns "$T/calls.out.vcf.gz") <(columns "$T/sym.out.vcf.gz") >"$T/diff" ||
    { head "$T/diff" >&2; fail "$row: symbolic records are not recalibrated like their spelled-out form"; }
  # The symbolic records keep their own END, next to the recalibration keys.
  bcftools view -H "$T/sym.out.vcf.gz" | awk -F'\t' '$5 == "<DEL>" && ($8 !~ /(^|;)END=/ || $8 !~ /VQSLOD=/)' >"$T/lost"
  [ ! -s "$T/lost" ] || { head -3 "$T/lost" >&2; fail "$row: a symbolic record lacks END or VQSLOD"; }
  bcftools view "$T/sym.out.vcf.gz" >/dev/null 2>"$T/bcf.err" && [ ! -s "$T/bcf.err" ] ||
    { cat "$T/bcf.err" >&2; fail "$row: bcftools complains about the output"; }
done
echo OK
