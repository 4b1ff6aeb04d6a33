# CoverageMetrics' reports against an independent recomputation
# (coverage_oracle.py) from samtools depth per read group, for three bin
# settings, two partition types and a gene list; the same reports at any
# thread count and shard size; the omit options; the messages.
source "$E2E_LIB"
set -e
BAM=$EXAMPLES_DIR/sample.bam
ORACLE=$(dirname "$0")/coverage_oracle.py

# The example reference with chrA [20000, 20600) made N: one target wholly
# inside (no counted position) and one across its end.
awk 'BEGIN {w = 0} /^>/ {c = $1; p = 0; print; next}
     { out = ""; for (i = 1; i <= length($0); i++) { ch = substr($0, i, 1)
         if (c == ">chrA" && p >= 20000 && p < 20600) ch = "N"; out = out ch; p++ } print out }' \
  "$EXAMPLES_DIR/ref.fa" >"$T/ref.fa"
samtools faidx "$T/ref.fa"
REF=$T/ref.fa

# 60 targets of 50-250 bases, sorted, at least 10 bases apart, plus the two
# around the N stretch.
awk 'BEGIN { srand(11); OFS = "\t"
       for (c = 0; c < 2; c++) { L = c == 0 ? 120000 : 80000; name = c == 0 ? "chrA" : "chrB"; s = 100
         for (i = 0; i < 30; i++) { s += 200 + int(rand() * (L / 32)); e = s + 50 + int(rand() * 200)
           if (e >= L - 10) break; if (name == "chrA" && e > 19900 && s < 20700) { s = e; continue }
           print name, s, e; s = e } } }' >"$T/t0.bed"
printf 'chrA\t20100\t20300\nchrA\t20550\t20700\n' >>"$T/t0.bed"
sort -k1,1 -k2,2n "$T/t0.bed" >"$T/t.bed"

# Genes over the example contigs: GENE_A on both contigs, a transcript
# without a coding region (dropped), exons and introns under the targets.
G='0	NM_1	chrA	+	1000	19000	1200	18800	3	1000,6000,15000,	2000,9000,19000,	0	GENE_A	cmpl	cmpl	0,1,2,
0	NM_2	chrA	-	3000	70000	3100	69000	2	3000,40000,	3500,70000,	0	GENE_B	incmpl	cmpl	0,0,
0	NR_3	chrA	+	70000	100000	70000	70000	1	70000,	100000,	0	NONCODING	none	none	-1,
0	NM_4	chrB	+	10000	70000	10500	69000	2	10000,50000,	30000,70000,	0	GENE_C	cmpl	incmpl	0,0,
0	NM_5	chrB	+	1000	9000	1100	8900	1	1000,	9000,	0	GENE_A	cmpl	cmpl	0,
0	NM_6	chrB	+	75000	79000	75100	78900	1	75000,	79000,	0	GENE_D	cmpl	cmpl	0,'
printf '# refGene over the example contigs\n%s\n' "$G" >"$T/genes.txt"
printf '0\tNM_9\tchrA\t+\t0\t10\t2\t8\t1\t0,\t10,\t0\tGENE_E\tcmpl\tcmpl\t0,\n' >>"$T/genes.txt"

# Depth per read group (rg1 is lib1, rg2 lib2; both SAMPLE1).
for rg in rg1 rg2; do samtools view -b -r $rg -o "$T/$rg.bam" "$BAM"; done
samtools depth -a -b "$T/t.bed" "$T/rg1.bam" "$T/rg2.bam" >"$T/depth.tsv"
[ -s "$T/depth.tsv" ] || fail "samtools depth gave nothing"

REPORTS="summary statistics cumulative_coverage_counts cumulative_coverage_proportions interval_summary interval_statistics gene_summary"
# check_run NAME "DRIVER_OPTIONS" ALGO_OPTIONS -- ORACLE_ARGS: driver and
# oracle into $T/NAME and $T/NAME.oracle; every report of both types equal,
# text for text.
check_run() {
  local name=$1 opts=$2; shift 2
  local args=() oargs=()
  while [ "$1" != "--" ]; do args+=("$1"); shift; done
  shift; oargs=("$@")
  mkdir -p "$T/$name" "$T/$name.oracle"
  # shellcheck disable=SC2086
  run_driver "$DRIVER" -r "$REF" -i "$BAM" --interval "$T/t.bed" $opts --algo CoverageMetrics --partition sample \
    --partition library --gene_list "$T/genes.txt" "${args[@]}" "$T/$name/depth"
  expect_rc 0
  /usr/bin/python3 "$ORACLE" --ref "$REF" --depth "$T/depth.tsv" --targets "$T/t.bed" --genes "$T/genes.txt" \
    --out "$T/$name.oracle/depth" --part sample SAMPLE1 SAMPLE1 --part library SAMPLE1_lb_lib1 SAMPLE1_lb_lib2 \
    "${oargs[@]}"
  for type in sample library; do
    for r in $REPORTS; do
      f=depth.${type}_$r
      [ -f "$T/$name/$f" ] || fail "$name: no $f"
      diff "$T/$name.oracle/$f" "$T/$name/$f" >"$T/diff" || { head -5 "$T/diff" >&2; fail "$name: $f differs"; }
    done
  done
}

check_run def "-t 8 --shard_param 3000/500" --
check_run log20 "-t 1" --histogram_low 1 --histogram_high 500 --histogram_bin_count 20 --cov_thresh 10 --cov_thresh 30 \
  -- --bins 1,500,20,log --thresh 10 --thresh 30
check_run lin10 "-t 3" --histogram_scale linear --histogram_low 5 --histogram_high 100 --histogram_bin_count 10 \
  -- --bins 5,100,10,linear

# The region wholly in N has no line; the one across the N stretch starts
# counting at 20600; GENE_D has no target and no line.
grep -q '^chrA:20101-20300' "$T/def/depth.sample_interval_summary" && fail "all-N region has a line"
grep -q '^chrA:20551-20700' "$T/def/depth.sample_interval_summary" || fail "partly-N region has no line"
grep -q '^GENE_D' "$T/def/depth.sample_gene_summary" && fail "gene without depth has a line"
grep -q '^GENE_A' "$T/def/depth.sample_gene_summary" || fail "GENE_A has no line"

# Only N positions counted: no report but the gene summaries, with their headers.
mkdir -p "$T/alln"
run_driver "$DRIVER" -r "$REF" -i "$BAM" --interval chrA:20101-20300 --algo CoverageMetrics --partition sample \
  --partition library --gene_list "$T/genes.txt" "$T/alln/depth"
expect_rc 0
expect_eq "$(cd "$T/alln" && ls | tr '\n' ' ')" "depth depth.library_gene_summary depth.sample_gene_summary " "all-N run files"
expect_eq "$(cat "$T/alln/depth.sample_gene_summary")" "$(head -1 "$T/def/depth.sample_gene_summary")" "all-N gene summary"

# One thread and small shards: the same reports.
mkdir -p "$T/t1"
run_driver "$DRIVER" -r "$REF" -i "$BAM" --interval "$T/t.bed" -t 1 --algo CoverageMetrics --partition sample \
  --partition library --gene_list "$T/genes.txt" "$T/t1/depth"
expect_rc 0
for type in sample library; do
  for r in $REPORTS; do cmp -s "$T/def/depth.${type}_$r" "$T/t1/depth.${type}_$r" || fail "$type $r: -t 1 differs"; done
done

# The three omit options without a gene list: no report, the per-locus output still written.
mkdir -p "$T/omit"
run_driver "$DRIVER" -r "$REF" -i "$BAM" --interval "$T/t.bed" -t 4 --algo CoverageMetrics --omit_sample_stat \
  --omit_locus_stat --omit_interval_stat "$T/omit/depth"
expect_rc 0
expect_eq "$(ls "$T/omit")" "depth" "files with every report omitted"
[ -s "$T/omit/depth" ] || fail "per-locus output empty"

# Without intervals every contig is a region, named in the interval summary
# when the run is complete (the run's regions must outlive its shards; glibc
# overwrites freed memory here, so a name read after it was freed shows).
mkdir -p "$T/whole"
MALLOC_PERTURB_=165 run_driver "$DRIVER" -r "$REF" -i "$BAM" -t 4 --shard_param 30000 --algo CoverageMetrics \
  "$T/whole/depth"
expect_rc 0
expect_eq "$(cut -f1 "$T/whole/depth.sample_interval_summary" | tr '\n' ' ')" "Target chrA:1-120000 chrB:1-80000 " \
  "whole-contig regions"

# Messages. An unopenable report; a full disk under a report.
mkdir -p "$T/bad/depth.sample_summary"
run_driver "$DRIVER" -r "$REF" -i "$BAM" --interval "$T/t.bed" --algo CoverageMetrics "$T/bad/depth"
[ "$RC" -ne 0 ] || fail "unopenable report: status 0"
expect_err "CoverageMetrics: cannot open file $T/bad/depth.sample_summary, Is a directory"
mkdir -p "$T/full"
ln -s /dev/full "$T/full/depth.sample_interval_statistics"
run_driver "$DRIVER" -r "$REF" -i "$BAM" --interval "$T/t.bed" --algo CoverageMetrics "$T/full/depth"
[ "$RC" -ne 0 ] || fail "full disk: status 0"
expect_err "CoverageMetrics: failed to write file $T/full/depth.sample_interval_statistics, No space left on device"

# Gene lists that do not load: the table's message, then the algo's.
good='0	NM_1	chrA	+	100	200	110	190	2	100,150,	120,200,	0	G	cmpl	cmpl	0,0,'
printf '%s\n' "$good" | cut -f1-15 >"$T/cols.txt"
printf '%s\n' "$good" | sed 's/\tcmpl\tcmpl/\tCmpl\tcmpl/' >"$T/stat.txt"
printf '%s\n' "$good" | sed 's/100,150,/100/' >"$T/count.txt"
while IFS='|' read -r file message; do
  run_driver "$DRIVER" -r "$REF" -i "$BAM" --algo CoverageMetrics --gene_list "$file" "$T/g/depth"
  expect_rc 1
  expect_err "$message"
  expect_err "CoverageMetrics: failed to load $file"
done <<EOF
$T/none.txt|Failed to open RefSeq file $T/none.txt, No such file or directory
$T/cols.txt|Failed to parse transcripts in RefSeq file $T/cols.txt, expecting at least 16 columns
$T/stat.txt|Unknown cds stat descr at line "${good/cmpl/Cmpl}" in RefSeq file $T/stat.txt
$T/count.txt|Exon starts or ends or frames count does not match exonCount at line "${good/100,150,/100}" in RefSeq file $T/count.txt
EOF

# Bin settings that give no usable bins, refused naming the option.
while IFS='|' read -r opts message; do
  # shellcheck disable=SC2086
  run_driver "$DRIVER" -r "$REF" -i "$BAM" --algo CoverageMetrics $opts "$T/h/depth"
  expect_rc 1
  expect_err "CoverageMetrics: $message"
done <<'EOF'
--histogram_low -3|histogram_low must not be negative
--histogram_low 50 --histogram_high 50|histogram_high must be greater than histogram_low
--histogram_bin_count 0|histogram_bin_count must be at least 1
--histogram_scale linear --histogram_high 900000 --histogram_bin_count 200000|histogram_bin_count gives more than 100000 bins
EOF
echo OK
