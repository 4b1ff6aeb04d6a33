#!/usr/bin/env bash
# Variant recalibration and evaluation against bcftools on the same data.
#  1. Accuracy: bcftools calls of a 4 Mb 15x hard sample, VarCal trained and
#     scored with its truth set: AUC of VQSLOD beside that of QUAL (a call is
#     true when it matches the truth after bcftools norm, as vcfcmp.py does).
#  2. Speed, 1 M synthetic SNPs over the 10 Mb reference, 5 annotations:
#     collection (VarCalDump, -t 8) vs `bcftools query` of the same fields;
#     E and M steps of the mixture training (bench binary, K = 8) at 1/2/8
#     threads; VarCal's phase timers at -t 1/2/8; ApplyVarCal -t 8 (and -t 1)
#     vs `bcftools view --threads 8 -Oz` + `tabix`; VariantEvaluator -t 8
#     (and -t 1) vs `bcftools stats eval comp`.
# Ratios are bcftools time / ours: above 1 means we are faster. The machine
# is shared: repeat a run before reading much into one figure.
# Usage: bench/vqsr.sh [BUILD_DIR] [HARD4_DIR] [TEN_MB_DIR] [SECTIONS]
# SECTIONS: comma-separated among accuracy, collect, train, varcal, apply,
# eval (default: all). Collection is run three times, alternating with
# bcftools, each pair with the load. VQSR_THREADS: VarCal's thread counts
# (default "1 2 8"); VQSR_ITER: training bench iterations (default 10);
# VQSR_ROUNDS: its rounds over the thread counts (default 2, best taken).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
hard=${2:-/work/data/hard4-s1}
ten=${3:-/work/data/easy10}
sections=,${4:-accuracy,collect,train,varcal,apply,eval},
run() { [[ $sections == *",$1,"* ]]; }
load() { cut -d' ' -f1 /proc/loadavg; }
driver=$build/driver
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
V=$root/tests/e2e/vqsr

seconds() {  # wall time of one run of a command
  local s e
  s=$(date +%s.%N)
  "$@" >"$tmp/out" 2>"$tmp/err" || { tail "$tmp/err" >&2; echo "failed: $*" >&2; exit 1; }
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l
}
ratio() { echo "scale=2; $1 / $2" | bc -l; }
timer() { awk -v n="$1:" '$1 == n { print $8 }' "$tmp/err"; }  # a phase timer's wall seconds

if run accuracy; then
echo "== accuracy: bcftools calls of $(basename "$hard")"
bcftools mpileup -a AD,DP -f "$hard/ref.fa" "$hard/sample.bam" 2>/dev/null | bcftools call -mv -Oz -o "$tmp/calls.vcf.gz" 2>/dev/null
tabix -p vcf "$tmp/calls.vcf.gz"
"$driver" -r "$hard/ref.fa" -t 8 --algo VarCal --vcf "$tmp/calls.vcf.gz" \
  --resource "$hard/truth.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=15.0 \
  --annotation DP --annotation VDB --annotation SGB --annotation RPBZ --annotation BQBZ --annotation FS \
  --tranches_file "$tmp/hard.tranches" "$tmp/hard.recal.vcf.gz" 2>"$tmp/hard.log" || { tail "$tmp/hard.log"; exit 1; }
grep -E "positive training|negative training" "$tmp/hard.log"
/usr/bin/python3 - "$hard/ref.fa" "$hard/truth.vcf.gz" "$tmp/calls.vcf.gz" "$tmp/hard.recal.vcf.gz" <<'PY'
import subprocess, sys
ref, truth, calls, recal = sys.argv[1:5]
def norm(path):
    out = subprocess.run(["bcftools", "norm", "-f", ref, "-a", "-m", "-any", "-c", "w", path],
                         capture_output=True, text=True, check=True).stdout
    return [l.split("\t") for l in out.splitlines() if not l.startswith("#")]
true = {(f[0], f[1], f[3], f[4]) for f in norm(truth)}
lod = {}
for line in subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\t%INFO/VQSLOD\n", recal],
                           capture_output=True, text=True, check=True).stdout.splitlines():
    c, p, v = line.split("\t")
    lod[(c, p)] = float(v)
# One label per SNP record of the calls: true when its normalised allele is in the truth.
rows = []
for f in subprocess.run(["bcftools", "view", "-H", "-v", "snps", calls], capture_output=True, text=True,
                        check=True).stdout.splitlines():
    f = f.split("\t")
    if (f[0], f[1]) not in lod:
        continue
    good = any((f[0], f[1], f[3], a) in true for a in f[4].split(","))
    rows.append((good, lod[(f[0], f[1])], float(f[5])))
def auc(key):
    pos = sorted(r[key] for r in rows if r[0]); neg = sorted(r[key] for r in rows if not r[0])
    if not pos or not neg:
        return float("nan")
    import bisect
    s = sum(bisect.bisect_left(neg, v) + 0.5 * (bisect.bisect_right(neg, v) - bisect.bisect_left(neg, v)) for v in pos)
    return s / (len(pos) * len(neg))
print("SNP calls %d (true %d, false %d): AUC VQSLOD %.4f, AUC QUAL %.4f" % (
    len(rows), sum(r[0] for r in rows), sum(not r[0] for r in rows), auc(1), auc(2)))
PY
fi

echo "== speed: 1 M synthetic SNPs over $(basename "$ten")"
# VQSR_DATA: a folder that keeps the synthetic calls between runs (made
# there when missing), so that a timed run need not make them again.
synth=${VQSR_DATA:-$tmp}
if [ ! -s "$synth/truth.vcf.gz.tbi" ]; then
  mkdir -p "$synth"
  /usr/bin/python3 "$V/synth.py" "$synth" 1000000 1 "$ten/ref.fa.fai"
  bgzip -@4 -f "$synth/calls.vcf"; tabix -f -p vcf "$synth/calls.vcf.gz"
  bgzip -@4 -f "$synth/truth.vcf"; tabix -f -p vcf "$synth/truth.vcf.gz"
fi
if [ "$synth" != "$tmp" ]; then
  cp "$synth/calls.vcf.gz" "$synth/calls.vcf.gz.tbi" "$synth/truth.vcf.gz" "$synth/truth.vcf.gz.tbi" "$tmp/"
fi
RES=(--resource "$tmp/truth.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=15.0)
ANN=(--annotation DP --annotation QD --annotation FS --annotation MQ --annotation SOR)
if run collect; then
for round in 1 2 3; do
  l=$(load)
  ours=$(seconds "$build/tests/driver_test" -r "$ten/ref.fa" -t 8 --algo VarCalDump --vcf "$tmp/calls.vcf.gz" "${RES[@]}" \
    "${ANN[@]}" --tranches_file "$tmp/x.tranches" "$tmp/dump")
  collect=$(timer execute)
  cpu=$(awk '$1 == "fetch_db:" { print $4 + $6 }' "$tmp/err")
  # Its text goes to /dev/null, as our execute stage writes nothing (with
  # the text written to a file, its time swung from 1 s to 10 s).
  theirs=$(seconds bash -c "bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t%FILTER\t%INFO/DP\t%INFO/QD\t%INFO/FS\t%INFO/MQ\t%INFO/SOR\n' '$tmp/calls.vcf.gz' >/dev/null")
  echo "collection -t 8 (the execute stage): ${collect}s (cpu ${cpu}s), bcftools query ${theirs}s, ratio" \
    "$(ratio "$theirs" "$collect"); the whole run with the test algo's text dump ${ours}s; load $l-$(load)"
done
fi

if run train; then
g++ -std=c++20 -O2 -g -I"$root/src" "$root/bench/vqsr_train.cpp" -o "$tmp/vqsr_train" \
  -Wl,--whole-archive "$build/libalgo_vqsr.a" -Wl,--no-whole-archive \
  -Wl,--start-group "$build/libreaddata.a" "$build/libdriver_core.a" -Wl,--end-group \
  $(pkg-config --libs htslib libisal libdeflate) -llapack -lblas -lz -lcrypto -lpthread
"$tmp/vqsr_train" 1000000 "${VQSR_ITER:-10}" "${VQSR_ROUNDS:-2}"
fi

if run varcal || run apply; then  # ApplyVarCal reads VarCal's -t 8 files
for t in ${VQSR_THREADS:-1 2 8}; do
  wall=$(seconds "$driver" -r "$ten/ref.fa" -t "$t" --algo VarCal --vcf "$tmp/calls.vcf.gz" "${RES[@]}" "${ANN[@]}" \
    --tranches_file "$tmp/v$t.tranches" --plot_file "$tmp/v$t.plot" "$tmp/v$t.recal.vcf.gz")
  echo "VarCal -t $t: ${wall}s; done $(timer done)s: trainGoodModel $(timer vqsr::trainGoodModel)," \
    "trainBadModel $(timer vqsr::trainBadModel), evaluateData $(timer VBEM::evaluateData)," \
    "findCulprit $(timer findCulprit), plot $(timer vqsr::plot); both models' E steps $(timer VBEM::EStep)," \
    "M steps $(timer VBEM::MStep), k-means $(timer VBEM::initRandomModel); load $(load);" \
    "outputs md5 $(cat "$tmp/v$t.tranches" "$tmp/v$t.plot" "$tmp/v$t.recal.vcf.gz" | md5sum | cut -c1-12)"
done
fi

if run apply; then
for t in 8 1; do
  ours=$(seconds "$driver" -r "$ten/ref.fa" -t "$t" --algo ApplyVarCal --vcf "$tmp/calls.vcf.gz" \
    --recal "$tmp/v8.recal.vcf.gz" --tranches_file "$tmp/v8.tranches" --sensitivity 99 "$tmp/applied.vcf.gz")
  theirs=$(seconds bash -c "bcftools view --threads 8 -Oz -o '$tmp/b.vcf.gz' '$tmp/calls.vcf.gz' && tabix -f -p vcf '$tmp/b.vcf.gz'")
  echo "ApplyVarCal -t $t: ${ours}s, bcftools view --threads 8 + tabix ${theirs}s, ratio $(ratio "$theirs" "$ours")"
done
fi

run eval || exit 0
# Comparison set: the calls shifted by one base in every other record.
zcat "$tmp/calls.vcf.gz" | awk -F'\t' 'BEGIN { OFS = "\t" } /^#/ { print; next } NR % 2 { $2 = $2 + 1 } { print }' |
  bgzip -@4 >"$tmp/comp.vcf.gz"
tabix -p vcf "$tmp/comp.vcf.gz"
for t in 8 1; do
  ours=$(seconds "$driver" -r "$ten/ref.fa" -t "$t" --algo VariantEvaluator --eval "$tmp/calls.vcf.gz" \
    --comp "$tmp/comp.vcf.gz" "$tmp/report.txt")
  theirs=$(seconds bcftools stats "$tmp/calls.vcf.gz" "$tmp/comp.vcf.gz")
  echo "VariantEvaluator -t $t: ${ours}s, bcftools stats ${theirs}s, ratio $(ratio "$theirs" "$ours")"
done
