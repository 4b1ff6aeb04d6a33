# ApplyVarCal on calls whose INFO column is missing ("."), next to records
# with QUAL ".", FILTER "." and a FILTER list: the recalibration keys replace
# the missing column (a "." kept as a key gave ".;VQSLOD=...", a tag that
# bcftools calls invalid); every other column is written as read.
source "$E2E_LIB"
source "$(dirname "$0")/vqsr_lib.bash"
need_tools python3 bgzip tabix bcftools
set -e
REF=$EXAMPLES_DIR/ref.fa
synth_calls 1500 3 '
  /^#CHROM/ { print "##FILTER=<ID=q10,Description=\"q\">"; print "##FILTER=<ID=s50,Description=\"s\">" }
  /^#/ { print; next }
  NR % 7 == 0 { $8 = "." } NR % 11 == 0 { $6 = "." } NR % 13 == 0 { $7 = "." } NR % 17 == 0 { $7 = "q10;s50" }
  { print }'
n_missing=$(bcftools view -H "$T/calls.vcf.gz" | awk -F'\t' '$8 == "."' | wc -l)
[ "$n_missing" -gt 50 ] || fail "too few records without INFO: $n_missing"
for vt in SNP BOTH; do
  run_driver "$DRIVER" -r "$REF" -t 2 --algo VarCal --vcf "$T/calls.vcf.gz" --var_type $vt --ignore_input_filters q10 \
    --ignore_input_filters s50 --resource "$T/truth.vcf.gz" \
    --resource_param truth,known=false,training=true,truth=true,prior=12.0 \
    --annotation QD --annotation FS --annotation MQ --annotation SOR --srand 1 \
    --tranches_file "$T/$vt.tranches" "$T/$vt.recal.vcf.gz"
  expect_rc 0
  run_driver "$DRIVER" -r "$REF" -t 2 --algo ApplyVarCal --vcf "$T/calls.vcf.gz" --var_type $vt \
    --recal "$T/$vt.recal.vcf.gz" --tranches_file "$T/$vt.tranches" --sensitivity 99 "$T/$vt.vcf.gz"
  expect_rc 0
  out=$T/$vt.vcf.gz
  bcftools view "$out" >/dev/null 2>"$T/bcf.err" || { cat "$T/bcf.err" >&2; fail "$vt: bcftools refuses the output"; }
  [ ! -s "$T/bcf.err" ] || { cat "$T/bcf.err" >&2; fail "$vt: bcftools complains about the output"; }
  cmp <(bcftools query -f '%CHROM %POS %ID %REF %ALT %QUAL\n' "$T/calls.vcf.gz") \
      <(bcftools query -f '%CHROM %POS %ID %REF %ALT %QUAL\n' "$out") || fail "$vt: columns"
  # Each recalibrated record that had no INFO now holds the keys of its
  # recalibration record and nothing else.
  paste <(bcftools view -H "$T/calls.vcf.gz" | cut -f8) <(bcftools view -H "$out" | cut -f8) |
    awk -F'\t' '$1 == "." && $2 != "." { n++; k = split($2, a, ";")
        for (i = 1; i <= k; i++) { sub(/=.*/, "", a[i])
          if (a[i] !~ /^(VQSLOD|culprit|POSITIVE_TRAIN_SITE|NEGATIVE_TRAIN_SITE)$/) { print "key " a[i] " in " $2; bad = 1 } }
        if ($2 !~ /VQSLOD=/) { print "no VQSLOD in " $2; bad = 1 } }
      END { if (n == 0) { print "no recalibrated record without INFO"; bad = 1 }; exit bad }' >"$T/keys" ||
    { head "$T/keys" >&2; fail "$vt: INFO of the records that had none"; }
done
