#!/usr/bin/env bash
# QualCal and read-time recalibration against ReadWriter on the same BAM,
# reference and thread count (ReadWriter is the pass every algo pays: read,
# decode, write):
#   driver -t N --algo QualCal -k truth recal.table     vs  driver -t N --algo ReadWriter
#   driver -t N -q recal.table --algo ReadWriter        vs  driver -t N --algo ReadWriter
# and, as the floor of the second, ReadWriter run on that run's output: the
# same records written, so the same bytes to compress, without any table
# (the recalibrated qualities and BI/BD strings make the output twice as
# large, and its compression is what the -q run cannot avoid; reading the
# larger input puts this a little above the true floor),
# in wall time and in CPU time (user + system, which a busy machine disturbs
# less), plus QualCal's peak RSS, and at -t 1 its reads per second and the share of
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

# best CMD...: the best wall time of 2 runs, in seconds, and the CPU seconds
# (user + system) of that run, space-separated; stderr of the last in $tmp/err.
best() {
  local b="" cpu=""
  for _ in 1 2; do
    local s e t c
    s=$(date +%s.%N)
    /usr/bin/time -f "%U %S" -o "$tmp/time" "$@" >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    c=$(awk '{ print $1 + $2 }' "$tmp/time")
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; cpu=$c; fi
  done
  echo "$b $cpu"
}
ratio() { echo "$1 / $2" | bc -l; }

reads=$(samtools idxstats "$bam" | awk '{ n += $3 + $4 } END { print n }')
echo "data: $data ($(du -h "$bam" | cut -f1), $reads reads), $threads threads"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors (a shared machine: wall times are noisy, CPU times less so)"
read -r writer writerCpu < <(best "$build/driver" -r "$ref" -i "$bam" -t "$threads" --algo ReadWriter "$tmp/rw.bam")
read -r qualcal qualcalCpu < <(best "$build/driver" -r "$ref" -i "$bam" -t "$threads" --algo QualCal "${known[@]}" "$tmp/recal.table")
rss=$(/usr/bin/time -f %M "$build/driver" -r "$ref" -i "$bam" -t "$threads" --algo QualCal "${known[@]}" \
  "$tmp/recal2.table" 2>&1 >/dev/null | tail -1)
cmp -s "$tmp/recal.table" "$tmp/recal2.table" || { echo "tables of two runs differ" >&2; exit 1; }
read -r applied appliedCpu < <(best "$build/driver" -r "$ref" -i "$bam" -t "$threads" -q "$tmp/recal.table" --algo ReadWriter "$tmp/q.bam")
read -r rewritten rewrittenCpu < <(best "$build/driver" -r "$ref" -i "$tmp/q.bam" -t "$threads" --algo ReadWriter "$tmp/q2.bam")

# One thread: reads per second, and the update phase (the walk with BAQ).
read -r single singleCpu < <(best "$build/driver" -r "$ref" -i "$bam" -t 1 --algo QualCal "${known[@]}" "$tmp/recal1.table")
update=$(awk '$1 == "update:" { print $8 }' "$tmp/err")
overall=$(awk '$1 == "overall:" { print $8 }' "$tmp/err")

printf "%-44s %9s %7s %9s %7s\n" "run (-t $threads)" "time(s)" "ratio" "cpu(s)" "ratio"
printf "%-44s %9.2f %7s %9.2f %7s\n" "driver --algo ReadWriter" "$writer" "1.00" "$writerCpu" "1.00"
printf "%-44s %9.2f %7.2f %9.2f %7.2f\n" "driver --algo QualCal -k truth" "$qualcal" "$(ratio "$qualcal" "$writer")" \
  "$qualcalCpu" "$(ratio "$qualcalCpu" "$writerCpu")"
printf "%-44s %9.2f %7.2f %9.2f %7.2f\n" "driver -q recal.table --algo ReadWriter" "$applied" "$(ratio "$applied" "$writer")" \
  "$appliedCpu" "$(ratio "$appliedCpu" "$writerCpu")"
printf "%-44s %9.2f %7.2f %9.2f %7.2f\n" "  floor: ReadWriter of the -q output" "$rewritten" "$(ratio "$rewritten" "$writer")" \
  "$rewrittenCpu" "$(ratio "$rewrittenCpu" "$writerCpu")"
printf "QualCal peak RSS: %d MB\n" "$((rss / 1024))"
printf "QualCal -t 1: %.2f s, %.0f reads/s, update (BAQ walk) %.2f s of %.2f s real = %.0f%%\n" "$single" \
  "$(ratio "$reads" "$single")" "$update" "$overall" "$(echo "100 * $update / $overall" | bc -l)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "targets: QualCal <= 2.0 x ReadWriter, -q ReadWriter <= 1.3 x ReadWriter (times at -t $threads)"
