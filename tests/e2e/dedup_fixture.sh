# Duplicate marking on a pysam fixture that holds every kind of read:
# near, far (mates 600-3000 apart) and chrA/chrB pairs with PCR copies of
# other qualities, soft-clipped copies, optical copies, unpaired reads,
# pairs with an unmapped mate, secondary and supplementary copies and
# unplaced pairs. picard MarkDuplicates is the oracle for every flag and
# metric; the score-info file is recomputed with pysam; threads, shard
# sizes, block sizes and the far-mate threshold change nothing.
source "$E2E_LIB"
source "$(dirname "$0")/dedup_lib.bash"
set -e

marked_fixture

# The score-info file: exactly the records pysam recomputes, with and
# without reduction; sorted by (contig, POS, bytes); indexed.
for reduce in 0 1; do
  run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" -t 3 --shard_param 5000/700 \
    --algo LocusCollector --score_info_reduce $reduce "$T/s$reduce.vcf.gz"
  expect_rc 0
  check scoreinfo "$F/sample.bam" "$T/s$reduce.vcf.gz" 600 $reduce
done
sort_key() { awk -F'\t' '{print ($1 == "chrA" ? 0 : 1) "\t" $0}' | LC_ALL=C sort -t$'\t' -k1,1n -k3,3n -k2,2 -k9 | cut -f2-; }
expect_eq "$(records_of "$T/s0.vcf.gz")" "$(records_of "$T/s0.vcf.gz" | sort_key)" "records in (contig, POS, bytes) order"
expect_eq "$(tabix -l "$T/s0.vcf.gz" | tr '\n' ' ')" "chrA chrB " "tabix -l"
line=$(records_of "$T/s0.vcf.gz" | awk -F'\t' '$1 == "chrB"' | sed -n 5p)
pos=$(echo "$line" | cut -f2)
expect_eq "$(tabix "$T/s0.vcf.gz" "chrB:$pos-$pos")" \
  "$(records_of "$T/s0.vcf.gz" | awk -F'\t' -v p="$pos" '$1 == "chrB" && $2 == p')" "tabix chrB:$pos-$pos"
expect_eq "$(bcftools view -H "$T/s0.vcf.gz" 2>/dev/null | wc -l)" "$(records_of "$T/s0.vcf.gz" | wc -l)" "bcftools records"
head=$(zcat "$T/s0.vcf.gz" | grep '^##' | grep -v '^##contig')
expect_eq "$head" $'##fileformat=VCFv4.2\n##pair_start_dist_thr=600\n##fixmate=0' "meta lines"

# Byte-identical files for any thread count and block size; the plain
# form is the BGZF one decompressed, with a linear index. Other windows
# change only the ordinals (field 5: a place in a window's read list).
run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" -t 1 --algo LocusCollector "$T/t1.vcf.gz"
expect_rc 0
run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" -t 8 --algo LocusCollector "$T/t8.vcf.gz"
expect_rc 0
cmp -s <(zcat "$T/t1.vcf.gz") <(zcat "$T/t8.vcf.gz") || fail "score-info differs between -t 1 and -t 8"
run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" -t 4 --algo LocusCollector --block_size 1 "$T/b1.txt"
expect_rc 0
cmp -s "$T/b1.txt" <(zcat "$T/t1.vcf.gz") || fail "--block_size 1 plain file differs"
[ -s "$T/b1.txt.idx" ] || fail "no .idx beside the plain file"
no_ordinal() { records_of "$1" | awk -F'\t' -v OFS='\t' '{n = split($8, f, ";"); $8 = f[1] ";" f[2] ";" f[3] ";" f[4] ";" f[6]; print}' | LC_ALL=C sort; }
cmp -s <(no_ordinal "$T/t1.vcf.gz") <(no_ordinal "$T/s1.vcf.gz") || fail "records differ with --shard_param 5000/700"
ls "$T" | grep -q '_tmp_' && fail "temporary group files left: $(ls "$T" | grep _tmp_ | head -3)"

# Dedup against picard: every primary flag, the metrics columns.
cfgs=("-t 1|" "-t 8 --shard_param 3000/400|" "-t 3|--readahead 2000")
for cfg in "${cfgs[@]}"; do
  run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" ${cfg%%|*} --algo Dedup --score_info "$T/s1.vcf.gz" \
    ${cfg#*|} --metrics "$T/m.txt" "$T/d.bam"
  expect_rc 0
  check flags "$T/d.bam" "$T/picard.bam"
  check metrics "$T/m.txt" "$T/picard.txt"
  check records "$F/sample.bam" "$T/d.bam"
done
expect_eq "$(counter optical_dup)" "$(awk -F'\t' 'f {s += $8} /^LIBRARY/ {f = 1} !NF {f = 0} END {print s}' "$T/picard.txt")" \
  "optical duplicates"
# With intervals, every read overlapping one is written once, also when
# readahead passes the window step (windows then start at the interval).
printf 'chrA\t4999\t9000\nchrA\t9100\t9200\nchrB\t20000\t26000\n' > "$T/targets.bed"
samtools view -b -M -L "$T/targets.bed" -o "$T/targets.bam" "$F/sample.bam"
for ra in 600 2000; do
  run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" -t 3 --shard_param 2500/700 --interval "$T/targets.bed" \
    --algo Dedup --score_info "$T/s1.vcf.gz" --readahead $ra "$T/iv.bam"
  expect_rc 0
  check records "$T/targets.bam" "$T/iv.bam"
done
# Far mates from the score-info file only: both passes at 100, Dedup
# fetching 100 after and 200 before each window.
run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" -t 2 --algo LocusCollector --pair_start_dist_thr 100 "$T/s100.vcf.gz"
expect_rc 0
run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" -t 5 --shard_param 4000/300 --algo Dedup \
  --score_info "$T/s100.vcf.gz" --pair_start_dist_thr 100 --readahead 100 --readbehind 200 "$T/d100.bam"
expect_rc 0
check flags "$T/d100.bam" "$T/picard.bam"

# --rmdup drops exactly the flagged reads; a rerun on the output marks the
# same reads; the output validates as the input does.
run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" -t 2 --algo Dedup --score_info "$T/s1.vcf.gz" --rmdup "$T/r.bam"
expect_rc 0
check rmdup "$T/d.bam" "$T/r.bam"
run_driver "$DRIVER" -r "$F/ref.fa" -i "$T/d.bam" -t 2 --algo LocusCollector "$T/again.vcf.gz"
expect_rc 0
run_driver "$DRIVER" -r "$F/ref.fa" -i "$T/d.bam" -t 2 --algo Dedup --score_info "$T/again.vcf.gz" "$T/again.bam"
expect_rc 0
check flags "$T/again.bam" "$T/d.bam"
validate() { PicardCommandLine ValidateSamFile I="$1" R="$F/ref.fa" MODE=SUMMARY 2>/dev/null | grep -E '^(ERROR|WARNING)' | sort; }
expect_eq "$(validate "$T/d.bam")" "$(validate "$F/sample.bam")" "ValidateSamFile"

# Sharded runs write partial metrics; their merge is the traversal run's
# file, byte for byte (an input without unplaced reads).
samtools view -b -o "$T/placed.bam" "$F/sample.bam" chrA chrB && samtools index "$T/placed.bam"
run_driver "$DRIVER" -r "$F/ref.fa" -i "$T/placed.bam" -t 4 --algo LocusCollector "$T/p.vcf.gz"
expect_rc 0
for t in 1 8; do
  run_driver "$DRIVER" -r "$F/ref.fa" -i "$T/placed.bam" -t $t --algo Dedup --score_info "$T/p.vcf.gz" \
    --metrics "$T/full$t.txt" "$T/full.bam"
  expect_rc 0
done
cmp -s "$T/full1.txt" "$T/full8.txt" || fail "metrics differ between -t 1 and -t 8"
for c in chrA chrB; do
  run_driver "$DRIVER" -r "$F/ref.fa" -i "$T/placed.bam" -t 3 --shard $c --algo Dedup --score_info "$T/p.vcf.gz" \
    --metrics "$T/part_$c.txt" "$T/part_$c.bam"
  expect_rc 0
  grep -q '^#LIBRARY lib1$' "$T/part_$c.txt" || fail "partial file of $c"
done
run_driver "$DRIVER" --algo Dedup --merge "$T/merged.txt" "$T/part_chrA.txt" "$T/part_chrB.txt"
expect_rc 0
cmp -s "$T/merged.txt" "$T/full1.txt" || fail "merged metrics differ from the traversal run's"
