#!/usr/bin/env bash
# Genotyper against bcftools (mpileup | call -mv) and freebayes on the same
# samples. The machine is shared: figures are ratios against the peer run
# in the same script, and single runs are noisy.
#  - time: `-t 1` against bcftools (hyperfine), the speed-up of `-t N`
#    (N = nproc) over `-t 1`, the "init_lookup" timer, peak memory; with
#    `--var_type both`: its time against bcftools, the both/snp ratio and the
#    share of the "pairhmm" timer;
#  - accuracy: SNP (and indel) precision, recall and F1 with vcfcmp.py per
#    profile, beside bcftools and freebayes.
# Usage: bash bench/genotyper.sh [EASY_DIR] [HARD_DIR]
#   (default /work/data/easy10: 10 Mb 30x easy; /work/data/hard4-s1: 4 Mb
#   15x hard; any make-dataset.sh output works)
set -euo pipefail
cd "$(dirname "$0")/.."
easy=${1:-/work/data/easy10}
hard=${2:-/work/data/hard4-s1}
driver=$PWD/build/driver
score=$PWD/bench/makers/vcfcmp.py
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
[ -x "$driver" ] || bash scripts/build.sh >/dev/null
cores=$(nproc)
echo "nproc: $cores (shared machine: figures vary between runs)"

# Time, one thread each.
hyperfine --runs 2 --export-json "$out/t.json" \
  -n genotyper "$driver -r $easy/ref.fa -i $easy/sample.bam -t 1 --algo Genotyper $out/g1.vcf.gz" \
  -n both "$driver -r $easy/ref.fa -i $easy/sample.bam -t 1 --algo Genotyper --var_type both $out/gb.vcf.gz" \
  -n bcftools "bcftools mpileup -f $easy/ref.fa $easy/sample.bam 2>/dev/null | bcftools call -mv -Oz -o $out/b.vcf.gz" \
  >/dev/null 2>&1
# Shards are 1 Mb by default: a 10 Mb sample makes only 10 of them, so 8
# threads finish the first 8 and then 2 threads work alone. A genome makes
# thousands of shards; the fine-shard run (at least 4 shards per thread)
# shows the scaling a genome gets. Output is the same at any shard length.
length=$(awk '{ s += $2 } END { print s }' "$easy/ref.fa.fai")
fine=$(( length / (4 * cores) ))
[ "$fine" -lt 1000000 ] || fine=1000000
hyperfine --runs 2 --export-json "$out/tn.json" \
  -n "genotyper -t $cores" "$driver -r $easy/ref.fa -i $easy/sample.bam -t $cores --algo Genotyper $out/gn.vcf.gz" \
  -n "fine shards" "$driver -r $easy/ref.fa -i $easy/sample.bam -t $cores --shard_param $fine --algo Genotyper $out/gf.vcf.gz" \
  >/dev/null 2>&1
/usr/bin/python3 - "$out/t.json" "$out/tn.json" "$cores" "$fine" <<'PY'
import json, sys
t = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
tr = {r["command"]: r["mean"] for r in json.load(open(sys.argv[2]))["results"]}
tn, tf = tr["genotyper -t %s" % sys.argv[3]], tr["fine shards"]
g, b, n = t["genotyper"], t["bcftools"], int(sys.argv[3])
print("time -t 1: genotyper %.1f s, bcftools %.1f s: %.2fx bcftools' time (target <= 1.0)" % (g, b, g / b))
both = t["both"]
print("time -t 1 --var_type both: %.1f s: %.2fx bcftools' time (target <= 1.0), %.2fx the SNP run" % (both, both / b, both / g))
want = 6 if n >= 8 else 0.75 * n
print("speed-up -t %d over -t 1: %.2fx with 1 Mb shards, %.2fx with --shard_param %s (target >= %.2f)" % (n, g / tn, g / tf, sys.argv[4], want))
PY
"$driver" -r "$easy/ref.fa" -i "$easy/sample.bam" -t 1 --algo Genotyper "$out/g1.vcf.gz" 2>"$out/run.log"
grep -E '^init_lookup:' "$out/run.log" | awk '{ print "init_lookup: " $8 " s real (target < 1 s)" }'
grep -E '^overall:' "$out/run.log" | awk '{ printf "peak RSS: %.0f MB\n", $2 / 1048576 }'
"$driver" -r "$easy/ref.fa" -i "$easy/sample.bam" -t 1 --algo Genotyper --var_type both "$out/gb.vcf.gz" 2>"$out/both.log"
awk '$1 == "pairhmm:" { p = $8 } $1 == "overall:" { o = $8 } END { printf "pairhmm: %.1f s real, %.0f%% of the run\n", p, 100 * p / o }' "$out/both.log"

# Accuracy per profile.
for d in "$easy" "$hard"; do
  echo "== $(basename "$d")"
  "$driver" -r "$d/ref.fa" -i "$d/sample.bam" -t "$cores" --algo Genotyper --var_type both "$out/g.vcf.gz" 2>/dev/null
  bcftools mpileup -f "$d/ref.fa" "$d/sample.bam" 2>/dev/null | bcftools call -mv -Oz -o "$out/b.vcf.gz" 2>/dev/null
  freebayes -f "$d/ref.fa" "$d/sample.bam" > "$out/f.vcf" 2>/dev/null
  for c in g:Genotyper b:bcftools f:freebayes; do
    f=$out/${c%%:*}.vcf; [ -f "$f" ] || f=$f.gz
    /usr/bin/python3 "$score" "$d/ref.fa" "$d/truth.vcf.gz" "$f" | sed "s/^/${c#*:}\t/"
  done
done
