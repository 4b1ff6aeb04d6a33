# CoverageMetrics on two inputs of two samples (a simulated sample and half
# of its reads relabelled SAMPLE2 in a read group of its own) against
# samtools depth of each input: per sample, per read group and in total,
# at -t 1 and at -t 8 with small shards (also with overlapping mates
# counted once, --count_type 2).
# dataset: easy1
source "$E2E_LIB"
set -e
D=$DATASETS/easy1
REF=$D/ref.fa
S1=$D/sample.bam
samtools view -b -s 7.5 "$S1" |
  samtools addreplacerg -r '@RG\tID:s2\tSM:SAMPLE2\tLB:lib3\tPL:ILLUMINA' -m overwrite_all -o "$T/s2.bam" - 2>/dev/null
samtools index "$T/s2.bam"
printf 'chrA\t100000\t180000\nchrB\t0\t30000\nchrB\t399000\t400000\n' >"$T/regions.bed"

# Positions of the regions whose reference base is not N, as "contig:pos".
samtools faidx "$REF" $(awk '{printf "%s:%d-%d ", $1, $2 + 1, $3}' "$T/regions.bed") | awk '
  /^>/ {split(substr($1, 2), a, /[:-]/); c = a[1]; p = a[2] - 1; next}
  {for (i = 1; i <= length($0); i++) {p++; b = substr($0, i, 1); if (b != "N" && b != "n") print c ":" p}}' >"$T/loci"

# samtools depth of both inputs (one column each), keyed by locus, ref N dropped.
oracle() {
  samtools depth -a -b "$T/regions.bed" -Q 20 -q 20 "$@" "$S1" "$T/s2.bam" |
    awk 'NR == FNR {keep[$1] = 1; next} keep[$1 ":" $2] {print $1 ":" $2 "\t" $3 + $4 "\t" $3 "\t" $4}' "$T/loci" -
}
oracle >"$T/expected"
[ "$(wc -l <"$T/expected")" -eq "$(wc -l <"$T/loci")" ] || fail "oracle lines"

# run OUT DRIVER_OPTION... [-- ALGO_OPTION...]
run() {
  local out=$1 opts=(); shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  run_driver "$DRIVER" -r "$REF" -i "$S1" -i "$T/s2.bam" --interval "$T/regions.bed" "${opts[@]}" \
    --algo CoverageMetrics --partition sample --partition readgroup --min_map_qual 20 --min_base_qual 20 "$@" "$out"
  expect_rc 0
}
run "$T/d1" -t 1
expect_eq "$(head -1 "$T/d1")" \
  "$(printf 'Locus\tTotal_Depth\tsample_Average_Depth\treadgroup_Average_Depth\tSAMPLE1_Depth\tSAMPLE2_Depth\tSAMPLE1_rg_rg1_Depth\tSAMPLE1_rg_rg2_Depth\tSAMPLE2_rg_s2_Depth')" \
  "header"
tail -n +2 "$T/d1" | cut -f1,2,5,6 | cmp -s - "$T/expected" ||
  { tail -n +2 "$T/d1" | cut -f1,2,5,6 | diff - "$T/expected" | head >&2; fail "depths differ from samtools depth"; }
tail -n +2 "$T/d1" | awk -F'\t' '$5 != $7 + $8 || $6 != $9 || $3 != sprintf("%.2f", $2 / 2) || $4 != sprintf("%.2f", $2 / 3) {bad++; print} END {exit bad > 0}' |
  head -3 >&2 || fail "read-group columns do not add up to the samples"

run "$T/d8" -t 8 --shard_param 20000/700
cmp -s "$T/d1" "$T/d8" || fail "-t 1 and -t 8 with small shards differ"

run "$T/c1" -t 1 -- --count_type 2
run "$T/c8" -t 8 --shard_param 20000/700 -- --count_type 2
cmp -s "$T/c1" "$T/c8" || fail "--count_type 2: -t 1 and -t 8 with small shards differ"
# Counting overlaps once lowers the depth somewhere, never raises it.
tail -n +2 "$T/c1" | cut -f2 | paste - <(cut -f2 "$T/expected") |
  awk '$1 > $2 {up++} $1 < $2 {down++} END {exit !(up == 0 && down > 0)}' || fail "--count_type 2 depths"
