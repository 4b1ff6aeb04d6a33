#!/usr/bin/env bash
# BGZF compression and decompression against bgzip, on a ~350 MB SAM text
# made from a sample BAM. Prints each figure as our time / bgzip's time, both
# run here on the same file (best of REPEAT runs each).
#   bash bench/bgzf.sh [BAM] [WORKDIR]
# Needs a release build in build/ (bash scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
BAM=${1:-/work/data/s10/sample.bam}
WORK=${2:-${TMPDIR:-/tmp}/bgzf-bench}
REPEAT=${REPEAT:-3}
THREADS=${THREADS:-8}
mkdir -p "$WORK"

TOOL="$WORK/bgzftool"
g++ -std=c++20 -O2 -Isrc bench/bgzftool.cpp -Wl,--start-group build/libreaddata.a build/libdriver_core.a \
  -Wl,--end-group -ldeflate -lisal -lz -lpthread -o "$TOOL"

SAM="$WORK/input.sam"
if [ ! -s "$SAM" ]; then
  # Whole lines only: cut at 350 MB, then drop the partial last line.
  samtools view -h "$BAM" | head -c 350000000 | sed '$d' > "$SAM" || true
fi
echo "input: $SAM ($(stat -c %s "$SAM") bytes), $THREADS threads, $(nproc) processors"

# best NAME CMD...: the best wall time of REPEAT runs, in seconds.
best() {
  local b="" t
  for _ in $(seq "$REPEAT"); do
    local s=$(date +%s.%N)
    "$@"
    t=$(echo "$(date +%s.%N) - $s" | bc)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
ratio() { printf '%-44s ours %6.2fs  bgzip %6.2fs  ratio %.2f\n' "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)"; }

ours_c() { "$TOOL" compress "$1" "$2" "$SAM" "$WORK/ours.gz"; }
bgzip_c() { bgzip -@ "$1" -l "$2" -c "$SAM" > "$WORK/bgzip.gz"; }

t1=$(best ours_c "$THREADS" 6); t2=$(best bgzip_c "$THREADS" 6)
ratio "compress, $THREADS threads, level 6" "$t1" "$t2"
echo "  sizes: ours $(stat -c %s "$WORK/ours.gz"), bgzip $(stat -c %s "$WORK/bgzip.gz")"
bgzip -t "$WORK/ours.gz"
cmp <(bgzip -dc "$WORK/ours.gz") "$SAM"

t1=$(best env use_igzip=1 "$TOOL" compress "$THREADS" 6 "$SAM" "$WORK/ours.gz"); t2=$(best bgzip_c "$THREADS" 1)
ratio "compress, $THREADS threads, use_igzip vs bgzip -l 1" "$t1" "$t2"
echo "  sizes: ours $(stat -c %s "$WORK/ours.gz"), bgzip $(stat -c %s "$WORK/bgzip.gz")"
bgzip -t "$WORK/ours.gz"

t1=$(best ours_c 0 6); t2=$(best bgzip_c 1 6)
ratio "compress, 1 thread, level 6" "$t1" "$t2"

bgzip -@ "$THREADS" -l 6 -c "$SAM" > "$WORK/ref.gz"
t1=$(best sh -c "'$TOOL' decompress '$WORK/ref.gz' > /dev/null"); t2=$(best sh -c "bgzip -dc '$WORK/ref.gz' > /dev/null")
ratio "decompress (bgzip's file)" "$t1" "$t2"
