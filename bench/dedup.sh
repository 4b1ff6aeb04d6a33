#!/usr/bin/env bash
# Duplicate marking against picard and samtools on the same BAM, in one run:
#   driver LocusCollector + Dedup (-t N and -t 1)  vs  picard MarkDuplicates
#                                                  vs  samtools collate | fixmate -m | sort | markdup
#   driver LocusCollector alone                    vs  samtools collate | fixmate
#   driver LocusCollector + Dedup --fun fixmate    vs  samtools collate | fixmate
# Each figure: wall time, CPU time (user + system) and peak RSS (GNU time),
# and the ratio of our wall time to the peer's. Single runs on a shared
# machine: wall times move with the load (the CPU times much less).
# Also prints how many primary duplicate flags agree with picard's.
# Usage: bench/dedup.sh [BUILD_DIR] [BAM REF] [THREADS]   (default: the 10 Mb
# sample /work/data/easy10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bam=${2:-/work/data/easy10/sample.bam}
ref=${3:-$(dirname "$bam")/ref.fa}
threads=${4:-8}
driver=$build/driver
tmp=$(mktemp -d "${TMPDIR:-/tmp}/dedup.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

source "$root/bench/gnutime.sh"
sum() { echo "$(secs "$1") + $(secs "$2")" | bc -l; }
cpusum() { echo "$(cpu "$1") + $(cpu "$2")" | bc -l; }
maxmem() { local a b; a=$(mem "$1"); b=$(mem "$2"); echo $(( a > b ? a : b )); }
row() { printf "%-48s %8.2f %8.2f %8d %s\n" "$1" "$2" "$3" "$4" "${5:-}"; }

echo "file: $bam ($(du -h "$bam" | cut -f1)), $threads threads, $(nproc) processors"
measure lc "$driver" -r "$ref" -i "$bam" -t "$threads" --algo LocusCollector "$tmp/score.vcf.gz"
measure dd "$driver" -r "$ref" -i "$bam" -t "$threads" --algo Dedup --score_info "$tmp/score.vcf.gz" \
  --metrics "$tmp/dedup.txt" "$tmp/dedup.bam"
measure ddz env use_igzip=1 "$driver" -r "$ref" -i "$bam" -t "$threads" --algo Dedup --score_info "$tmp/score.vcf.gz" \
  "$tmp/dedupz.bam"
measure lc1 "$driver" -r "$ref" -i "$bam" -t 1 --algo LocusCollector "$tmp/score1.vcf.gz"
measure dd1 "$driver" -r "$ref" -i "$bam" -t 1 --algo Dedup --score_info "$tmp/score1.vcf.gz" \
  --metrics "$tmp/dedup1.txt" "$tmp/dedup1.bam"
measure fl "$driver" -r "$ref" -i "$bam" -t "$threads" --algo LocusCollector --fun fixmate "$tmp/fm.vcf.gz"
measure ff "$driver" -r "$ref" -i "$bam" -t "$threads" --algo Dedup --fun fixmate --fixisize \
  --score_info "$tmp/fm.vcf.gz" "$tmp/fixed.bam"
measure picard PicardCommandLine MarkDuplicates I="$bam" O="$tmp/picard.bam" M="$tmp/picard.txt" \
  VALIDATION_STRINGENCY=SILENT
measure smd bash -c "samtools collate -@$threads -O -u '$bam' '$tmp/c1' | samtools fixmate -@$threads -m -u - - |
  samtools sort -@$threads -u -T '$tmp/s' - | samtools markdup -@$threads - '$tmp/samtools.bam'"
measure sfm bash -c "samtools collate -@$threads -O -u '$bam' '$tmp/c2' | samtools fixmate -@$threads -u - '$tmp/sfix.bam'"

ours=$(sum lc dd)
printf "%-48s %8s %8s %8s %s\n" "run" "wall(s)" "cpu(s)" "RSS(MB)" "ratio (wall)"
row "driver LocusCollector -t $threads" "$(secs lc)" "$(cpu lc)" "$(mem lc)" "$(ratio "$(secs lc)" "$(secs sfm)") of collate|fixmate"
row "driver Dedup -t $threads" "$(secs dd)" "$(cpu dd)" "$(mem dd)"
row "driver Dedup -t $threads, use_igzip" "$(secs ddz)" "$(cpu ddz)" "$(mem ddz)"
row "driver LocusCollector + Dedup -t $threads" "$ours" "$(cpusum lc dd)" "$(maxmem lc dd)"
row "driver LocusCollector + Dedup -t 1" "$(sum lc1 dd1)" "$(cpusum lc1 dd1)" "$(maxmem lc1 dd1)"
row "picard MarkDuplicates" "$(secs picard)" "$(cpu picard)" "$(mem picard)" "1.000"
row "samtools collate|fixmate -m|sort|markdup -@$threads" "$(secs smd)" "$(cpu smd)" "$(mem smd)" "1.000"
row "samtools collate|fixmate -@$threads" "$(secs sfm)" "$(cpu sfm)" "$(mem sfm)" "1.000"
row "driver LocusCollector + Dedup --fun fixmate" "$(sum fl ff)" "$(cpusum fl ff)" "$(maxmem fl ff)" \
  "$(ratio "$(sum fl ff)" "$(secs sfm)") of collate|fixmate"
echo "LocusCollector + Dedup / picard MarkDuplicates: $(ratio "$ours" "$(secs picard)") wall, $(ratio "$(cpusum lc dd)" "$(cpu picard)") cpu (target <= 0.1)"
echo "LocusCollector + Dedup / samtools pipeline:     $(ratio "$ours" "$(secs smd)") wall, $(ratio "$(cpusum lc dd)" "$(cpu smd)") cpu (target <= 0.5)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

/usr/bin/python3 - "$tmp/dedup.bam" "$tmp/picard.bam" "$tmp/dedup1.bam" <<'PY'
import sys
import pysam
def flags(path):
    return {(r.query_name, r.is_read1): r.is_duplicate
            for r in pysam.AlignmentFile(path, check_sq=False) if not r.flag & 0x900}
ours, picard, single = flags(sys.argv[1]), flags(sys.argv[2]), flags(sys.argv[3])
agree = sum(ours[k] == picard.get(k) for k in ours)
print("primary duplicate flags agreeing with picard: %d of %d (%.4f%%); -t 1 = -t N: %s" %
      (agree, len(ours), 100.0 * agree / len(ours), single == ours))
PY
/usr/bin/python3 "$root/tests/e2e/dedup_check.py" metrics "$tmp/dedup.txt" "$tmp/picard.txt"
paste <(cut -f1,9 "$tmp/dedup.txt" | head -3) <(grep -A2 '^LIBRARY' "$tmp/picard.txt" | cut -f10) | sed 's/^/ESTIMATED_LIBRARY_SIZE ours, picard: /'
