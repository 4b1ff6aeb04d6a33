# VarCal end to end on a synthetic call set with planted good and bad
# annotation clusters: VQSLOD separates them, the tranches follow from the
# recalibration file and the truth, the recalibration file reads with
# bcftools and tabix over each variant's END span, outputs are identical for
# a seed whatever the threads and shards, and bad input fails clearly.
source "$E2E_LIB"
set -e
REF=$EXAMPLES_DIR/ref.fa
V=$(dirname "$0")/vqsr
/usr/bin/python3 "$V/synth.py" "$T" 4000 1
for f in calls truth; do bgzip "$T/$f.vcf"; tabix -p vcf "$T/$f.vcf.gz"; done
RES=(--resource "$T/truth.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=15.0)
ANN=(--annotation DP --annotation QD --annotation FS --annotation MQ)
varcal() {  # varcal OUTPREFIX DRIVER_OPTIONS... -- ALGO_OPTIONS...
  local out=$1 dopts=() ; shift
  while [ "$1" != -- ]; do dopts+=("$1"); shift; done; shift
  run_driver "$DRIVER" -r "$REF" "${dopts[@]}" --algo VarCal --vcf "$T/calls.vcf.gz" "${RES[@]}" "${ANN[@]}" \
    --tranches_file "$out.tranches" --plot_file "$out.plot" "$@" "$out.recal.vcf.gz"
}

varcal "$T/a" -t 8 --shard_param 20000/1000 -- --tranche 99.5 --tranche 95
expect_rc 0
for ext in recal.vcf.gz recal.vcf.gz.tbi tranches plot; do [ -s "$T/a.$ext" ] || fail "no $ext"; done
bcftools query -f '%CHROM\t%POS\t%INFO/END\t%INFO/VQSLOD\t%INFO/culprit\n' "$T/a.recal.vcf.gz" >"$T/rq" 2>"$T/bq.err"
[ ! -s "$T/bq.err" ] || { cat "$T/bq.err"; fail "bcftools complains"; }
snps=$(zcat "$T/calls.vcf.gz" | awk '!/^#/ && length($4) == 1' | wc -l)
expect_eq "$(wc -l <"$T/rq")" "$snps" "records in the recalibration file"
auc=$(/usr/bin/python3 "$V/check_recal.py" auc "$T/labels" "$T/rq")
awk -v a="$auc" 'BEGIN { exit !(a > 0.95) }' || fail "VQSLOD AUC $auc"
bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\n' "$T/calls.vcf.gz" >"$T/cq"
bcftools query -f '%CHROM\t%POS\n' "$T/truth.vcf.gz" >"$T/tq"
/usr/bin/python3 "$V/check_recal.py" tranches "$T/cq" "$T/tq" "$T/rq" "$T/a.tranches" 99.5 95 || fail "tranche rows"
expect_eq "$(grep -c '^#SNP_vqsr_data_' "$T/a.plot")" 6 "plot pairs"
expect_eq "$(grep -c '^#SNP_vqsr_simu_' "$T/a.plot")" 6 "plot grids"
expect_eq "$(awk -F, 'NF == 3 && $1 !~ /[a-zA-Z]/' "$T/a.plot" | wc -l)" $((6 * 61 * 61)) "grid points"
awk -F, 'NF == 3 && $1 !~ /[a-zA-Z]/ && ($3 > 4 || $3 < -4) { exit 1 }' "$T/a.plot" || fail "grid score outside [-4, 4]"

# The same seed gives the same bytes, whatever the threads and shards.
for run in "-t 1" "-t 3 --shard_param 7000/500"; do
  varcal "$T/b" $run -- --tranche 99.5 --tranche 95
  expect_rc 0
  for ext in recal.vcf.gz tranches plot; do cmp "$T/a.$ext" "$T/b.$ext" || fail "$ext differs at $run"; done
done
varcal "$T/c" -t 2 -- --tranche 99.5 --tranche 95 --srand 5
cmp -s "$T/a.recal.vcf.gz" "$T/c.recal.vcf.gz" && fail "another seed gives the same scores"

# Both classes: deletions are indexed over their own span, which tabix
# queries follow through END.
varcal "$T/d" -t 4 -- --var_type BOTH --max_gaussians 3
expect_rc 0
dels=$(zcat "$T/d.recal.vcf.gz" | awk -F'\t' '!/^#/ { split($8, a, ";"); sub("END=", "", a[1]); if (a[1] + 0 > $2 + 0) n++ } END { print n + 0 }')
[ "$dels" -gt 100 ] || fail "only $dels deletions"
scan() {
  zcat "$1" | awk -v c="$2" -v a="$3" -v b="$4" -F'\t' '!/^#/ && $1 == c { split($8, f, ";"); sub("END=", "", f[1]);
    if ($2 <= b && f[1] + 0 >= a) print }'
}
for r in chrA:1-1200 chrA:5001-5003 chrA:40000-40100 chrB:100-30000 chrB:79000-80000; do
  c=${r%%:*}; ab=${r#*:}
  expect_eq "$(tabix "$T/d.recal.vcf.gz" "$r" | md5sum)" "$(scan "$T/d.recal.vcf.gz" "$c" "${ab%-*}" "${ab#*-}" | md5sum)" "tabix $r"
done
zcat "$T/d.recal.vcf.gz" | grep -q '^##contig=<ID=chrA,length=120000,assembly=hg19>' || fail "contig line"
zcat "$T/d.recal.vcf.gz" | grep -qx "##reference=file://$REF" || fail "reference line"

# A plain output gets a linear index.
varcal "$T/e" -t 2 -- --max_iter 3
expect_rc 0
mv "$T/e.recal.vcf.gz" "$T/e.keep"
run_driver "$DRIVER" -r "$REF" --algo VarCal --vcf "$T/calls.vcf.gz" "${RES[@]}" "${ANN[@]}" \
  --tranches_file "$T/f.tranches" "$T/f.recal.vcf"
expect_rc 0
expect_eq "$(head -c 4 "$T/f.recal.vcf.idx")" "TIDX" "linear index"
expect_eq "$(bcftools view -H "$T/f.recal.vcf" | wc -l)" "$snps" "plain records"

# No collectable record: the header alone, no tranche, status 0.
zcat "$T/calls.vcf.gz" | grep '^#' | bgzip >"$T/none.vcf.gz"; tabix -p vcf "$T/none.vcf.gz"
run_driver "$DRIVER" -r "$REF" --algo VarCal --vcf "$T/none.vcf.gz" "${RES[@]}" "${ANN[@]}" \
  --tranches_file "$T/n.tranches" "$T/n.recal.vcf"
expect_rc 0
expect_err "could not find training data. Skip the recalibration."
expect_eq "$(grep -vc '^#' "$T/n.recal.vcf")" 0 "records without data"
expect_eq "$(grep -c '^##INFO' "$T/n.recal.vcf")" 5 "INFO lines"
expect_eq "$(wc -l <"$T/n.tranches")" 3 "tranche lines without data"

# Holes in QD and DP (a value left empty is missing) collapse a component
# of the good model onto a handful of data. Its nearly singular covariance
# once gave infinite scores ("VQSLOD=inf" in the file) and, through the
# floor of min_accept_lod, tranche thresholds near -4000; its density now
# stays below its peak, and the tranches follow from the finite scores.
zcat "$T/calls.vcf.gz" | awk -F'\t' 'BEGIN{OFS="\t"} /^#/ { print; next } { n++ } n % 7 == 0 { sub(/QD=[^;]*/, "QD=") }
  n % 11 == 0 { sub(/DP=[^;]*/, "DP=") } { print }' | bgzip >"$T/holes.vcf.gz"
tabix -p vcf "$T/holes.vcf.gz"
run_driver "$DRIVER" -r "$REF" -t 3 --algo VarCal --vcf "$T/holes.vcf.gz" "${RES[@]}" "${ANN[@]}" \
  --tranches_file "$T/h.tranches" "$T/h.recal.vcf.gz"
expect_rc 0
bcftools query -f '%INFO/VQSLOD\n' "$T/h.recal.vcf.gz" >"$T/hq"
expect_eq "$(grep -ciE 'inf|nan' "$T/hq")" 0 "VQSLOD values that are not finite numbers"
zcat "$T/h.recal.vcf.gz" | awk -F'\t' '!/^#/ { n = split($8, a, ";"); for (i = 1; i <= n; i++) if (a[i] ~ /^VQSLOD=/) v = substr(a[i], 8)
  print $1 "\t" $2 "\t.\t" v "\t." }' >"$T/hq"
expect_eq "$(wc -l <"$T/hq")" "$snps" "records with holes"
/usr/bin/python3 "$V/check_recal.py" tranches "$T/cq" "$T/tq" "$T/hq" "$T/h.tranches" 100 99.9 99 90 || fail "tranche rows with holes"

# Annotations without training values or with constant ones.
printf 'chrA\t1\n' >"$T/one"
zcat "$T/calls.vcf.gz" | awk -F'\t' 'BEGIN{OFS="\t"} /^#/ { print; next } { $8 = $8 ";K=7"; print }' | bgzip >"$T/k.vcf.gz"
tabix -p vcf "$T/k.vcf.gz"
run_driver "$DRIVER" -r "$REF" --algo VarCal --vcf "$T/k.vcf.gz" "${RES[@]}" --annotation DP --annotation K \
  --tranches_file "$T/k.tranches" "$T/k.recal.vcf"
expect_rc 255
expect_err "Training data is constant for annotation K for var_tpe SNP. Please remove K from annotations"
run_driver "$DRIVER" -r "$REF" --algo VarCal --vcf "$T/k.vcf.gz" "${RES[@]}" --annotation DP --annotation Z \
  --tranches_file "$T/k.tranches" "$T/k.recal.vcf"
expect_rc 255
expect_err "an[0] DP: mean ="
expect_err "There is no training data for annotation Z for var_type SNP. Please remove Z from annotations"
# No marginal draws for the missing MQ values: the model is invalid.
run_driver "$DRIVER" -r "$REF" --algo VarCal --vcf "$T/calls.vcf.gz" "${RES[@]}" "${ANN[@]}" --iter_for_marginal 0 \
  --tranches_file "$T/m.tranches" "$T/m.recal.vcf"
expect_rc 255
expect_err "VarCal failed"
[ ! -e "$T/m.recal.vcf" ] && [ ! -e "$T/m.tranches" ] || fail "a failed model left its outputs"
run_driver "$DRIVER" -r "$REF" --passthru --algo VarCal --vcf "$T/calls.vcf.gz" "${RES[@]}" --annotation DP \
  --tranches_file "$T/k.tranches" "$T/k.recal.vcf"
expect_rc 255
expect_err "Algo VarCal does not support non-traversal mode"

# Command-line errors: status 1, the algo's name first.
printf '##fileformat=VCFv4.2\n##contig=<ID=chrA,length=5>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n' |
  bgzip >"$T/short.vcf.gz"
tabix -p vcf "$T/short.vcf.gz"
C=(--vcf "$T/calls.vcf.gz")
A=(--annotation DP)
TR=(--tranches_file "$T/x.tranches")
row() {  # row MESSAGE ARGS...
  local msg=$1; shift
  run_driver "$DRIVER" "$@"
  [ "$RC" -eq 1 ] || { cat "$T/err" >&2; fail "$*: status $RC"; }
  grep -qF -- "$msg" "$T/err" || { cat "$T/err" >&2; fail "$*: stderr lacks: $msg"; }
}
row "VarCal: Contigs in vcf $T/short.vcf.gz are not compatible with reference" -r "$REF" --algo VarCal --vcf "$T/short.vcf.gz" "${RES[@]}" "${A[@]}" "${TR[@]}" o.vcf
row "VarCal: --resource_param need follow --resource" -r "$REF" --algo VarCal "${C[@]}" --resource "$T/truth.vcf.gz" --resource "$T/truth.vcf.gz" "${A[@]}" "${TR[@]}" o.vcf
row "VarCal: --resource_param need follow --resource" -r "$REF" --algo VarCal "${C[@]}" --resource_param x,y=1 "${A[@]}" "${TR[@]}" o.vcf
row "VarCal: --resource_param need follow --resource" -r "$REF" --algo VarCal "${C[@]}" "${A[@]}" "${TR[@]}" --resource "$T/truth.vcf.gz" o.vcf
row "VarCal: --annotation DP duplicated" -r "$REF" --algo VarCal "${C[@]}" "${RES[@]}" "${A[@]}" "${A[@]}" "${TR[@]}" o.vcf
row "VarCal: unknown option" -r "$REF" --algo VarCal "${C[@]}" "${RES[@]}" "${A[@]}" "${TR[@]}" --bogus 1 o.vcf
row "VarCal: missing output file" -r "$REF" --algo VarCal "${C[@]}" "${RES[@]}" "${A[@]}" "${TR[@]}"
row "VarCal: extra argument after output" -r "$REF" --algo VarCal "${C[@]}" "${RES[@]}" "${A[@]}" "${TR[@]}" o.vcf p.vcf
row "VarCal: missing reference" -i "$EXAMPLES_DIR/sample.bam" --algo VarCal "${C[@]}" "${RES[@]}" "${A[@]}" "${TR[@]}" o.vcf
row "VarCal: missing input vcf file" -r "$REF" --algo VarCal "${RES[@]}" "${A[@]}" "${TR[@]}" o.vcf
row "VarCal: missing options --resource and --resource_param" -r "$REF" --algo VarCal "${C[@]}" "${A[@]}" "${TR[@]}" o.vcf
row "VarCal: missing option --tranches_file" -r "$REF" --algo VarCal "${C[@]}" "${RES[@]}" "${A[@]}" o.vcf
row "VarCal: missing option --annotation" -r "$REF" --algo VarCal "${C[@]}" "${RES[@]}" "${TR[@]}" o.vcf
row "cannot parse training data source truth" -r "$REF" --algo VarCal "${C[@]}" --resource "$T/truth.vcf.gz" --resource_param truth "${A[@]}" "${TR[@]}" o.vcf
for opt in partsize max_iter max_gaussians max_neg_gaussians; do
  row "VarCal: --$opt must be at least 1" -r "$REF" --algo VarCal "${C[@]}" "${RES[@]}" "${A[@]}" "${TR[@]}" --$opt 0 o.vcf
done
row "VarCal: Invalid max_iter 1x" -r "$REF" --algo VarCal "${C[@]}" "${RES[@]}" "${A[@]}" "${TR[@]}" --max_iter 1x o.vcf
row "VarCal: Invalid shrinkage nan" -r "$REF" --algo VarCal "${C[@]}" "${RES[@]}" "${A[@]}" "${TR[@]}" --shrinkage nan o.vcf
row "VarCal: Invalid var_type snv" -r "$REF" --algo VarCal "${C[@]}" "${RES[@]}" "${A[@]}" "${TR[@]}" --var_type snv o.vcf
# Outputs that cannot be opened fail the run before any record is read.
for out in "$T/nodir/p --tranches_file $T/k.tranches $T/k.recal.vcf" "$T/k.plot --tranches_file $T/nodir/t $T/k.recal.vcf" \
  "$T/k.plot --tranches_file $T/k.tranches $T/nodir/r.vcf"; do
  # shellcheck disable=SC2086
  row "$T/nodir/" -r "$REF" --algo VarCal "${C[@]}" "${RES[@]}" "${A[@]}" --plot_file $out
  ! grep -q 'data size' "$T/err" || fail "the records were read before an output failed to open: $out"
  for f in "$T/k.plot" "$T/k.tranches" "$T/k.recal.vcf"; do [ ! -e "$f" ] || fail "$f left by a failed run"; done
done
[ ! -e o.vcf ] || fail "an output was left by a failed command line"
