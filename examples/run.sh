#!/usr/bin/env bash
# The README's first command: runs the main job on the example data, one
# pass of ReadWriter that rewrites every read of sample.bam into one
# coordinate-sorted BAM with its ".bai", written by every worker in shard
# parts joined in genome order.
# usage: examples/run.sh [DRIVER_BINARY]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
driver=${1:-$here/../build/driver}
out=${OUT_DIR:-$here/out}
mkdir -p "$out"
"$driver" --version
"$driver" -r "$here/ref.fa" -i "$here/sample.bam" -t "$(nproc)" \
  --algo ReadWriter "$out/sample.rewritten.bam"
echo "wrote $out/sample.rewritten.bam and $out/sample.rewritten.bam.bai"
if command -v samtools >/dev/null; then
  samtools quickcheck "$out/sample.rewritten.bam"
  samtools idxstats "$out/sample.rewritten.bam"
fi
