#!/usr/bin/env bash
# CoverageMetrics against mosdepth on the same sample, both at -t 8:
# - per-base output: ours writes one text line per position (`depth`) plus
#   the reports; mosdepth writes its per-base runs (bgzipped BED) and its
#   summary and distribution files;
# - without per-base output: ours with --omit_base_output (reports only) vs
#   mosdepth with per-base output and vs mosdepth -n (no per-base output).
# Both with mapping quality 20 and the same read filter (unmapped,
# secondary, QC-failed and duplicate reads dropped).
# Also with --shard_param 250000 (40 shards instead of 10).
# Usage: bench/coverage.sh [BUILD_DIR] [DATA_DIR] (ref.fa, sample.bam;
# default the 10 Mb sample). Best of 3 runs each; ratio = ours/peer. The
# machine is shared: figures are noisy (the load is printed).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
report_width=52

echo "sample: $bam ($(du -h "$bam" | cut -f1)); load: $(uptime | sed 's/.*load average: //')"
printf "%-52s %9s %9s %8s\n" "test" "ours(s)" "peer(s)" "ratio"
peer=$(best mosdepth -t 8 -Q 20 -F 1796 "$tmp/md" "$bam")
peerN=$(best mosdepth -n -t 8 -Q 20 -F 1796 "$tmp/mdn" "$bam")
ours=$(best "$driver" -r "$ref" -i "$bam" -t 8 --algo CoverageMetrics --min_map_qual 20 "$tmp/depth")
echo "per-locus lines: $(($(wc -l <"$tmp/depth") - 1))"
report "CoverageMetrics -t 8 vs mosdepth -t 8" "$ours" "$peer"
ours=$(best "$driver" -r "$ref" -i "$bam" -t 8 --algo CoverageMetrics --min_map_qual 20 --omit_base_output \
  "$tmp/depth")
report "CoverageMetrics --omit_base_output vs mosdepth -t 8" "$ours" "$peer"
report "CoverageMetrics --omit_base_output vs mosdepth -n -t 8" "$ours" "$peerN"
# The default 1 Mb shards leave threads idle at the end of a 10 Mb sample
# (10 shards on 8 threads); quarter shards balance them.
ours=$(best "$driver" -r "$ref" -i "$bam" -t 8 --shard_param 250000 --algo CoverageMetrics --min_map_qual 20 \
  "$tmp/depth")
report "same, --shard_param 250000 vs mosdepth -t 8" "$ours" "$peer"
ours=$(best "$driver" -r "$ref" -i "$bam" -t 8 --shard_param 250000 --algo CoverageMetrics --min_map_qual 20 \
  --omit_base_output "$tmp/depth")
report "same, --omit_base_output vs mosdepth -t 8" "$ours" "$peer"
report "same, --omit_base_output vs mosdepth -n -t 8" "$ours" "$peerN"
echo "load after: $(uptime | sed 's/.*load average: //')"
