#!/usr/bin/env bash
# SV caller core on synthetic evidence (10^6 read-pair lines, 10^5 split
# records over three 50 Mb contigs, bench/sv_core_make.py): the time to parse
# the file, drop incomplete pairs, index the pairs and cluster them, as a
# ratio of `LC_ALL=C sort -t$'\t' -k7,7 --parallel=1` of the same file (the
# least work that brings the two ends of a pair together), on one core; then
# the time of the pair-cluster evaluation and the harness's peak resident size.
# Usage: bash bench/sv_core.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=${2:-$(mktemp -d)}
mkdir -p "$work"
ev=$work/sv_core_ev.txt
[ -s "$ev" ] || /usr/bin/python3 "$root/bench/sv_core_make.py" 1000000 100000 1 >"$ev"
echo "machine shared with other jobs: figures are noisy"
echo "evidence: $(wc -l <"$ev") lines, $(du -h "$ev" | cut -f1)"

secs() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -1; }
best() {  # best of three runs of a command, in seconds
  local b="" t
  for _ in 1 2 3; do
    t=$("$@")
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
sort_run() { LC_ALL=C secs taskset -c 0 sort -t$'\t' -k7,7 --parallel=1 "$ev"; }
core_run() {
  taskset -c 0 "$build/tests/sv_harness" "$ev" /dev/null tumor_sample=T timing passes=cluster 2>&1 >/dev/null |
    awk '$2 == "load" || $2 == "filter" || $2 == "index" || $2 == "cluster" { s += $3 } END { printf "%.3f\n", s }'
}
t_sort=$(best sort_run)
t_core=$(best core_run)
echo "sort -k7,7 (peer):                       ${t_sort} s"
echo "parse+FilterPairs+GenerateSortedMates+ClusterPairs: ${t_core} s"
echo "ratio core/sort: $(echo "scale=2; $t_core / $t_sort" | bc -l) (target <= 1.5)"
taskset -c 0 "$build/tests/sv_harness" "$ev" "$work/sv_core.vcf" tumor_sample=T timing passes=cluster 2>"$work/timing.txt" >/dev/null
grep -E '^sv_harness: (load|filter|index|cluster|evaluate|peak)' "$work/timing.txt"
echo "records written: $(grep -vc '^#' "$work/sv_core.vcf")"
