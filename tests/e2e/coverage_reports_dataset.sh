# CoverageMetrics' reports on a simulated 1 Mb sample with 2000 targets and
# a 500-gene list, by sample and by read group, against the independent
# recomputation from samtools depth (coverage_oracle.py).
# dataset: easy1
source "$E2E_LIB"
set -e
D=$DATASETS/easy1
ORACLE=$(dirname "$0")/coverage_oracle.py

# 2000 targets of 60-260 bases, sorted, at least 20 bases apart.
awk 'BEGIN { srand(5); OFS = "\t"; split("chrA chrB", name); split("600000 400000", len)
       for (c = 1; c <= 2; c++) { s = 0; n = c == 1 ? 1200 : 800
         for (i = 0; i < n; i++) { s += 20 + int(rand() * (len[c] / n - 300)); e = s + 60 + int(rand() * 200)
           print name[c], s, e; s = e } } }' >"$T/t.bed"
# 500 coding genes of one to four exons (a few sharing names across contigs,
# some overlapping each other), and non-coding lines that must be dropped.
awk 'BEGIN { srand(9); OFS = "\t"; split("chrA chrB", name); split("600000 400000", len)
       for (g = 0; g < 560; g++) { c = 1 + (g % 5 == 0); L = len[c]; b = int(rand() * (L - 20000)); n = 1 + int(rand() * 4)
         starts = ""; ends = ""; frames = ""; p = b
         for (x = 0; x < n; x++) { p += int(rand() * 3000); q = p + 100 + int(rand() * 1500)
           starts = starts p ","; ends = ends q ","; frames = frames "0,"; p = q }
         gene = g < 500 ? "GENE" int(g * 0.97) : "NC" g; stat = g < 500 ? "cmpl" : "unk"
         print 0, "NM_" g, name[c], "+", b, p, b + 10, p - 10, n, starts, ends, 0, gene, stat, "cmpl", frames } }' >"$T/genes.txt"
[ "$(wc -l <"$T/t.bed")" -eq 2000 ] || fail "targets: $(wc -l <"$T/t.bed")"

for rg in rg1 rg2; do samtools view -b -r $rg -o "$T/$rg.bam" "$D/sample.bam"; done
samtools depth -a -b "$T/t.bed" "$T/rg1.bam" "$T/rg2.bam" >"$T/depth.tsv"
mkdir -p "$T/ours" "$T/oracle"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/sample.bam" --interval "$T/t.bed" -t 8 --shard_param 20000/2000 \
  --algo CoverageMetrics --partition sample --partition readgroup --gene_list "$T/genes.txt" "$T/ours/depth"
expect_rc 0
/usr/bin/python3 "$ORACLE" --ref "$D/ref.fa" --depth "$T/depth.tsv" --targets "$T/t.bed" --genes "$T/genes.txt" \
  --out "$T/oracle/depth" --part sample SAMPLE1 SAMPLE1 --part readgroup SAMPLE1_rg_rg1 SAMPLE1_rg_rg2
expect_eq "$(cd "$T/oracle" && ls | wc -l)" 14 "oracle reports"
for f in $(cd "$T/oracle" && ls); do
  diff "$T/oracle/$f" "$T/ours/$f" >"$T/diff" || { head -5 "$T/diff" >&2; fail "$f differs"; }
done
[ "$(wc -l <"$T/ours/depth.sample_interval_summary")" -eq 2001 ] || fail "interval summary lines"
[ "$(wc -l <"$T/ours/depth.sample_gene_summary")" -gt 100 ] || fail "few genes with depth"

# mosdepth's region means (mates' overlaps counted once) against our
# average_coverage with --count_type 1: within 1% on every target.
mosdepth -n -t 2 --by "$T/t.bed" "$T/md" "$D/sample.bam"
mkdir -p "$T/ct1"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/sample.bam" --interval "$T/t.bed" -t 4 --algo CoverageMetrics \
  --count_type 1 --omit_base_output "$T/ct1/depth"
expect_rc 0
far=$(paste <(gzip -dc "$T/md.regions.bed.gz") <(tail -n +2 "$T/ct1/depth.sample_interval_summary") |
  awk -F'\t' '$1 ":" $2 + 1 "-" $3 != $5 { print "misaligned " $5; exit }
              { d = $4 - $7; if (d < 0) d = -d; if (d > 0.01 * $4 + 0.005) print $5, $4, $7 }')
[ -z "$far" ] || fail "region means differ from mosdepth: $(echo "$far" | head -3)"
echo OK
