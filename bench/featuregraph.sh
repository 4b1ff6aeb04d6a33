#!/usr/bin/env bash
# The feature-graph assembler (AsmProbe mode 2) against the read-threading
# assembler (mode 0) on deep amplicons, one thread: reads/s of both at
# 2,000x and 10,000x. Goals: mode 2 takes at most half of mode 0's time at
# 10,000x, and its reads/s at 10,000x stays within 20% of that at 2,000x.
# Four amplicons (1 kb each, two haplotypes with phased SNPs and a
# deletion), one region each, are simulated with wgsim and aligned with bwa
# here. Both depths are measured the same way: the assemblers' own CPU time
# (user + system of their phase timers) summed over the four regions, best
# of five runs. Four regions per run make the 2,000x figure about 160 ms, so
# the CPU clock's 4 ms ticks and the first call's one-off costs (first
# touches of code and memory) weigh a few percent, not the 10-20% one
# 40 ms region gave.
# Usage: bash bench/featuregraph.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
probe=$build/tests/driver_test
[ -x "$probe" ] || { echo "no $probe; build first" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cd "$out"
/usr/bin/python3 - <<'PY'
import random
rng = random.Random(11)
o = lambda b: "C" if b == "A" else "A"
fa = {"amp": "", "h1": "", "h2": ""}
with open("amp.bed", "w") as bed:
    for c in range(1, 5):
        ref = "".join(rng.choice("ACGT") for _ in range(1000))
        h1, h2 = list(ref), list(ref)
        h1[420] = o(ref[420]); h1[540] = o(ref[540]); h2[470] = o(ref[470])
        h2 = "".join(h2); h2 = h2[:501] + h2[504:]
        for n, s in (("amp", ref), ("h1", "".join(h1)), ("h2", h2)):
            fa[n] += ">amp%d\n%s\n" % (c, s)
        bed.write("amp%d\t380\t620\n" % c)
for n, text in fa.items():
    open(n + ".fa", "w").write(text)
PY
samtools faidx amp.fa
bwa index amp.fa 2>/dev/null
for depth in 2000 10000; do
  pairs=$((4 * depth * 1000 / 600))  # wgsim spreads them over the four amplicons
  for h in 1 2; do
    wgsim -S $((h + depth)) -N $pairs -1 150 -2 150 -d 320 -s 30 -e 0.002 -r 0 -R 0 h$h.fa a$h.fq b$h.fq >/dev/null 2>&1
  done
  cat a1.fq a2.fq >r1.fq
  cat b1.fq b2.fq >r2.fq
  bwa mem -t 4 -R '@RG\tID:a\tSM:s' amp.fa r1.fq r2.fq 2>/dev/null | samtools sort -o d$depth.bam - 2>/dev/null
  samtools index d$depth.bam
done
echo "machine shared with other jobs: figures are noisy"
# CPU seconds (user + system) of the assembler's own timers in one run (the driver's start-up
# and reading are the same for both modes): best of 5.
best() {
  local mode=$1 b="" t
  shift
  for i in 1 2 3 4 5; do
    "$@" >/dev/null 2>err || { tail err >&2; exit 1; }
    if [ "$mode" = 2 ]; then
      t=$(awk '$1 == "fg_assemble:" {print $4 + $6}' err)
    else
      t=$(awk '$1 ~ /^"(assemble|assemble_addRead|checkGraph|findHaplotype)":$/ {s += $4 + $6} END {print s}' err)
    fi
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
for depth in 2000 10000; do
  reads=$(samtools view -c -q 20 d$depth.bam amp1:280-720 amp2:280-720 amp3:280-720 amp4:280-720)
  for mode in 0 2; do
    t=$(best $mode "$probe" -r amp.fa -i d$depth.bam --interval amp.bed -t 1 --progress 0 --algo AsmProbe --assemble_mode $mode o.txt)
    echo "$depth $mode $t $reads" >>times
    printf "%6dx mode %d: %.3fs, %.0f reads/s (%d reads)\n" "$depth" "$mode" "$t" "$(echo "$reads / $t" | bc -l)" "$reads"
  done
done
awk '{ t[$1 " " $2] = $3; r[$1] = $4 }
  END {
    printf "mode 2 / mode 0 time at 10000x: %.2f (goal <= 0.5)\n", t["10000 2"] / t["10000 0"]
    a = r["2000"] / t["2000 2"]; b = r["10000"] / t["10000 2"]
    printf "mode 2 reads/s at 10000x / 2000x: %.2f (goal within 0.8-1.2)\n", b / a }' times
