# Duplicate marking on a realistic sample (1 Mb, 30x, ~4% PCR duplicates,
# two libraries): LocusCollector's records as pysam recomputes them, and
# Dedup's flags and metrics as picard MarkDuplicates gives them, also when
# most mates come from the score-info file; samtools markdup, run per
# library, as a second view.
# dataset: easy1
source "$E2E_LIB"
source "$(dirname "$0")/dedup_lib.bash"
set -e

D=$DATASETS/easy1
ref=$D/ref.fa
bam=$D/sample.bam

for reduce in 0 1; do
  run_driver "$DRIVER" -r "$ref" -i "$bam" -t 8 --algo LocusCollector --pair_start_dist_thr 100 \
    --score_info_reduce $reduce "$T/s$reduce.vcf.gz"
  expect_rc 0
  check scoreinfo "$bam" "$T/s$reduce.vcf.gz" 100 $reduce
done
run_driver "$DRIVER" -r "$ref" -i "$bam" -t 1 --algo LocusCollector --pair_start_dist_thr 100 "$T/t1.vcf.gz"
expect_rc 0
cmp -s <(zcat "$T/t1.vcf.gz") <(zcat "$T/s1.vcf.gz") || fail "score-info differs between -t 1 and -t 8"

markdup "$bam" "$T/picard.bam" "$T/picard.txt"
run_driver "$DRIVER" -r "$ref" -i "$bam" -t 4 --algo LocusCollector "$T/s.vcf.gz"
expect_rc 0
run_driver "$DRIVER" -r "$ref" -i "$bam" -t 8 --algo Dedup --score_info "$T/s.vcf.gz" --metrics "$T/m.txt" "$T/d.bam"
expect_rc 0
check flags "$T/d.bam" "$T/picard.bam"
check metrics "$T/m.txt" "$T/picard.txt"
check records "$bam" "$T/d.bam"
run_driver "$DRIVER" -r "$ref" -i "$bam" -t 3 --shard_param 100000/1000 --algo Dedup --score_info "$T/s1.vcf.gz" \
  --pair_start_dist_thr 100 --readahead 100 --readbehind 200 "$T/d100.bam"
expect_rc 0
check flags "$T/d100.bam" "$T/picard.bam"

# samtools markdup compares pairs across libraries; per library it agrees.
for lib in lib1 lib2; do
  samtools view -u -l $lib "$bam" | samtools collate -O -u - "$T/collate" | samtools fixmate -m -u - - |
    samtools sort -u -T "$T/sort" - 2>/dev/null | samtools markdup - "$T/sm_$lib.bam" 2>/dev/null
done
samtools merge -f "$T/sm.bam" "$T/sm_lib1.bam" "$T/sm_lib2.bam"
check flags "$T/d.bam" "$T/sm.bam"
