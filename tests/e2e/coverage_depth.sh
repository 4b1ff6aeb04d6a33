# CoverageMetrics per-locus output against samtools depth: per read group
# and per sample, in intervals that cut the contigs, with and without
# deletions; the same bytes whatever the thread count and shard size;
# reference N positions dropped; --omit_base_output; labels of read groups
# without a sample.
source "$E2E_LIB"
set -e
REF=$EXAMPLES_DIR/ref.fa
BAM=$EXAMPLES_DIR/sample.bam
printf 'chrA\t999\t25000\nchrA\t30000\t30500\nchrB\t0\t700\nchrB\t79000\t80000\n' >"$T/regions.bed"

# samtools depth of one input, the depth column alone.
sdepth() { samtools depth -a -b "$T/regions.bed" -Q 20 "$@" | cut -f3; }
for rg in rg1 rg2; do
  samtools view -b -r "$rg" -o "$T/$rg.bam" "$BAM"
  samtools index "$T/$rg.bam"
  sdepth -q 20 "$T/$rg.bam" >"$T/$rg.depth"
done
samtools depth -a -b "$T/regions.bed" -Q 20 -q 20 "$BAM" | awk '{print $1 ":" $2 "\t" $3}' >"$T/all.depth"

# Per read group and per sample (two read groups of one sample summed).
# cov OUT DRIVER_OPTION... -- ALGO_OPTION...
cov() {
  local out=$1 opts=(); shift
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  run_driver "$DRIVER" -r "$REF" -i "$BAM" "${opts[@]}" --algo CoverageMetrics "$@" "$out"
  expect_rc 0
}
cov "$T/d1" -t 1 --interval "$T/regions.bed" -- --partition readgroup --partition sample \
  --min_map_qual 20 --min_base_qual 20
expect_eq "$(head -1 "$T/d1")" \
  "$(printf 'Locus\tTotal_Depth\tsample_Average_Depth\treadgroup_Average_Depth\tSAMPLE1_Depth\tSAMPLE1_rg_rg1_Depth\tSAMPLE1_rg_rg2_Depth')" \
  "header"
tail -n +2 "$T/d1" | cut -f1,2 >"$T/ours.total"
cmp -s "$T/ours.total" "$T/all.depth" || { diff "$T/ours.total" "$T/all.depth" | head >&2; fail "total depth differs from samtools"; }
tail -n +2 "$T/d1" | cut -f3- | paste - "$T/rg1.depth" "$T/rg2.depth" | awk -F'\t' '
  function fmt(x) { return sprintf("%.2f", x) }
  $3 != $6 + $7 || $4 != $6 || $5 != $7 || $1 != fmt($3) || $2 != fmt(($4 + $5) / 2) {bad++; if (bad < 5) print NR ": " $0}
  END {exit bad > 0}' >&2 || fail "per read group or per sample depth differs from samtools"
[ "$(tail -n +2 "$T/d1" | wc -l)" -eq "$(wc -l <"$T/all.depth")" ] || fail "line count"

# Threads and shard sizes: the same bytes, no parts left.
mkdir -p "$T/t8"
cov "$T/t8/d8" -t 8 --shard_param 3000/250 --interval "$T/regions.bed" -- --partition readgroup --partition sample \
  --min_map_qual 20 --min_base_qual 20
cmp -s "$T/d1" "$T/t8/d8" || fail "-t 1 and -t 8 with small shards differ"
[ "$(ls "$T/t8" | grep -c '^d8_[0-9]')" -eq 0 ] || fail "parts left: $(ls "$T/t8")"

# Deletions in the depth: samtools -J (no base-quality bound: samtools
# judges a deletion by the base next to it, we never do).
cov "$T/del" -t 4 -- --include_del --min_map_qual 20 --print_base_counts
samtools depth -a -J -Q 20 "$BAM" | awk '{print $1 ":" $2 "\t" $3}' >"$T/all.J"
tail -n +2 "$T/del" | cut -f1,2 | cmp -s - "$T/all.J" || fail "--include_del differs from samtools depth -J"
# The base counts: A C G T N sum to the depth without the D count.
tail -n +2 "$T/del" | awk -F'\t' '{split($5, f, /[: ]/); if (f[2] + f[4] + f[6] + f[8] + f[10] + f[12] != $4 || f[11] != "D") {bad++; print}} END {exit bad > 0}' |
  head -3 >&2 || fail "base counts do not add up to the depth"
grep -q 'D:[1-9]' "$T/del" || fail "no deletion counted"

# Reference N: no line unless --include_ref_N.
awk 'BEGIN {n = 0} /^>/ {print; c = $0; next} c == ">chrA" && n < 2 {gsub(/[ACGTacgt]/, "N"); n++} {print}' "$REF" >"$T/refN.fa"
samtools faidx "$T/refN.fa"
nlen=$(awk '/^>chrA/ {f = 1; next} f {print length($0); exit}' "$REF")
run_driver "$DRIVER" -r "$T/refN.fa" -i "$BAM" --interval chrA:1-1000 --algo CoverageMetrics "$T/n1"
expect_rc 0
expect_eq "$(tail -n +2 "$T/n1" | head -1 | cut -f1)" "chrA:$((2 * nlen + 1))" "first position after the N run"
expect_eq "$(tail -n +2 "$T/n1" | wc -l)" "$((1000 - 2 * nlen))" "lines without the N run"
run_driver "$DRIVER" -r "$T/refN.fa" -i "$BAM" --interval chrA:1-1000 --algo CoverageMetrics --include_ref_N "$T/n2"
expect_rc 0
expect_eq "$(tail -n +2 "$T/n2" | wc -l)" 1000 "lines with --include_ref_N"

# --omit_base_output: the output exists and is empty; no parts.
mkdir -p "$T/omit"
cov "$T/omit/depth" -t 8 --shard_param 5000/500 -- --omit_base_output
[ -f "$T/omit/depth" ] && [ ! -s "$T/omit/depth" ] || fail "--omit_base_output did not leave an empty output"
[ "$(ls "$T/omit" | grep -c '^depth_[0-9]')" -eq 0 ] || fail "--omit_base_output made parts"

# A read group without LB: "null" in its library label; two read groups of
# one library share a column, labelled by the first one's sample.
{
  printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:120000\n@SQ\tSN:chrB\tLN:80000\n'
  printf '@RG\tID:x\tSM:S1\n@RG\tID:y\tSM:S1\tLB:L1\n@RG\tID:z\tSM:S2\tLB:L1\n'
  printf 'r1\t0\tchrA\t11\t60\t5M\t*\t0\t0\tACGTA\tIIIII\tRG:Z:x\n'
  printf 'r2\t0\tchrA\t13\t60\t5M\t*\t0\t0\tACGTA\tIIIII\tRG:Z:y\n'
  printf 'r3\t0\tchrA\t13\t60\t5M\t*\t0\t0\tACGTA\tIIIII\tRG:Z:z\n'
} | samtools view -b -o "$T/nolb.bam" -
samtools index "$T/nolb.bam"
run_driver "$DRIVER" -r "$REF" -i "$T/nolb.bam" --interval chrA:11-20 --algo CoverageMetrics \
  --partition library --partition readgroup --partition sample "$T/nolb"
expect_rc 0
expect_eq "$(head -1 "$T/nolb")" \
  "$(printf 'Locus\tTotal_Depth\tsample_Average_Depth\treadgroup_Average_Depth\tlibrary_Average_Depth\tS1_Depth\tS2_Depth\tS1_rg_x_Depth\tS1_rg_y_Depth\tS2_rg_z_Depth\tS1_lb_null_Depth\tS1_lb_L1_Depth')" \
  "labels"
expect_eq "$(sed -n 4p "$T/nolb")" "$(printf 'chrA:13\t3\t1.50\t1.00\t1.50\t2\t1\t1\t1\t1\t1\t2')" "line with three read groups"
