#!/usr/bin/env bash
# Haplotyper against freebayes and bcftools on the same sample, in one run:
#   - wall time of freebayes -f ref.fa sample.bam (one thread, the peer);
#   - Haplotyper at -t 1, 2, 4, 8 (ratios against freebayes; goal at -t 8
#     <= 0.1), --assemble_mode 4 at -t 8 (goal <= 0.02), gvcf mode at -t 8
#     (goal <= 1.3x variant mode and <= 0.13x freebayes);
#   - peak resident size (/usr/bin/time -v), output sizes;
#   - the phase-timer shares of the -t 8 run (and calc_inactive in gvcf);
#   - accuracy with vcfcmp.py: ours, freebayes (--min-qual 20) and
#     bcftools mpileup | call -mv (whose time is printed too).
# Usage: bash bench/haplotyper.sh [BUILD_DIR] [SAMPLE_DIR]
#   (SAMPLE_DIR from make-dataset.sh DIR 10 30 1 easy; default /work/data/easy10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
s=${2:-/work/data/easy10}
driver=$build/driver
[ -x "$driver" ] || { echo "no $driver; build first" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
score() { /usr/bin/python3 "$root/bench/makers/vcfcmp.py" "$s/ref.fa" "$s/truth.vcf.gz" "$@" | awk '{print "    " $0}'; }
wall() {  # seconds of one run; its standard error kept in $out/err
  local a b
  a=$(date +%s.%N)
  "$@" >"$out/stdout" 2>"$out/err" || { tail "$out/err" >&2; exit 1; }
  b=$(date +%s.%N)
  echo "$a $b" | awk '{printf "%.2f", $2 - $1}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo "machine shared with other jobs: figures are noisy"
echo "sample: $s"

fb=$(wall freebayes -f "$s/ref.fa" "$s/sample.bam")
mv "$out/stdout" "$out/fb.vcf"
bc=$(wall bash -c "bcftools mpileup -f '$s/ref.fa' '$s/sample.bam' 2>/dev/null | bcftools call -mv -Oz -o '$out/bc.vcf.gz' 2>/dev/null")
echo "freebayes (1 thread) ${fb}s; bcftools mpileup | call ${bc}s"

RUN=(-r "$s/ref.fa" -i "$s/sample.bam")
declare -A t
for n in 1 2 4 8; do
  t[$n]=$(wall "$driver" "${RUN[@]}" -t $n --algo Haplotyper "$out/h$n.vcf.gz")
  [ $n -eq 8 ] && cp "$out/err" "$out/timers8"
  echo "Haplotyper -t $n: ${t[$n]}s, $(ratio "${t[$n]}" "$fb") of freebayes"
done
echo "  speed-up -t 8 over -t 1: $(ratio "${t[1]}" "${t[8]}")x (goal at -t 8: <= 0.1 of freebayes)"
m4=$(wall "$driver" "${RUN[@]}" -t 8 --algo Haplotyper --assemble_mode 4 "$out/m4.vcf.gz")
echo "--assemble_mode 4 (no assembly) -t 8: ${m4}s, $(ratio "$m4" "$fb") of freebayes (goal <= 0.02)"
/usr/bin/time -v "$driver" "${RUN[@]}" -t 8 --algo Haplotyper --emit_mode gvcf "$out/g.g.vcf.gz" \
  >/dev/null 2>"$out/gerr"
gv=$(awk '/Elapsed \(wall clock\)/ { n = split($NF, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.2f", s }' "$out/gerr")
echo "gvcf mode -t 8: ${gv}s, $(ratio "$gv" "${t[8]}")x variant mode (goal <= 1.3), $(ratio "$gv" "$fb") of freebayes (goal <= 0.13)"
/usr/bin/time -v "$driver" "${RUN[@]}" -t 8 --algo Haplotyper "$out/r.vcf.gz" >/dev/null 2>"$out/rss"
echo "peak RSS -t 8: variant $(awk '/Maximum resident/ {print int($6 / 1024)}' "$out/rss") MB, gvcf $(awk '/Maximum resident/ {print int($6 / 1024)}' "$out/gerr") MB"
echo "output sizes: VCF $(stat -c %s "$out/h8.vcf.gz") bytes, gVCF $(stat -c %s "$out/g.g.vcf.gz") bytes"

shares() {  # user-time shares of the named phase timers
  awk '/^[a-z_]+: [0-9]+ calls/ { name = $1; sub(/:$/, "", name); user[name] = $4; all += 0 }
       /^overall:/ { total = $4 }
       END { for (k in user) if (user[k] / total >= 0.005) printf "    %-16s %8.2fs %5.1f%%\n", k, user[k], 100 * user[k] / total }' "$1" | sort -k2 -nr
}
echo "phase timers of the -t 8 variant run (share of all user time):"
shares "$out/timers8"
echo "phase timers of the gvcf run:"
shares "$out/gerr" | grep -E 'calc_inactive|calc_region|pairhmm|assemble_region|region' || true

echo "accuracy (vcfcmp.py):"
echo "  Haplotyper:"
score "$out/h8.vcf.gz"
echo "  Haplotyper gvcf (--min-qual 30):"
score "$out/g.g.vcf.gz" --min-qual 30
echo "  freebayes (--min-qual 20):"
score "$out/fb.vcf" --min-qual 20
echo "  bcftools mpileup | call -mv:"
score "$out/bc.vcf.gz"
