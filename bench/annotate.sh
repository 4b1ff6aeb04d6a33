#!/usr/bin/env bash
# The cost of the annotations: Genotyper on one thread with its default
# annotations against the same run with `--annotation none`, both beside
# `bcftools mpileup | bcftools call -mv` on the same sample, and the
# "annotate" timer. The machine is shared: figures are ratios against runs
# in the same script.
# Usage: bash bench/annotate.sh [SAMPLE_DIR]   (default /work/data/easy10)
set -euo pipefail
cd "$(dirname "$0")/.."
d=${1:-/work/data/easy10}
driver=$PWD/build/driver
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
[ -x "$driver" ] || bash scripts/build.sh >/dev/null
hyperfine --runs 2 --export-json "$out/t.json" \
  -n default "$driver -r $d/ref.fa -i $d/sample.bam -t 1 --algo Genotyper $out/a.vcf.gz" \
  -n none "$driver -r $d/ref.fa -i $d/sample.bam -t 1 --algo Genotyper --annotation none $out/n.vcf.gz" \
  -n bcftools "bcftools mpileup -f $d/ref.fa $d/sample.bam 2>/dev/null | bcftools call -mv -Oz -o $out/b.vcf.gz" \
  >/dev/null 2>&1
/usr/bin/python3 - "$out/t.json" <<'PY'
import json, sys
t = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
a, n, b = t["default"], t["none"], t["bcftools"]
print("Genotyper -t 1: default annotations %.1f s, --annotation none %.1f s: %.3fx (target <= 1.15)" % (a, n, a / n))
print("bcftools mpileup | call -mv: %.1f s (Genotyper default: %.2fx its time)" % (b, a / b))
PY
"$driver" -r "$d/ref.fa" -i "$d/sample.bam" -t 1 --algo Genotyper "$out/a.vcf.gz" 2>"$out/run.log"
grep -E '^annotate:' "$out/run.log"
