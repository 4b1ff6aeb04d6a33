#!/usr/bin/env bash
# Scheduling overhead of the run core, measured with the test algos:
#  1. a no-op algo over a 3.1 Gb genome given only by its ".fai" (about
#     3,100 shards of 1 Mb; the FASTA file holds no bases since nothing
#     fetches them), with -t 8;
#  2. one million empty pool tasks queued and awaited during "init", with
#     -t 8 (7 idle pool threads help).
# There is no peer tool for these figures, so each is printed in seconds,
# beside the time of `samtools faidx` over the same index as a yardstick of
# the machine's speed right now.
# Usage: bench/shards.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
bin=$build/tests/driver_test
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 1; }
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

# Human-like contig lengths adding up to 3.1 Gb.
printf '>chr1\nN\n' > "$T/genome.fa"
awk 'BEGIN { split("248956422 242193529 198295559 190214555 181538259 170805979 159345973 145138636 138394717 133797422 135086622 133275309 114364328 107043718 101991189 90338345 83257441 80373285 58617616 64444167 46709983 50818468 156040895 57227415", len, " ");
  for (i = 1; i <= 24; i++) printf "chr%d\t%d\t6\t60\t61\n", i, len[i] }' > "$T/genome.fa.fai"
printf '>c\nACGT\n' > "$T/tiny.fa"
printf 'c\t4\t3\t4\t5\n' > "$T/tiny.fa.fai"

seconds() { local s=$(date +%s.%N); "$@" >/dev/null 2>"$T/err" || { cat "$T/err" >&2; exit 1; }; echo "$(date +%s.%N) - $s" | bc; }
best() { local b=""; for i in 1 2 3; do t=$(seconds "$@"); if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi; done; echo "$b"; }

shards=$(best "$bin" -r "$T/genome.fa" -t 8 --progress 0 --algo NoOp)
count=$(grep -o 'contig: 24 intervals [0-9]* bases' "$T/err")
tasks=$(best "$bin" -r "$T/tiny.fa" -t 8 --progress 0 --algo ShardRecorder --tasks 1000000 "$T/rec")
faidx=$(best samtools faidx "$T/tiny.fa" c)
printf 'no-op run over 3.1 Gb (%s), -t 8: %.3f s\n' "$count" "$shards"
printf '1e6 empty pool tasks in init, -t 8:  %.3f s\n' "$tasks"
printf 'samtools faidx on a tiny reference:  %.3f s (yardstick)\n' "$faidx"
