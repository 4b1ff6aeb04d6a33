#!/usr/bin/env bash
# QualCal and read-time recalibration against ReadWriter on the same BAM,
# reference and thread count (ReadWriter is the pass every algo pays: read,
# decode, write):
#   driver -t N --algo QualCal -k truth recal.table     vs  driver -t N --algo ReadWriter
#   driver -t N -q recal.table --algo ReadWriter        vs  driver -t N --algo ReadWriter
# plus QualCal's peak RSS, and at -t 1 its reads per second and the share of
# its time in the per-read walk with BAQ (the "update" phase timer).
# Each time is the best of 2 runs; ratio = ours / ReadWriter.
# Usage: bench/qualcal.sh [BUILD_DIR] [DATA_DIR] [THREADS]   (DATA_DIR holds
# ref.fa, sample.bam and truth.vcf.gz, as ../shared/bench/make-dataset.sh
# makes them; default the 10 Mb 30x sample, else the 1 Mb one).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
data=${2:-}
threads=${3:-8}
if [ -z "$data" ]; then
  for d in /work/data/easy10 /work/data/easy1; do
    [ -f "$d/sample.bam" ] && { data=$d; break; }
  done
fi
ref=$data/ref.fa
bam=$data/sample.bam
known=(-k "$data/truth.vcf.gz")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qualcal.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

best() {  # best wall time of 2 runs of a command, in seconds; stderr of the last in $tmp/err
  local b=""
  for _ in 1 2; do
    local s e t
    s=$(date +%s.%N)
    "$@" >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
ratio() { echo "$1 / $2" | bc -l; }

reads=$(samtools idxstats "$bam" | awk '{ n += $3 + $4 } END { print n }')
echo "data: $data ($(du -h "$bam" | cut -f1), $reads reads), $threads threads; shared machine, figures are noisy"
writer=$(best "$build/driver" -r "$ref" -i "$bam" -t "$threads" --algo ReadWriter "$tmp/rw.bam")
qualcal=$(best "$build/driver" -r "$ref" -i "$bam" -t "$threads" --algo QualCal "${known[@]}" "$tmp/recal.table")
rss=$(/usr/bin/time -f %M "$build/driver" -r "$ref" -i "$bam" -t "$threads" --algo QualCal "${known[@]}" \
  "$tmp/recal2.table" 2>&1 >/dev/null | tail -1)
cmp -s "$tmp/recal.table" "$tmp/recal2.table" || { echo "tables of two runs differ" >&2; exit 1; }
applied=$(best "$build/driver" -r "$ref" -i "$bam" -t "$threads" -q "$tmp/recal.table" --algo ReadWriter "$tmp/q.bam")

# One thread: reads per second, and the update phase (the walk with BAQ).
single=$(best "$build/driver" -r "$ref" -i "$bam" -t 1 --algo QualCal "${known[@]}" "$tmp/recal1.table")
update=$(awk '$1 == "update:" { print $8 }' "$tmp/err")
overall=$(awk '$1 == "overall:" { print $8 }' "$tmp/err")

printf "%-44s %9s %7s\n" "run" "time(s)" "ratio"
printf "%-44s %9.2f %7s\n" "driver --algo ReadWriter" "$writer" "1.00"
printf "%-44s %9.2f %7.2f\n" "driver --algo QualCal -k truth" "$qualcal" "$(ratio "$qualcal" "$writer")"
printf "%-44s %9.2f %7.2f\n" "driver -q recal.table --algo ReadWriter" "$applied" "$(ratio "$applied" "$writer")"
printf "QualCal peak RSS: %d MB\n" "$((rss / 1024))"
printf "QualCal -t 1: %.2f s, %.0f reads/s, update (BAQ walk) %.2f s of %.2f s real = %.0f%%\n" "$single" \
  "$(ratio "$reads" "$single")" "$update" "$overall" "$(echo "100 * $update / $overall" | bc -l)"
echo "targets: QualCal <= 2.0 x ReadWriter, -q ReadWriter <= 1.3 x ReadWriter (times at -t $threads)"
