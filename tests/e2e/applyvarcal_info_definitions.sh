# ApplyVarCal on calls whose header defines one INFO id twice with different
# Number and Type: readers (htslib, htsjdk) take the first definition of an
# id, so the output must keep the input's order of the two, or bcftools
# reads the values copied from the input differently (DP=12.5 as 12).
# Definitions of distinct ids stay sorted after the other header lines.
source "$E2E_LIB"
source "$(dirname "$0")/vqsr_lib.bash"
need_tools python3 bgzip tabix bcftools
set -e
REF=$EXAMPLES_DIR/ref.fa
# DP: Float, then an Integer form that sorts first byte by byte; FS: Float,
# then a Flag form that sorts first. Some DP values have decimals.
synth_calls 1500 5 '
  /^##INFO=<ID=DP,/ { print; print "##INFO=<ID=DP,Number=.,Type=Integer,Description=\"Depth, as \\\"reads\\\", a=b\">"; next }
  /^##INFO=<ID=FS,/ { print; print "##INFO=<ID=FS,Number=0,Type=Flag,Description=\"FS,ID=x\">"; next }
  /^#/ { print; next }
  NR % 10 == 0 { sub(/DP=[0-9]+/, "&.5", $8) }
  { print }'
[ "$(bcftools query -f '%DP\n' "$T/calls.vcf.gz" | grep -c '\.5$')" -gt 50 ] || fail "fixture: DP with decimals"
run_driver "$DRIVER" -r "$REF" -t 2 --algo VarCal --vcf "$T/calls.vcf.gz" --resource "$T/truth.vcf.gz" \
  --resource_param truth,known=false,training=true,truth=true,prior=12.0 \
  --annotation QD --annotation MQ --annotation SOR --srand 1 --tranches_file "$T/snp.tranches" "$T/snp.recal.vcf.gz"
expect_rc 0
for mode in "--sensitivity 99" "--vqslod_cutoff 0"; do
  out=$T/out.vcf.gz
  rm -f "$out"
  run_driver "$DRIVER" -r "$REF" -t 2 --algo ApplyVarCal --vcf "$T/calls.vcf.gz" --var_type BOTH \
    --recal "$T/snp.recal.vcf.gz" --tranches_file "$T/snp.tranches" $mode "$out"
  expect_rc 0
  bcftools view "$out" >/dev/null 2>"$T/bcf.err" || { cat "$T/bcf.err" >&2; fail "$mode: bcftools refuses the output"; }
  # The values as bcftools reads them from the input and from the output.
  cmp <(bcftools query -f '%CHROM %POS %DP %FS\n' "$T/calls.vcf.gz") \
      <(bcftools query -f '%CHROM %POS %DP %FS\n' "$out") >&2 || fail "$mode: DP or FS read differently"
  # Both definitions of each id, in the input's order; every input INFO line once.
  zcat "$T/calls.vcf.gz" | grep -E '^##INFO=<ID=(DP|FS),' >"$T/want"
  zcat "$out" | grep -E '^##INFO=<ID=(DP|FS),' >"$T/got"
  diff "$T/want" "$T/got" >&2 || fail "$mode: definitions of DP and FS"
  zcat "$out" | grep '^##INFO' | cut -d, -f1 | LC_ALL=C sort -c || fail "$mode: INFO lines not sorted by id"
  [ -z "$(zcat "$out" | grep '^##INFO' | sort | uniq -d)" ] || fail "$mode: a repeated INFO line"
done
