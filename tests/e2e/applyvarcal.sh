# ApplyVarCal on VarCal's outputs for a synthetic call set: every record
# written again with the recalibration's INFO and the FILTER band a separate
# reading of the tranches file gives, in every mode; the other columns as
# read; the same bytes whatever the threads and shards; clear errors.
source "$E2E_LIB"
source "$(dirname "$0")/vqsr_lib.bash"
set -e
REF=$EXAMPLES_DIR/ref.fa
V=$(dirname "$0")/vqsr
# One call in twenty LowQual (VarCal is told to use them), a record whose ALT
# equals REF, and a record that brings its own VQSLOD.
synth_calls 3000 2 '
  /^#CHROM/ { print "##FILTER=<ID=LowQual,Description=\"Low quality\">"
    print "##FILTER=<ID=PASS,Description=\"Theirs\">"
    print "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Theirs\">" }
  /^#/ { print; next }
  NR % 20 == 0 { $7 = "LowQual" } NR == 100 { $5 = $4 } NR == 101 { $8 = $8 ";VQSLOD=-0.5" } { print }'
run_driver "$DRIVER" -r "$REF" -t 4 --algo VarCal --vcf "$T/calls.vcf.gz" --ignore_input_filters LowQual \
  --resource "$T/truth.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=15.0 \
  --annotation DP --annotation QD --annotation FS --annotation MQ --max_neg_gaussians 1 \
  --tranches_file "$T/snp.tranches" "$T/snp.recal.vcf"
expect_rc 0
records=$(bcftools view -H "$T/calls.vcf.gz" | wc -l)

# apply NAME VARTYPE SENSITIVITY|- CUTOFF|- [DRIVER_OPTIONS...]: runs and checks one mode.
apply() {
  local name=$1 vt=$2 s=$3 c=$4 opts=()
  shift 4
  [ "$s" != - ] && opts+=(--sensitivity "$s")
  [ "$c" != - ] && opts+=(--vqslod_cutoff "$c")
  run_driver "$DRIVER" -r "$REF" "$@" --algo ApplyVarCal --vcf "$T/calls.vcf.gz" --var_type "$vt" \
    --recal "$T/snp.recal.vcf" --tranches_file "$T/snp.tranches" "${opts[@]}" "$T/$name.vcf.gz"
  expect_rc 0
  out=$T/$name.vcf.gz
  expect_eq "$(bcftools view -H "$out" | wc -l)" "$records" "$name records"
  /usr/bin/python3 "$V/apply_oracle.py" "$T/calls.vcf.gz" "$T/snp.recal.vcf" "$T/snp.tranches" "$vt" "$s" "$c" \
    | cut -f1-3 >"$T/want"
  bcftools query -f '%CHROM\t%POS\t%FILTER\n' "$out" >"$T/got"
  diff "$T/want" "$T/got" >&2 || fail "$name: FILTER bands"
  # VQSLOD and culprit as the recalibration file has them, joined on
  # CHROM, POS and END; other columns as read.
  /usr/bin/python3 "$V/apply_oracle.py" "$T/calls.vcf.gz" "$T/snp.recal.vcf" "$T/snp.tranches" "$vt" "$s" "$c" \
    | cut -f1,2,4,5 >"$T/want"
  zcat "$out" | awk -F'\t' '!/^#/ { v = "."; c = "."; n = split($8, a, ";")
    for (i = 1; i <= n; i++) { if (a[i] ~ /^VQSLOD=/) v = substr(a[i], 8); if (a[i] ~ /^culprit=/) c = substr(a[i], 9) }
    print $1 "\t" $2 "\t" v "\t" c }' >"$T/got"
  diff "$T/want" "$T/got" >&2 || fail "$name: VQSLOD and culprit"
  cmp <(bcftools query -f '%CHROM %POS %ID %REF %ALT %QUAL\n' "$T/calls.vcf.gz") \
      <(bcftools query -f '%CHROM %POS %ID %REF %ALT %QUAL\n' "$out") || fail "$name: columns"
  zcat "$out" | grep -q 'INFO=<ID=END,' && zcat "$out" | grep -v '^#' | grep -q 'END=' && fail "$name: END kept"
  true
}
apply s99 SNP 99 -
zcat "$T/s99.vcf.gz" | grep '^#' >"$T/h"
bcftools view -h "$T/s99.vcf.gz" >/dev/null || fail "bcftools reads the header"
grep -qF '##FILTER=<ID=VQSRTrancheSNP99.00to99.90,Description="Truth sensitivity tranche level for SNP model at VQS Lod: ' "$T/h" || fail "tranche FILTER line"
grep -qF '##FILTER=<ID=VQSRTrancheSNP99.90to100.00+,Description="Truth sensitivity tranche level for SNP model at VQS Lod < ' "$T/h" || fail "+ FILTER line"
grep -qF '##FILTER=<ID=PASS,Description="Passed all filters">' "$T/h" || fail "PASS line"
grep -q 'VQSRTrancheSNP0.00to90.00' "$T/h" && fail "the dropped tranche is defined"
expect_eq "$(grep -c '^##INFO=<ID=VQSLOD,' "$T/h")" 2 "both VQSLOD definitions, once each"
grep -q 'Theirs">' "$T/h" && ! grep -q 'PASS,Description="Theirs"' "$T/h" || fail "the input's PASS line replaced"
expect_eq "$(grep -c '^##FILTER=<ID=LowQual' "$T/h")" 1 "input FILTER line kept"
bcftools query -f '%FILTER\n' "$T/s99.vcf.gz" | sort | uniq -c >"$T/bands"
grep -q 'LowQual;' "$T/bands" || fail "LowQual kept beside the band"
grep -q 'VQSRTrancheSNP99.00to99.90$' "$T/bands" || fail "no record in the 99.9 band"
apply s999 snp 99.9 -
apply s100 SNP 100 -
apply above SNP 100.5 -
expect_err "Warning: no tranche in the tranches file."
[ "$(bcftools query -f '%FILTER\n' "$T/above.vcf.gz" | grep -vc -e '^PASS$' -e '^LowQual;PASS$' -e '^LowQual$')" -eq 0 ] || fail "all pass above every tranche"
apply cut0 SNP - 0
apply neither SNP - -
zcat "$T/neither.vcf.gz" | grep -qF '##FILTER=<ID=LOW_VQSLOD,Description="VQSLOD < 0.000000">' || fail "cut-off line"
apply negative SNP -5 -
apply indel INDEL 99 -
apply both BOTH 99 -

# The same bytes whatever the threads and shards.
apply t1 SNP 99 - -t 1
apply t8 SNP 99 - -t 8 --shard_param 5000/500
cmp <(zcat "$T/t1.vcf.gz") <(zcat "$T/t8.vcf.gz") || fail "-t 1 and -t 8 differ"
expect_eq "$(tabix "$T/t8.vcf.gz" chrA:30000-50000 | md5sum)" \
  "$(zcat "$T/t8.vcf.gz" | awk -F'\t' '$1 == "chrA" && $2 >= 30000 - length($4) + 1 && $2 <= 50000' | md5sum)" "tabix"
# A partial output holds exactly the records of its loci.
run_driver "$DRIVER" -r "$REF" -t 4 --shard chrA:20001-40000 --algo ApplyVarCal --vcf "$T/calls.vcf.gz" \
  --recal "$T/snp.recal.vcf" --tranches_file "$T/snp.tranches" --sensitivity 99 "$T/part.vcf.gz"
expect_rc 0
cmp <(zcat "$T/part.vcf.gz" | grep -v '^#') \
    <(zcat "$T/t1.vcf.gz" | awk -F'\t' '$1 == "chrA" && $2 > 20000 && $2 <= 40000') || fail "partial output"

# Errors.
printf '##fileformat=VCFv4.2\n##contig=<ID=chrA,length=5>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n' |
  bgzip >"$T/short.vcf.gz"
tabix -p vcf "$T/short.vcf.gz"
printf 'targetTruthSensitivity\n90.00,1,2,0.5,0.6,-1.25,X,MNP,3,4,0.5\n' >"$T/mnp.tranches"
printf '90.00,1,2\n' >"$T/bad.tranches"
printf '# none\n' >"$T/empty.tranches"
I=(--vcf "$T/calls.vcf.gz" --recal "$T/snp.recal.vcf")
TR=(--tranches_file "$T/snp.tranches")
row() {  # row STATUS MESSAGE ARGS...
  local rc=$1 msg=$2; shift 2
  run_driver "$DRIVER" "$@"
  [ "$RC" -eq "$rc" ] || { cat "$T/err" >&2; fail "$*: status $RC, expected $rc"; }
  grep -qF -- "$msg" "$T/err" || { cat "$T/err" >&2; fail "$*: stderr lacks: $msg"; }
}
row 1 "ApplyVarCal: unknown option" -r "$REF" --algo ApplyVarCal "${I[@]}" "${TR[@]}" --bogus 1 "$T/o.vcf"
row 1 "ApplyVarCal: Contigs in vcf $T/short.vcf.gz are not compatible with reference" -r "$REF" --algo ApplyVarCal --vcf "$T/short.vcf.gz" --recal "$T/snp.recal.vcf" "${TR[@]}" "$T/o.vcf"
row 1 "ApplyVarCal: missing output file" -r "$REF" --algo ApplyVarCal "${I[@]}" "${TR[@]}"
row 1 "ApplyVarCal: extra argument after output" -r "$REF" --algo ApplyVarCal "${I[@]}" "${TR[@]}" "$T/o.vcf" "$T/p.vcf"
row 1 "ApplyVarCal: missing reference" -i "$EXAMPLES_DIR/sample.bam" --algo ApplyVarCal "${I[@]}" "${TR[@]}" "$T/o.vcf"
row 1 "ApplyVarCal: missing input vcf file" -r "$REF" --algo ApplyVarCal --recal "$T/snp.recal.vcf" "${TR[@]}" "$T/o.vcf"
row 1 "ApplyVarCal: missing option --recal" -r "$REF" --algo ApplyVarCal --vcf "$T/calls.vcf.gz" "${TR[@]}" "$T/o.vcf"
row 1 "ApplyVarCal: missing option --tranches_file" -r "$REF" --algo ApplyVarCal "${I[@]}" "$T/o.vcf"
row 1 "ApplyVarCal: cannot set both --sensitivity and --vqslod_cutoff" -r "$REF" --algo ApplyVarCal "${I[@]}" "${TR[@]}" --sensitivity 99 --vqslod_cutoff nan "$T/o.vcf"
row 1 "ApplyVarCal: Invalid sensitivity 99%" -r "$REF" --algo ApplyVarCal "${I[@]}" "${TR[@]}" --sensitivity 99% "$T/o.vcf"
row 1 "ApplyVarCal: Invalid var_type x" -r "$REF" --algo ApplyVarCal "${I[@]}" "${TR[@]}" --var_type x "$T/o.vcf"
row 1 "Unsupported model=MNP in tranche file $T/mnp.tranches" -r "$REF" --algo ApplyVarCal "${I[@]}" --tranches_file "$T/mnp.tranches" "$T/o.vcf"
row 1 "Unsupported tranche file $T/bad.tranches" -r "$REF" --algo ApplyVarCal "${I[@]}" --tranches_file "$T/bad.tranches" "$T/o.vcf"
row 1 "cannot open file $T/none.tranches, No such file or directory" -r "$REF" --algo ApplyVarCal "${I[@]}" --tranches_file "$T/none.tranches" "$T/o.vcf"
row 255 "Algo ApplyVarCal does not support non-traversal mode" -r "$REF" --passthru --algo ApplyVarCal "${I[@]}" "${TR[@]}" "$T/o.vcf"
[ ! -e "$T/o.vcf" ] || fail "a failed run left its output"
run_driver "$DRIVER" -r "$REF" --algo ApplyVarCal "${I[@]}" --tranches_file "$T/empty.tranches" --sensitivity 90 "$T/o.vcf"
expect_rc 0
expect_err "Warning: no tranche in the tranches file."
