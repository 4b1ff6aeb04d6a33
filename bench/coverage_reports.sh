#!/usr/bin/env bash
# What CoverageMetrics' reports cost: the same -t 8 run with every report
# omitted and no gene list, then with every report and a 500-gene list, on
# 2000 targets and on the whole genome (per-locus output written in both);
# samtools depth over the targets is printed as the peer.
# Usage: bench/coverage_reports.sh [BUILD_DIR] [DATA_DIR]  (defaults: build,
# the 10 Mb sample). Figures are the best of 3 runs, the two variants
# alternating; ratio = with reports / without.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
threads=${THREADS:-8}
min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }

# 2000 targets spread over the contigs; 500 genes of one to four exons.
awk 'NR == FNR { name[NR] = $1; len[NR] = $2; total += $2; k = NR; next } END {
       srand(5); OFS = "\t"
       for (c = 1; c <= k; c++) { n = int(2000 * len[c] / total + 0.5); s = 0
         for (i = 0; i < n; i++) { s += 20 + int(rand() * (len[c] / n - 300)); e = s + 60 + int(rand() * 200)
           print name[c], s, e; s = e } } }' "$ref.fai" /dev/null >"$tmp/t.bed"
awk 'NR == FNR { name[NR] = $1; len[NR] = $2; k = NR; next } END {
       srand(9); OFS = "\t"
       for (g = 0; g < 500; g++) { c = 1 + g % k; b = int(rand() * (len[c] - 20000)); n = 1 + int(rand() * 4)
         starts = ""; ends = ""; frames = ""; p = b
         for (x = 0; x < n; x++) { p += int(rand() * 3000); q = p + 100 + int(rand() * 1500)
           starts = starts p ","; ends = ends q ","; frames = frames "0,"; p = q }
         print 0, "NM_" g, name[c], "+", b, p, b + 10, p - 10, n, starts, ends, 0, "GENE" g, "cmpl", "cmpl", frames } }' \
  "$ref.fai" /dev/null >"$tmp/genes.txt"

echo "sample: $bam ($(du -h "$bam" | cut -f1)), driver -t $threads, $(wc -l <"$tmp/t.bed") targets, load: $(uptime | sed 's/.*load/load/')"
printf "%-46s %9s %9s %8s\n" "test" "with(s)" "without(s)" "ratio"
omit=(--omit_sample_stat --omit_locus_stat --omit_interval_stat)
for scope in targets genome; do
  where=()
  [ "$scope" = targets ] && where=(--interval "$tmp/t.bed")
  with="" without="" done_s=""
  for i in 1 2 3; do
    # Alternating order, outputs removed first: neither run pays for the
    # other's dirty pages.
    for variant in $([ $((i % 2)) = 1 ] && echo "without with" || echo "with without"); do
      rm -f "$tmp"/depth*
      if [ "$variant" = without ]; then
        without=$(min "$without" "$(seconds "$driver" -r "$ref" -i "$bam" -t "$threads" "${where[@]}" \
          --algo CoverageMetrics "${omit[@]}" "$tmp/depth")")
      else
        with=$(min "$with" "$(seconds "$driver" -r "$ref" -i "$bam" -t "$threads" "${where[@]}" \
          --algo CoverageMetrics --gene_list "$tmp/genes.txt" "$tmp/depth")")
        # The "done" stage: the reports written and every file closed.
        done_s=$(min "$done_s" "$(awk '$1 == "done:" {print $8}' "$tmp/err")")
      fi
    done
  done
  printf "%-46s %9.2f %9.2f %8.3f\n" "reports + 500 genes, $scope" "$with" "$without" "$(echo "$with / $without" | bc -l)"
  printf "%-46s %9.3f\n" "  of which the final stage (reports, closing)" "$done_s"
done
peer=$(seconds samtools depth -a -b "$tmp/t.bed" -o "$tmp/sd.txt" "$bam")
printf "%-46s %9.2f %9s %8s\n" "peer: samtools depth -a -b targets" "$peer" "-" "-"
