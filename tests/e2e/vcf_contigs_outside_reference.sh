# Variant inputs with records on a contig the reference lacks, declared by a
# "##contig" line of another assembly (a group the contig check passes over),
# by a plain "##contig" line where the check is lenient, or not declared at
# all. A run walks the reference's contigs only, so those records are left
# out: every algo reading such an input says so on standard error, naming
# the algo, the file, the contig and the number of records, and writes what
# it writes for the input without them. An input whose contigs are all in
# the reference gets no such line.
source "$E2E_LIB"
source "$(dirname "$0")/vqsr_lib.bash"
need_tools python3 bgzip tabix bcftools
set -e
REF=$EXAMPLES_DIR/ref.fa
synth_calls 1500 3 '{ print }'
OTHER='##contig=<ID=chrZ,length=200000,assembly=other>'
PLAIN='##contig=<ID=chrZ,length=200000>'

# with_chrz IN OUT [HEADER_LINE]: IN with the optional header line and three
# more records, copies of its first ones moved to chrZ.
with_chrz() {
  { bcftools view -h "$1" | awk -v l="${3:-}" '/^#CHROM/ && l != "" { print l } { print }'
    bcftools view -H "$1"
    bcftools view -H "$1" | head -3 | awk -F'\t' -v OFS='\t' '{ $1 = "chrZ"; print }'
  } | bgzip >"$2"
  tabix -f -p vcf "$2"
}
body() { bcftools view -H "$1"; }

# The algos, each as: run_ALGO INPUT OUT (writes the run's records to OUT).
vqsr_args=(--annotation QD --annotation FS --annotation MQ --annotation SOR --srand 1
  --resource "$T/truth.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=12.0)
run_VarCal() {
  run_driver "$DRIVER" -r "$REF" -t 2 --algo VarCal --vcf "$1" --var_type SNP "${vqsr_args[@]}" \
    --tranches_file "$T/v.tranches" "$T/v.recal.vcf.gz"
  [ "$RC" -ne 0 ] || { body "$T/v.recal.vcf.gz"; cat "$T/v.tranches"; } >"$2"
}
run_ApplyVarCal() {
  run_driver "$DRIVER" -r "$REF" -t 2 --algo ApplyVarCal --vcf "$1" --var_type SNP --recal "$T/s.recal.vcf.gz" \
    --tranches_file "$T/s.tranches" --sensitivity 99 "$T/a.vcf.gz"
  [ "$RC" -ne 0 ] || body "$T/a.vcf.gz" >"$2"
}
run_VariantEvaluator() {
  run_driver "$DRIVER" -r "$REF" -t 2 --algo VariantEvaluator --eval "$1" "$T/e.txt"
  [ "$RC" -ne 0 ] || cp "$T/e.txt" "$2"
}
run_Genotyper() {
  run_driver "$DRIVER" -r "$REF" -t 2 -i "$EXAMPLES_DIR/sample.bam" --algo Genotyper --given "$1" \
    --emit_mode all "$T/g.vcf.gz"
  [ "$RC" -ne 0 ] || body "$T/g.vcf.gz" >"$2"
}
mkdir "$T/gt"
/usr/bin/python3 "$(dirname "$0")/gvcftyper_fixture.py" "$T/gt" >/dev/null
for f in a b; do bgzip -c "$T/gt/$f.g.vcf" >"$T/gt/$f.g.vcf.gz" && tabix -p vcf "$T/gt/$f.g.vcf.gz"; done
run_GVCFtyper() {
  run_driver "$DRIVER" -r "$T/gt/ref.fa" -t 2 --algo GVCFtyper "$T/j.vcf.gz" "$1" "$T/gt/b.g.vcf.gz"
  [ "$RC" -ne 0 ] || body "$T/j.vcf.gz" >"$2"
}

# The recalibration that ApplyVarCal applies, and a short list of given sites.
run_VarCal "$T/calls.vcf.gz" "$T/ignored"
expect_rc 0
mv "$T/v.recal.vcf.gz" "$T/s.recal.vcf.gz" && mv "$T/v.recal.vcf.gz.tbi" "$T/s.recal.vcf.gz.tbi"
mv "$T/v.tranches" "$T/s.tranches"
{ bcftools view -h "$T/calls.vcf.gz"; bcftools view -H "$T/calls.vcf.gz" | head -40; } | bgzip >"$T/given.vcf.gz"
tabix -p vcf "$T/given.vcf.gz"

# algo | input without chrZ | header lines to try ("-" for none)
rows="
VarCal            $T/calls.vcf.gz    - other
ApplyVarCal       $T/calls.vcf.gz    - other
VariantEvaluator  $T/calls.vcf.gz    - other
Genotyper         $T/given.vcf.gz    - other plain
GVCFtyper         $T/gt/a.g.vcf.gz   -
"
while read -r algo clean variants; do
  [ -n "$algo" ] || continue
  "run_$algo" "$clean" "$T/want"
  expect_rc 0
  ! grep -q "not processed" "$T/err" || { cat "$T/err" >&2; fail "$algo: a warning for an input without chrZ"; }
  for v in $variants; do
    case $v in -) line= ;; other) line=$OTHER ;; plain) line=$PLAIN ;; esac
    in=$T/z-$v.vcf.gz
    with_chrz "$clean" "$in" "$line"
    rm -f "$T/got"
    "run_$algo" "$in" "$T/got"
    expect_rc 0
    expect_err "Warning: $algo: 3 records of $in on contig chrZ are not processed, the reference lacks the contig"
    cmp -s "$T/want" "$T/got" || fail "$algo ($v): the output differs from the one without chrZ"
  done
done <<<"$rows"
