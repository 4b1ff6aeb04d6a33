#!/usr/bin/env bash
# The truth events that no trimmed haplotype of Haplotyper carries, and which
# assembly step dropped each (bench/asm_dropped.py): no active region, or per
# k-mer size tried (the configured 10 and 25, then the retries 35 ... 85)
# reference shorter than k, repeated reference k-mers, cycle test, complexity
# test, not threaded from the reads, pruning, dangling branch not rejoined,
# not reference-connected, status 1, simplification, graph check, best-path
# limit; then on a path but no haplotype (CIGAR refused), or on an assembled
# haplotype but trimmed away.
# Runs the test binary's HaplotyperProbe twice per sample: once with
# dbgloc='*' for the regions and the haplotypes, then with dbgloc set to the
# missed events and bit 2 of the debug level (graph dumps of those regions).
# With STAGES=1, a third run dumps every region (dbgloc='*#4', only the dump
# names kept): per k-mer size tried what it gave over all regions, how often
# the retries ran, where they stopped, and whether the sixth was reached.
# Usage: [STAGES=1] bash bench/asm_dropped.sh [BUILD_DIR] SAMPLE_DIR...
#   (samples from make-dataset.sh; default /work/data/easy10 and the three
#   /work/data/hard4-s1, -s2, -s3; at 30x easy10 misses nothing, an easy 20x
#   sample, make-dataset.sh DIR 10 20 1 easy, misses a few)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
if [ $# -gt 0 ] && [ -x "$1/tests/driver_test" ]; then build=$1; shift; fi
probe=$build/tests/driver_test
lib=$root/tests/e2e/haplotyper_lib.py
[ -x "$probe" ] || { echo "no $probe; build first" >&2; exit 1; }
[ $# -gt 0 ] || set -- /work/data/easy10 /work/data/hard4-s1 /work/data/hard4-s2 /work/data/hard4-s3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for s in "$@"; do
  echo "== $(basename "$s")"
  INPUT=(-r "$s/ref.fa" -i "$s/sample.bam" -t 8 --progress 0 --algo HaplotyperProbe)
  dbgloc='*' "$probe" "${INPUT[@]}" --events "$out/ev.txt" "$out/p.vcf.gz" 2>"$out/regions.txt" >/dev/null
  /usr/bin/python3 "$lib" onhaplotype "$s/ref.fa" "$s/truth.vcf.gz" "$out/ev.txt" missed >"$out/missed.txt"
  grep -v '^missed' "$out/missed.txt"
  loci=$(awk '$1 == "missed" { split($3, a, ":"); printf "%s%s:%d-%d", n++ ? "," : "", a[1], a[2], a[2] + 1 }' \
    "$out/missed.txt")
  : >"$out/dump.txt"
  if [ -n "$loci" ]; then
    dbgloc="$loci#4" "$probe" "${INPUT[@]}" --events "$out/ev4.txt" "$out/p4.vcf.gz" 2>"$out/dump.txt" >/dev/null
  fi
  /usr/bin/python3 "$root/bench/asm_dropped.py" "$s/truth.vcf.gz" "$out/missed.txt" "$out/regions.txt" \
    "$out/dump.txt" "$s/sample.bam"
  if [ "${STAGES:-0}" = 1 ]; then
    echo "every region, per k-mer size tried:"
    dbgloc='*#4' "$probe" "${INPUT[@]}" --events "$out/ev5.txt" "$out/p5.vcf.gz" 2>&1 >/dev/null |
      grep -aE '^@|sequenceGraph\.[0-9]+\.0\.0\.(raw_readthreading_graph|pruneLowWeightChains)\.dot$|^sequenceGraph\.[0-9]+\.(4\.merged|5\.final)\.dot$' \
      >"$out/stages.txt" || true
    /usr/bin/python3 "$root/bench/asm_dropped.py" --stages "$out/stages.txt"
  fi
  if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP/$(basename "$s")" && cp "$out"/*.txt "$KEEP/$(basename "$s")/"; fi
done
