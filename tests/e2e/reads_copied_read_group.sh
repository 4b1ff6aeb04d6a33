# Reads of one name in two read groups of one sample (a run copied into a
# second read group, or a second simulation with the same name prefix) are
# strangers, not mates. Adding such a copy to the run doubles every depth
# (TNsnv's tumour depth track, CoverageMetrics with overlapping mates
# counted once: count types 1 and 2), and every output equals the one with
# the copy's reads renamed (Haplotyper, Genotyper, TNsnv). Table: the copy
# in a second input, or merged into one input with the run.
source "$E2E_LIB"
set -e
REF=$EXAMPLES_DIR/ref.fa
BAM=$EXAMPLES_DIR/sample.bam
# copy SM PREFIX [NAME_PREFIX]: the example's reads as sample SM in read
# groups PREFIX1 and PREFIX2, their names prefixed by NAME_PREFIX.
copy() {
  samtools view -h "$BAM" |
    sed -e "s/SM:SAMPLE1/SM:$1/" -e "s/ID:rg\([12]\)/ID:$2\1/" -e "s/RG:Z:rg\([12]\)/RG:Z:$2\1/" |
    awk -v p="${3:-}" 'BEGIN { OFS = "\t" } !/^@/ { $1 = p $1 } { print }' |
    samtools view -b -o "$T/$2.bam" -
  samtools index "$T/$2.bam"
}
copy SAMPLE1 copy
copy SAMPLE1 renamed c_
copy NORMAL normal
for c in copy renamed; do
  samtools merge -f -o "$T/merged_$c.bam" "$BAM" "$T/$c.bam"
  samtools index "$T/merged_$c.bam"
done
[ "$(samtools view -H "$T/merged_copy.bam" | grep -c '^@RG.*SM:SAMPLE1')" = 4 ] || fail "merged input lacks read groups"
RUN=(-r "$REF" --interval chrA:1-60000 --progress 0 -t 2)

# outputs NAME INPUTS...: TNsnv (VCF, call stats and tumour depth track
# NAME.td), CoverageMetrics depths per locus (NAME.c1, NAME.c2 for count
# types 1 and 2), Haplotyper and Genotyper VCF bodies (NAME.calls).
outputs() {
  local n=$1
  shift
  run_driver "$DRIVER" "${RUN[@]}" "$@" -i "$T/normal.bam" --algo TNsnv --tumor_sample SAMPLE1 \
    --normal_sample NORMAL --tumor_depth_out "$T/$n.wig" --call_stats_out "$T/$n.cs" "$T/$n.tn.vcf.gz"
  expect_rc 0
  awk '/^track/ { next } /^fixedStep/ { split($3, s, "="); pos = s[2]; next } { print pos++, $1 }' "$T/$n.wig" >"$T/$n.td"
  for c in 1 2; do
    run_driver "$DRIVER" "${RUN[@]}" "$@" --algo CoverageMetrics --count_type $c "$T/$n.cov$c"
    expect_rc 0
    awk -F'\t' 'NR > 1 { print $1, $2 }' "$T/$n.cov$c" >"$T/$n.c$c"
  done
  run_driver "$DRIVER" "${RUN[@]}" "$@" --algo Haplotyper "$T/$n.h.vcf.gz" --algo Genotyper "$T/$n.g.vcf.gz"
  expect_rc 0
  { zcat "$T/$n.tn.vcf.gz" "$T/$n.h.vcf.gz" "$T/$n.g.vcf.gz" | grep -v '^#'; tail -n +3 "$T/$n.cs"; } >"$T/$n.calls"
}
outputs one -i "$BAM"
[ "$(awk '$2 > 5' "$T/one.td" | wc -l)" -gt 40000 ] || fail "too little depth in the run alone"
while read -r name copied renamed; do
  # shellcheck disable=SC2086
  outputs "$name" ${copied//:/ }
  # shellcheck disable=SC2086
  outputs "$name.renamed" ${renamed//:/ }
  for k in td c1 c2; do
    awk 'NR == FNR { d[$1] = $2; next } { n++ } !($1 in d) || $2 != 2 * d[$1] { bad++; if (bad < 4) print "  " $0, "alone", d[$1] }
      END { exit !(n > 0 && bad == 0) }' "$T/one.$k" "$T/$name.$k" >&2 || fail "$name: $k depth is not twice the run's"
    expect_eq "$(wc -l <"$T/$name.$k")" "$(wc -l <"$T/one.$k")" "$name: $k positions"
  done
  [ "$(grep -c . "$T/$name.calls")" -gt 100 ] || fail "$name: too few calls"
  diff "$T/$name.renamed.calls" "$T/$name.calls" >"$T/diff" || { head -4 "$T/diff" >&2; fail "$name: calls change with the copy's names"; }
done <<ROWS
two_inputs -i:$BAM:-i:$T/copy.bam -i:$BAM:-i:$T/renamed.bam
one_input -i:$T/merged_copy.bam -i:$T/merged_renamed.bam
ROWS
echo ok
