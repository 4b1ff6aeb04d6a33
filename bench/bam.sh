#!/usr/bin/env bash
# BAM reading against samtools on the same file, one thread each:
#   sequential decode of every record   vs  samtools view -c
#   region queries (1 kb, 100 kb, 1 Mb)  vs  samtools view -c with the regions
# Usage: bench/bam.sh [BUILD_DIR] [BAM]   (BAM defaults to the 10 Mb sample,
# else the 1 Mb one). Each figure is the best of 3 runs; ratio = ours/samtools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bam=${2:-}
if [ -z "$bam" ]; then
  for b in /work/data/s10/sample.bam /work/data/small/sample.bam "$root/examples/sample.bam"; do
    [ -f "$b" ] && { bam=$b; break; }
  done
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

pc=$(pkg-config --cflags --libs htslib libdeflate libisal)
g++ -O2 -g -std=c++20 -I "$root/src" "$root/bench/bam_bench.cpp" -o "$tmp/bam_bench" \
  -Wl,--whole-archive "$build/libreaddata.a" "$build/libreaddata_cram.a" "$build/libdriver_core.a" \
  -Wl,--no-whole-archive $pc -lhtscodecs -lz -lbz2 -llzma -lcrypto -lpthread

best() {  # best wall time of 3 runs of a command, in seconds
  local b=""
  for i in 1 2 3; do
    local s e t
    s=$(date +%s.%N); "$@" >"$tmp/out"; e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}

# Regions: contigs from the header, windows spread evenly, none overlapping.
samtools idxstats "$bam" | awk '$1 != "*" && $2 > 0 {print NR-1, $1, $2}' >"$tmp/contigs"
make_regions() {  # size count -> ours (tid beg end) and samtools (name:beg-end)
  awk -v size="$1" -v count="$2" '
    { tid[NR] = $1; name[NR] = $2; len[NR] = $3; total += $3; n = NR }
    END {
      step = total / count; if (step < size) step = size
      for (p = 0; p + size <= total; p += step) {
        s = p; i = 1
        while (i < n && s >= len[i]) { s -= len[i]; i++ }
        if (s + size > len[i]) continue
        printf "%d %d %d\t%s:%d-%d\n", tid[i], s, s + size, name[i], s + 1, s + size
      }
    }' "$tmp/contigs" >"$tmp/regions"
  cut -f1 "$tmp/regions" >"$tmp/ours"
  cut -f2 "$tmp/regions" >"$tmp/theirs"
}

echo "file: $bam ($(du -h "$bam" | cut -f1))"
printf "%-26s %10s %10s %8s\n" "test" "ours(s)" "samtools(s)" "ratio"
report() {
  printf "%-26s %10.3f %10.3f %8.2f\n" "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)"
}

ours=$(best "$tmp/bam_bench" decode "$bam"); n1=$(cat "$tmp/out")
theirs=$(best samtools view -c "$bam"); n2=$(cat "$tmp/out")
[ "$n1" = "$n2" ] || echo "WARNING: record counts differ: $n1 vs $n2"
report "decode all ($n1)" "$ours" "$theirs"

for spec in "1000 1000" "100000 100" "1000000 10"; do
  set -- $spec
  make_regions "$1" "$2"
  ours=$(best "$tmp/bam_bench" regions "$bam" "$tmp/ours"); n1=$(cat "$tmp/out")
  theirs=$(best sh -c "samtools view -c '$bam' \$(cat '$tmp/theirs')"); n2=$(cat "$tmp/out")
  [ "$n1" = "$n2" ] || echo "WARNING: record counts differ: $n1 vs $n2"
  report "$(wc -l <"$tmp/ours") x $1 bp ($n1)" "$ours" "$theirs"
done
