#!/usr/bin/env bash
# CRAM file layer against samtools on the same data:
#   header with M5 digests of a 200 Mb random 25-contig reference
#     (cramwalk header)                          vs  samtools dict
#   block-by-block copy of samtools' 3.0 CRAM of the sample, gzip and rANS at
#     level 5: size of ours / size of samtools'
# Usage: bench/cram_layer.sh [BUILD_DIR] [SAMPLE_DIR] (default /work/data/easy10).
# Times are the best of 3 runs; the machine is shared, so expect noise.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
/usr/bin/python3 - "$tmp/big.fa" <<'PY'
import random, sys
random.seed(7)
with open(sys.argv[1], 'w') as f:
    for c in range(25):
        f.write('>ctg%d\n' % c)
        n = 8_000_000
        s = ''.join(random.choice('ACGT') for _ in range(n // 100)) * 100
        for i in range(0, n, 60): f.write(s[i:i + 60] + '\n')
PY
samtools faidx "$tmp/big.fa"
ours=$(best "$build/tests/cramwalk" header -T "$tmp/big.fa" --version 3.0 "$tmp/h.cram")
theirs=$(best samtools dict -o "$tmp/big.dict" "$tmp/big.fa")
printf 'header M5 of 200 Mb: ours %.2fs samtools dict %.2fs ratio %.2f (aim <= 0.3)\n' "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
samtools view -C -T "$ref" --output-fmt-option version=3.0 -o "$tmp/s.cram" "$bam"
"$build/tests/cramwalk" copy -T "$ref" --level 5 --methods gzip,rans "$tmp/s.cram" "$tmp/c.cram"
a=$(stat -c %s "$tmp/c.cram"); b=$(stat -c %s "$tmp/s.cram")
printf 'copy gzip,rans level 5: ours %d bytes samtools %d bytes ratio %.3f (aim <= 1.05)\n' "$a" "$b" "$(echo "$a / $b" | bc -l)"
