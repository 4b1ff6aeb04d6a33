#!/usr/bin/env bash
# SV caller core on synthetic evidence (10^6 read-pair lines, 10^5 split
# records over three 50 Mb contigs, bench/sv_core_make.py): the time to parse
# the file, drop incomplete pairs, index the pairs and cluster them, as a
# ratio of `LC_ALL=C sort -t$'\t' -k7,7 --parallel=1` of the same file (the
# least work that brings the two ends of a pair together), on one core, wall
# and CPU time (the machine is shared: CPU time moves less with the load); then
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

# Each run prints "wall cpu" (cpu = user + system seconds).
sort_run() {
  LC_ALL=C /usr/bin/time -f '%e %U %S' taskset -c 0 sort -t$'\t' -k7,7 --parallel=1 "$ev" 2>&1 >/dev/null |
    tail -1 | awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }'
}
core_run() {
  taskset -c 0 "$build/tests/sv_harness" "$ev" /dev/null tumor_sample=T timing passes=cluster 2>&1 >/dev/null |
    awk '$2 == "load" || $2 == "filter" || $2 == "index" || $2 == "cluster" { w += $3; gsub(/\)/, "", $6); c += $6 }
         END { printf "%.3f %.3f\n", w, c }'
}
# Runs alternate (peer, ours, peer, ours, ...) so that both see the same
# load; the best of five of each, wall and CPU apart.
min() { awk -v c="$1" 'NR == 1 || $c < m { m = $c } END { printf "%.3f", m }'; }
runs=$(mktemp)
for _ in 1 2 3 4 5; do
  echo "sort $(sort_run)" >>"$runs"
  echo "core $(core_run)" >>"$runs"
done
t_sort=$(grep '^sort' "$runs" | min 2); c_sort=$(grep '^sort' "$runs" | min 3)
t_core=$(grep '^core' "$runs" | min 2); c_core=$(grep '^core' "$runs" | min 3)
rm -f "$runs"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "sort -k7,7 (peer):                       ${t_sort} s (cpu ${c_sort} s)"
echo "parse+FilterPairs+GenerateSortedMates+ClusterPairs: ${t_core} s (cpu ${c_core} s)"
echo "ratio core/sort: $(echo "scale=2; $t_core / $t_sort" | bc -l) wall, $(echo "scale=2; $c_core / $c_sort" | bc -l) cpu (target <= 1.5)"
taskset -c 0 "$build/tests/sv_harness" "$ev" "$work/sv_core.vcf" tumor_sample=T timing passes=cluster 2>"$work/timing.txt" >/dev/null
grep -E '^sv_harness: (load|filter|index|cluster|evaluate|peak)' "$work/timing.txt"
echo "records written: $(grep -vc '^#' "$work/sv_core.vcf")"
