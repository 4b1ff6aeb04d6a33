# VarCal on calls where a few records (training sites among them) carry an
# infinite annotation value, as VCF allows ("inf", "Infinity", or a number
# beyond the range of a double): such a value tells nothing about the call,
# and the run must come out exactly as when the value is missing. It made
# the annotation's mean infinite, or the record's score not a number, and
# the whole run ended in "VarCal failed".
source "$E2E_LIB"
source "$(dirname "$0")/vqsr_lib.bash"
need_tools python3 bgzip tabix
set -e
REF=$EXAMPLES_DIR/ref.fa
synth_calls 1500 5 '{ print }'
# Every 97th call: one with FS set to VALUE, the other with FS left out.
with_fs() {
  awk -F'\t' -v OFS='\t' -v v="$1" '!/^#/ && ++n % 97 == 0 {
      if (v == "") { sub(/;FS=[^;]*/, "", $8) } else { sub(/FS=[^;]*/, "FS=" v, $8) } } { print }' "$T/calls.vcf" |
    bgzip >"$T/$2.vcf.gz"
  tabix -f -p vcf "$T/$2.vcf.gz"
}
varcal() {
  run_driver "$DRIVER" -r "$REF" -t 2 --algo VarCal --vcf "$T/$1.vcf.gz" --var_type "$2" \
    --resource "$T/truth.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=12.0 \
    --annotation QD --annotation FS --annotation MQ --annotation SOR --srand 1 \
    --tranches_file "$T/$1.$2.tranches" "$T/$1.$2.recal.vcf.gz"
  expect_rc 0
}
with_fs "" missing
for vt in SNP BOTH; do
  varcal missing $vt
  for v in inf -inf Infinity INF 1e999 -2e400; do
    with_fs "$v" "v$v"
    varcal "v$v" $vt
    cmp <(zcat "$T/missing.$vt.recal.vcf.gz" | grep -v '^#') <(zcat "$T/v$v.$vt.recal.vcf.gz" | grep -v '^#') ||
      fail "$vt, FS=$v: recalibration records differ from those with FS missing"
    cmp "$T/missing.$vt.tranches" "$T/v$v.$vt.tranches" || fail "$vt, FS=$v: tranches differ"
  done
done
echo OK
