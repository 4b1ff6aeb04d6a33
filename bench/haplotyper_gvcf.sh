#!/usr/bin/env bash
# Haplotyper gVCF mode against variant mode on one sample, in one run:
# wall and user time of each mode at the given thread counts (runs
# alternated, REPEATS of each, the median kept), the ratio gvcf / variant
# (goal at -t 8: <= 1.3), the calc_inactive share of the gvcf run's user
# time, output sizes, and with FB=1 the ratio to freebayes' single-thread
# time (goal at -t 8: <= 0.13). The machine is shared: read the ratios and
# the load printed with them.
# Usage: bash bench/haplotyper_gvcf.sh [BUILD_DIR] [SAMPLE_DIR] [THREADS="8 1"] [REPEATS=3]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
s=${2:-/work/data/easy10}
threads=${3:-8 1}
repeats=${4:-3}
driver=$build/driver
[ -x "$driver" ] || { echo "no $driver; build first" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# "wall user" seconds of one run; its standard error kept in $out/err
run() {
  /usr/bin/time -f "%e %U" -o "$out/time" "$@" >/dev/null 2>"$out/err" || { tail "$out/err" >&2; exit 1; }
  cat "$out/time"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo "sample: $s; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for t in $threads; do
  : >"$out/v" ; : >"$out/g"
  for ((r = 0; r < repeats; r++)); do
    run "$driver" -r "$s/ref.fa" -i "$s/sample.bam" -t "$t" --algo Haplotyper "$out/v.vcf.gz" >>"$out/v"
    run "$driver" -r "$s/ref.fa" -i "$s/sample.bam" -t "$t" --algo Haplotyper --emit_mode gvcf "$out/g.g.vcf.gz" >>"$out/g"
    cp "$out/err" "$out/gerr"
  done
  vw=$(cut -d' ' -f1 "$out/v" | median); gw=$(cut -d' ' -f1 "$out/g" | median)
  vu=$(cut -d' ' -f2 "$out/v" | median); gu=$(cut -d' ' -f2 "$out/g" | median)
  echo "-t $t: variant ${vw}s (user ${vu}s), gvcf ${gw}s (user ${gu}s): wall ratio $(ratio "$gw" "$vw")," \
    "user ratio $(ratio "$gu" "$vu") (goal <= 1.3); runs: variant $(cut -d' ' -f1 "$out/v" | tr '\n' ' ')" \
    "gvcf $(cut -d' ' -f1 "$out/g" | tr '\n' ' ')"
  awk '/^calc_inactive:/ { c = $4 } /^overall:/ { o = $4 } END { if (o > 0) printf "  calc_inactive %.2fs user, %.1f%% of the gvcf run\n", c, 100 * c / o }' "$out/gerr"
  [ "$t" = "$(echo $threads | cut -d' ' -f1)" ] && g8=$gw
done
echo "output sizes: VCF $(stat -c %s "$out/v.vcf.gz") bytes, gVCF $(stat -c %s "$out/g.g.vcf.gz") bytes"
if [ "${FB:-0}" = 1 ]; then
  fb=$(run freebayes -f "$s/ref.fa" "$s/sample.bam" | cut -d' ' -f1)
  echo "freebayes (1 thread) ${fb}s; gvcf -t $(echo $threads | cut -d' ' -f1) $(ratio "$g8" "$fb") of it (goal <= 0.13)"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
