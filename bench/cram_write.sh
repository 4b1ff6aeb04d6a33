#!/usr/bin/env bash
# CRAM writing against samtools on the same BAM, 8 threads:
#   ReadWriter --cram_options version=3.0,use_rans=1  vs
#   samtools view -@8 -C --output-fmt-option version=3.0
# wall-time ratio (aim <= 1.5) and size ratio (aim <= 1.10); the default 2.1
# (gzip only) beside, against samtools' 2.1.
# Usage: bench/cram_write.sh [BUILD_DIR] [SAMPLE_DIR] (default /work/data/easy10).
# Times are the best of 3 runs on a shared, noisy machine.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
for v in 3.0 2.1; do
  opts=version=$v; [ $v = 3.0 ] && opts=version=3.0,use_rans=1
  ours=$(best "$driver" -r "$ref" -i "$bam" -t 8 --algo ReadWriter --cram_options $opts "$tmp/o.cram")
  theirs=$(best samtools view -@8 -C -T "$ref" --output-fmt-option version=$v -o "$tmp/s.cram" "$bam")
  a=$(stat -c %s "$tmp/o.cram"); b=$(stat -c %s "$tmp/s.cram")
  printf '%s: time ours %.2fs samtools %.2fs ratio %.2f; size ours %d samtools %d ratio %.3f\n' \
    "$v" "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)" "$a" "$b" "$(echo "$a / $b" | bc -l)"
done
