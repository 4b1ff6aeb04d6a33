#!/usr/bin/env bash
# Pair-HMM engines, one core:
#   cells per second of every engine this processor runs (150-base reads x
#   32 haplotypes of 250-600 bases): haplotypes sorted as the front end
#   sorts them, unsorted, and "fresh" (every pair from scratch, no reuse:
#   the cell loops alone); each vector engine as a ratio against the scalar
#   engine of its layout and precision run in the same script (there is no
#   outside tool with a pair-HMM to compare with here), and sorted/unsorted,
#   the gain from reusing the columns consecutive haplotypes share; the
#   scalar float engines once more under flush-to-zero ("frh+ftz"), the mode
#   the vector kernels run in, and each vector float engine against that
#   reading too (on processors that slow down on subnormal values, Intel's,
#   the plain scalar rows run several times slower and the plain ratios
#   mostly measure that);
#   the double-fallback rate: the share of read x haplotype cells, and of
#   reads, at the truth indels of a sample whose float likelihood falls below
#   -64.12 and is recomputed in double (phmm_check --stats).
# Usage: bench/pairhmm.sh [BUILD_DIR] [SAMPLE_DIR]   (SAMPLE_DIR: ref.fa,
# sample.bam, truth.vcf.gz; the 10 Mb sample by default). The machine is
# shared: figures move by 10% or more from run to run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
sample=${2:-/work/data/easy10}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

pc="$(pkg-config --cflags --libs htslib libdeflate libisal) -lhtscodecs"
g++ -O2 -g -std=c++20 -I "$root/src" "$root/bench/pairhmm_bench.cpp" -o "$tmp/pairhmm_bench" \
  -Wl,--start-group "$build/libalgo_vcall.a" "$build/libreaddata.a" $(ls "$build"/libreaddata_cram.a 2>/dev/null) "$build/libdriver_core.a" -Wl,--end-group \
  $pc -lbenchmark -lz -lbz2 -llzma -lcrypto -lpthread

# Seven repetitions of one pass over the batches each (every pass takes
# longer than the minimum time), all engines' repetitions in a random order,
# interleaved: so each ratio divides two medians taken over the same
# stretch of time. Run one engine after the other, a change in the load of
# the machine (it is shared) between them moved the ratios by 10-30%.
taskset -c 0 "$tmp/pairhmm_bench" --benchmark_format=json --benchmark_repetitions=7 \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.05 \
  --benchmark_report_aggregates_only=true >"$tmp/bench.json" 2>/dev/null
/usr/bin/python3 - "$tmp/bench.json" <<'PY'
import json, sys
rows = {}
# Interleaved runs come in a random order: the table keeps the order the
# benchmarks were registered in.
medians = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"]
for b in sorted(medians, key=lambda b: (b["family_index"], b["per_family_instance_index"])):
    engine, order = b["run_name"].split("/")
    rows[(engine, order)] = b["cells"]
print("engine    order       M cells/s   vs scalar of its layout   sorted/unsorted   vs scalar under FTZ")
for (engine, order), cells in rows.items():
    scalar = engine[:3]
    base = rows.get((scalar, order))
    vs = f"{cells / base:10.2f}x ({scalar})" if base and scalar != engine else ""
    gain = f"{cells / rows[(engine, 'unsorted')]:13.2f}x" if order == "sorted" else ""
    ftz = rows.get((scalar + "+ftz", order))
    vsftz = f"{cells / ftz:10.2f}x ({scalar}+ftz)" if ftz and engine[3:] not in ("", "+ftz") else ""
    print(f"{engine:9s} {order:9s} {cells / 1e6:11.1f}   {vs:23s} {gain:15s} {vsftz}")
PY

# Fallback rate at the truth indels (every 4th, for time), float engine frh.
# phmm_check is copied first so a rebuild of the tree during the run cannot
# pull it away. A site whose check fails is named on stderr and counted, and
# the loop goes on: the rate covers the sites that ran, the script says how
# many did not and then fails (a failing site used to end the loop early
# under errexit and leave a rate over the sites before it).
cp "$build/tests/phmm_check" "$tmp/phmm_check"
zcat "$sample/truth.vcf.gz" | awk '!/^#/ && length($4) != length($5) && $2 > 300 && NR % 4 == 0 {print $1, $2}' >"$tmp/sites"
failed=0
: >"$tmp/all_stats"
while read -r chrom pos; do
  region="$chrom:$((pos - 150))-$((pos + 149))"
  if samtools faidx "$sample/ref.fa" "$region" >"$tmp/ref.fa" && cp "$tmp/ref.fa" "$tmp/haps.fa" &&
     bcftools consensus -H 1 -f "$tmp/ref.fa" "$sample/truth.vcf.gz" 2>/dev/null >>"$tmp/haps.fa" &&
     bcftools consensus -H 2 -f "$tmp/ref.fa" "$sample/truth.vcf.gz" 2>/dev/null >>"$tmp/haps.fa" &&
     phmm=frh "$tmp/phmm_check" --stats "$sample/sample.bam" "$region" "$tmp/haps.fa" 2>"$tmp/stats" >/dev/null &&
     grep '^stats' "$tmp/stats" >>"$tmp/all_stats"; then
    :
  else
    echo "fallback: site $region failed" >&2
    failed=$((failed + 1))
  fi
done <"$tmp/sites"
awk -F'\t' -v failed="$failed" '{split($2, r, " "); split($3, c, " "); split($4, f, " "); split($5, g, " ")
  reads += r[2]; cells += c[2]; fc += f[3]; fr += g[3]; sites++}
  END {if (!cells) cells = 1; if (!reads) reads = 1
       printf "double fallback at %d truth indels (%d failed): %d of %d cells (%.3f%%), %d of %d reads (%.3f%%)\n",
       sites, failed, fc, cells, 100 * fc / cells, fr, reads, 100 * fr / reads}' "$tmp/all_stats" </dev/null
if [ "$failed" -ne 0 ]; then
  echo "fallback: $failed sites failed" >&2
  exit 1
fi
