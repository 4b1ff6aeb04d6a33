#!/usr/bin/env bash
# Local assembly of given regions through the AsmProbe test algo, against
# freebayes on the same regions in the same run:
#   1. a 10 Mb 30x sample, regions around its truth events: probe wall time
#      at -t 8 (median of three runs) as a ratio of single-threaded freebayes
#      (goal <= 0.03), regions/s at -t 1 and -t 8, and the assembler's timer
#      shares;
#   2. one seed at 30x and 500x (1 Mb), the same regions: time per region
#      at 500x as a ratio of 30x, each the median of three -t 1 runs
#      (goal <= 25x), and the peak resident size at -t 8 (goal <= 1 GB).
# Usage: bash bench/assemble.sh [BUILD_DIR] [SAMPLE_10MB] [SAMPLE_30X] [SAMPLE_500X]
#   (make-dataset.sh DIR 10 30 1 easy; make-dataset.sh DIR 1 30 7 easy;
#    make-dataset.sh DIR 1 500 7 easy)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
big=${2:-/work/data/easy10}
low=${3:-/work/data/asm-s7x30}
high=${4:-/work/data/asm-deep1}
probe=$build/tests/driver_test
[ -x "$probe" ] || { echo "no $probe; build first" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
regions() {
  bcftools query -f '%CHROM\t%POS0\t%END\n' "$1/truth.vcf.gz" |
    awk 'BEGIN { OFS = "\t" } { b = $2 - 50; if (b < 0) b = 0; print $1, b, $3 + 50 }' >"$2"
}
wall() {  # seconds of one run, its standard error kept in $out/err
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null 2>"$out/err" || { tail "$out/err" >&2; exit 1; }
  e=$(date +%s.%N)
  echo "$s $e" | awk '{printf "%.3f", $2 - $1}'
}
median3() {  # median wall of three runs: one run of a second or less moves by
  # a fifth on a shared machine, more than the goals leave
  local a b c
  a=$(wall "$@"); b=$(wall "$@"); c=$(wall "$@")
  printf '%s\n' "$a" "$b" "$c" | sort -g | sed -n 2p
}
echo "machine shared with other jobs: figures are noisy"

regions "$big" "$out/big.bed"
n=$(wc -l <"$out/big.bed")
fb=$(wall freebayes -f "$big/ref.fa" -t "$out/big.bed" "$big/sample.bam")
t8=$(median3 "$probe" -r "$big/ref.fa" -i "$big/sample.bam" --interval "$out/big.bed" -t 8 --algo AsmProbe "$out/p8.txt")
cp "$out/err" "$out/timers8"
t1=$(wall "$probe" -r "$big/ref.fa" -i "$big/sample.bam" --interval "$out/big.bed" -t 1 --algo AsmProbe "$out/p1.txt")
regs=$(grep -c '^R ' "$out/p8.txt")
echo "10 Mb 30x, $n truth events, $regs regions:"
echo "  freebayes (1 thread) ${fb}s; probe -t 8 ${t8}s: ratio $(awk -v a="$t8" -v b="$fb" 'BEGIN{printf "%.3f", a/b}') (goal <= 0.03)"
echo "  regions/s: -t 1 $(awk -v r="$regs" -v t="$t1" 'BEGIN{printf "%.0f", r/t}'), -t 8 $(awk -v r="$regs" -v t="$t8" 'BEGIN{printf "%.0f", r/t}')"
echo "  timer shares of the assembly's user time (-t 8):"
awk '/^"(assemble|checkGraph|findHaplotype|assemble_[a-zA-Z_]*|trim_region)":/ {
  name = $1; gsub(/"/, "", name); sub(/:$/, "", name); user[name] = $4 }
  END { tot = user["assemble"] + user["findHaplotype"] + user["assemble_addRead"] + user["checkGraph"]
        for (k in user) printf "    %-28s %7.2fs %5.1f%%\n", k, user[k], 100 * user[k] / tot }' "$out/timers8" | sort

if [ ! -d "$low" ] || [ ! -d "$high" ]; then
  echo "no $low or $high: the 30x/500x part is skipped (make them with make-dataset.sh as above)"
  exit 0
fi
regions "$high" "$out/deep.bed"
for s in "$low" "$high"; do
  /usr/bin/time -v "$probe" -r "$s/ref.fa" -i "$s/sample.bam" --interval "$out/deep.bed" -t 8 --algo AsmProbe \
    "$out/d.txt" 2>"$out/time.$(basename "$s")" >/dev/null
  t1=$(median3 "$probe" -r "$s/ref.fa" -i "$s/sample.bam" --interval "$out/deep.bed" -t 1 --algo AsmProbe "$out/d1.txt")
  r=$(grep -c '^R ' "$out/d1.txt")
  rss=$(awk '/Maximum resident/ {print int($6 / 1024)}' "$out/time.$(basename "$s")")
  echo "$(basename "$s"): $r regions, $(awk -v t="$t1" -v r="$r" 'BEGIN{printf "%.2f", 1000*t/r}') ms per region (-t 1), peak RSS ${rss} MB at -t 8"
  echo "$t1 $r" >"$out/per.$(basename "$s")"
done
read -r a ra <"$out/per.$(basename "$low")"
read -r b rb <"$out/per.$(basename "$high")"
awk -v a="$a" -v b="$b" -v ra="$ra" -v rb="$rb" 'BEGIN { printf "500x / 30x time per region: %.1fx (goal <= 25x)\n", (b/rb)/(a/ra) }'
