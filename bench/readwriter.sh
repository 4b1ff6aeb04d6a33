#!/usr/bin/env bash
# ReadWriter against samtools on the same BAM and the same thread count:
#   driver -t N --algo ReadWriter out.bam            vs  samtools view -b -@N
#   the same with "use_igzip" set (fast DEFLATE)     vs  samtools view -b -@N
# plus the output sizes. Each time is the best of 3 runs; ratio = ours/samtools.
# Usage: bench/readwriter.sh [BUILD_DIR] [BAM] [THREADS]   (BAM defaults to the
# 10 Mb sample, else the 1 Mb one, else the example).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bam=${2:-}
threads=${3:-8}
if [ -z "$bam" ]; then
  for b in /work/data/s10/sample.bam /work/data/small/sample.bam "$root/examples/sample.bam"; do
    [ -f "$b" ] && { bam=$b; break; }
  done
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/readwriter.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

best() {  # best wall time of 3 runs of a command, in seconds
  local b=""
  for _ in 1 2 3; do
    local s e t
    s=$(date +%s.%N)
    "$@" >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}

echo "file: $bam ($(du -h "$bam" | cut -f1)), $threads threads"
theirs=$(best samtools view -b -@"$threads" -o "$tmp/samtools.bam" "$bam")
ours=$(best "$build/driver" -i "$bam" -t "$threads" --algo ReadWriter "$tmp/driver.bam")
fast=$(best env use_igzip=1 "$build/driver" -i "$bam" -t "$threads" --algo ReadWriter "$tmp/igzip.bam")

# The outputs must hold the input's records (the PG tag aside).
for f in driver igzip; do
  samtools quickcheck "$tmp/$f.bam"
  cmp -s <(samtools view "$bam" | sed -E 's/\tPG:Z:[^\t]*//' | md5sum) <(samtools view "$tmp/$f.bam" | md5sum) ||
    { echo "$f.bam: records differ from the input" >&2; exit 1; }
done

size() { stat -c %s "$1"; }
printf "%-34s %9s %12s %7s\n" "run" "time(s)" "size(bytes)" "ratio"
printf "%-34s %9.2f %12d %7s\n" "samtools view -b -@$threads" "$theirs" "$(size "$tmp/samtools.bam")" "1.00"
printf "%-34s %9.2f %12d %7.2f\n" "driver --algo ReadWriter" "$ours" "$(size "$tmp/driver.bam")" \
  "$(echo "$ours / $theirs" | bc -l)"
printf "%-34s %9.2f %12d %7.2f\n" "driver --algo ReadWriter, use_igzip" "$fast" "$(size "$tmp/igzip.bam")" \
  "$(echo "$fast / $theirs" | bc -l)"
echo "targets: ReadWriter <= 1.2, with use_igzip <= 0.7 (times); index: $(size "$tmp/driver.bam.bai") bytes"
