# Local assembly through the AsmProbe test algo on realistic samples: with
# regions around every truth event, each truth event is among the events of
# the trimmed haplotypes (both sides normalised by bcftools), unless too few
# reads show it for pruning to keep it or it is a known miss listed below
# with its reason. Outputs are the same for any thread count and shard size.
# dataset: easy1
# dataset: hard1
source "$E2E_LIB"
set -e
HERE=$(dirname "$0")
PY=/usr/bin/python3

# Known misses (normalised "contig pos ref alt") and why the read-threading
# assembler, as specified, cannot give them:
#  chrA 279243: repeats in the window leave only k = 45 free of repeated
#    reference k-mers; the reads over the 12-base deletion carry base
#    errors, so the branch is a dangling head whose alignment holds the
#    deletion, and heads are joined only on mismatches.
#  chrA 449285: the insertion lies 19 bases past a homozygous deletion;
#    the reads spanning both have a low-quality base or errors between
#    them, so the insertion's branch dangles with the deletion in its head.
KNOWN_hard1="chrA 279243 GGAGGCGGAGGTT G
chrA 449285 C CGG"
KNOWN_easy1=""
# Fewer reads than this show the allele: the prune factor 2 and sequencing
# errors in so few reads can drop the branch.
MIN_SUPPORT=4

norm() { bcftools norm -m- -f "$2" "$1" 2>/dev/null | bcftools query -f '%CHROM %POS %REF %ALT\n' | sort -u; }

for name in easy1 hard1; do
  D=$DATASETS/$name
  bcftools query -f '%CHROM\t%POS0\t%END\n' "$D/truth.vcf.gz" |
    awk 'BEGIN { OFS = "\t" } { b = $2 - 50; if (b < 0) b = 0; print $1, b, $3 + 50 }' >"$T/regions.bed"
  ARGS=(-r "$D/ref.fa" -i "$D/sample.bam" --interval "$T/regions.bed" --progress 0)
  run_driver "$DRIVER_TEST" "${ARGS[@]}" -t 8 --algo AsmProbe --vcf "$T/$name.vcf" "$T/$name.txt"
  expect_rc 0
  bcftools view "$T/$name.vcf" 2>"$T/bcf.err" >/dev/null || fail "bcftools view $name.vcf"
  [ ! -s "$T/bcf.err" ] || { cat "$T/bcf.err"; fail "bcftools view complains about $name.vcf"; }
  grep -q '^R ' "$T/$name.txt" || fail "$name: no region in the output"
  # Indels come left-aligned: bcftools moves none of them.
  bcftools norm -f "$D/ref.fa" "$T/$name.vcf" -o /dev/null 2>"$T/norm.err"
  grep -qE 'total/split/realigned/skipped:.[0-9]+/0/0/0' "$T/norm.err" || { cat "$T/norm.err"; fail "$name: bcftools norm moves our events"; }

  # Any thread count and shard size: the same outputs.
  run_driver "$DRIVER_TEST" "${ARGS[@]}" -t 1 --algo AsmProbe --vcf "$T/$name.1.vcf" "$T/$name.1.txt"
  expect_rc 0
  run_driver "$DRIVER_TEST" "${ARGS[@]}" -t 8 --shard_param 20000/5000 --algo AsmProbe --vcf "$T/$name.s.vcf" "$T/$name.s.txt"
  expect_rc 0
  for v in 1 s; do
    cmp -s "$T/$name.txt" "$T/$name.$v.txt" || fail "$name: regions differ with run $v"
    cmp -s "$T/$name.vcf" "$T/$name.$v.vcf" || fail "$name: events differ with run $v"
  done

  norm "$D/truth.vcf.gz" "$D/ref.fa" >"$T/truth"
  norm "$T/$name.vcf" "$D/ref.fa" >"$T/ours"
  comm -23 "$T/truth" "$T/ours" >"$T/missed"
  found=$(comm -12 "$T/truth" "$T/ours" | wc -l)
  echo "$name: $found of $(wc -l <"$T/truth") truth events found, $(wc -l <"$T/missed") missed"
  [ -s "$T/missed" ] || continue
  $PY "$HERE/asm_support.py" "$D/sample.bam" "$D/ref.fa" "$T/missed" >"$T/support"
  known=KNOWN_$name
  while read -r c p r a n; do
    if [ "$n" -lt "$MIN_SUPPORT" ]; then
      echo "  missed $c $p $r $a: $n supporting reads"
    elif grep -qxF "$c $p $r $a" <<<"${!known}"; then
      echo "  missed $c $p $r $a: known (see the list above)"
    else
      fail "$name: missed $c $p $r $a, shown by $n reads"
    fi
  done <"$T/support"
done
