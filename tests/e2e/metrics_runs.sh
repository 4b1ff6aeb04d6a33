# The read-metrics algos in the run: the same tables whatever the thread
# count, shard size and interval cuts; every read counted once; reads
# without coordinates counted unless skipped; the construction messages.
source "$E2E_LIB"
source "$(dirname "$0")/metrics_lib.bash"
set -e
REF=$EXAMPLES_DIR/ref.fa
mixed_sample "$T/mixed.bam"
# Every 500th read of the example without coordinates.
samtools view -h "$EXAMPLES_DIR/sample.bam" |
  awk 'BEGIN {OFS = "\t"} /^@/ {print; next} NR % 500 == 0 {$2 = 4; $3 = "*"; $4 = 0; $5 = 0; $6 = "*"; $7 = "*"; $8 = 0; $9 = 0} {print}' |
  samtools sort -o "$T/nocoor.bam" - 2>/dev/null
samtools index "$T/nocoor.bam"
# Intervals that cut both contigs, two of them 100 bases apart.
printf 'chrA\t1000\t30000\nchrA\t30100\t60000\nchrB\t5000\t7000\n' >"$T/cut.bed"

# all_algos DIR ARGS...: the five algos into DIR, one run.
all_algos() {
  local d=$1; shift
  mkdir -p "$d"
  run_driver "$DRIVER" -r "$REF" "$@" --algo AlignmentStat "$d/aln" --algo MeanQualityByCycle "$d/mq" \
    --algo QualDistribution "$d/qd" --algo GCBias --summary "$d/gcs" "$d/gc" --algo InsertSizeMetricAlgo "$d/is"
  expect_rc 0
}
same_tables() {
  for f in aln mq qd gc gcs is; do cmp -s "$1/$f" "$2/$f" || fail "$f differs between $1 and $2"; done
}
total_reads() { awk -F'\t' '$1 == "PAIR" || $1 == "UNPAIRED" {n += $2} END {print n}' "$1"; }

# Threads and shard sizes.
all_algos "$T/t1" -i "$T/mixed.bam" -t 1
all_algos "$T/t8" -i "$T/mixed.bam" -t 8 --shard_param 7000/300
all_algos "$T/t3" -i "$T/mixed.bam" -t 3 --shard_param 100000/1000
same_tables "$T/t1" "$T/t8"
same_tables "$T/t1" "$T/t3"
expect_eq "$(total_reads "$T/t1/aln")" "$(samtools view -c -F 0x900 "$T/mixed.bam")" "reads counted"

# Intervals: each read overlapping them once, whatever the cuts.
all_algos "$T/i1" -i "$T/mixed.bam" -t 1 --interval "$T/cut.bed"
all_algos "$T/i8" -i "$T/mixed.bam" -t 8 --interval "$T/cut.bed" --shard_param 3000/200
same_tables "$T/i1" "$T/i8"
expect_eq "$(total_reads "$T/i1/aln")" "$(samtools view -c -F 0x900 -M -L "$T/cut.bed" "$T/mixed.bam")" \
  "reads counted in the intervals"

# Reads without coordinates: counted, unless skipped.
all_algos "$T/n" -i "$T/nocoor.bam" -t 4
all_algos "$T/s" -i "$T/nocoor.bam" -t 4 --skip_no_coor
nocoor=$(samtools view -c "$T/nocoor.bam" '*')
expect_eq "$(total_reads "$T/n/aln")" "$(samtools view -c -F 0x900 "$T/nocoor.bam")" "reads with no-coor"
expect_eq "$(total_reads "$T/s/aln")" "$(( $(samtools view -c -F 0x900 "$T/nocoor.bam") - nocoor ))" \
  "reads with --skip_no_coor"
expect_eq "$(sed -n 2p "$T/n/gcs" | cut -f2)" "$(( $(sed -n 2p "$T/s/gcs" | cut -f2) + nocoor ))" "clusters"
cmp -s "$T/n/is" "$T/s/is" || fail "unmapped reads changed the insert sizes"

# An empty input: zero counts, rates printed as 0, no rows elsewhere.
samtools view -H "$EXAMPLES_DIR/sample.bam" | samtools view -b -o "$T/empty.bam" -
samtools index "$T/empty.bam"
all_algos "$T/e" -i "$T/empty.bam" -t 2
expect_eq "$(sed -n 2p "$T/e/aln")" \
  "$(printf 'UNPAIRED\t0\t0\t0.000000\t0\t0\t0.000000\t0\t0\t0\t0\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000\t0\t0.000000\t0\t0.000000\t0.000000\t0.000000\t')"
expect_eq "$(cat "$T/e/mq" | od -An -c | tr -d ' \n')" 'CYCLE\tMEAN_QUALITY\t\n\n\n\n'
expect_eq "$(sed -n 2p "$T/e/gcs")" "$(printf '100\t0\t0\t0.000000\t0.000000\t')"
expect_eq "$(sed -n 2p "$T/e/gc" | cut -f5,6)" "$(printf -- '-nan\t-nan')"
expect_eq "$(cat "$T/e/is")" "$(printf 'MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\tSTANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\tWIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\tWIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT\n\ninsert_size')"

# Messages.
BAM=$EXAMPLES_DIR/sample.bam
row() {  # STATUS MESSAGE ARGS...
  local rc=$1 msg=$2; shift 2
  run_driver "$DRIVER" "$@"
  expect_rc "$rc"
  expect_err "$msg"
}
row 1 "AlignmentStat: missing output file" -r "$REF" -i "$BAM" --algo AlignmentStat
row 1 "MeanQualityByCycle: extra argument after output" -r "$REF" -i "$BAM" --algo MeanQualityByCycle "$T/a" "$T/b"
row 1 "AlignmentStat: invalid option ?" -r "$REF" -i "$BAM" --algo AlignmentStat --bogus "$T/a"
row 1 "QualDistribution: missing reference" -i "$BAM" --algo QualDistribution "$T/a"
row 1 "InsertSizeMetricAlgo: missing bam input" -r "$REF" --algo InsertSizeMetricAlgo "$T/a"
row 1 "GCBias: missing option --summary" -r "$REF" -i "$BAM" --algo GCBias "$T/a"
row 1 "cannot open file $T/no/such/aln, No such file or directory" -r "$REF" -i "$BAM" --algo AlignmentStat "$T/no/such/aln"
row 1 "cannot open file $T/no/gcs, No such file or directory" -r "$REF" -i "$BAM" --algo GCBias --summary "$T/no/gcs" "$T/gc"
[ ! -e "$T/gc" ] || fail "GCBias output left behind by a refused run"
row 255 "AlignmentStat: failed to write file /dev/full, No space left on device" \
  -r "$REF" -i "$BAM" --algo AlignmentStat /dev/full
row 255 "Algo MeanQualityByCycle does not support sharded traversal mode" \
  -r "$REF" -i "$BAM" --shard chrA:1-1000 --algo MeanQualityByCycle "$T/a"
run_driver "$DRIVER" -h --algo GCBias "$T/x"
expect_rc 0
expect_err "Usage for GCBias:"
expect_err "--summary"
[ ! -e "$T/x" ] || fail "help mode created the output"

# A reference cut short: the fetch fails, the run stops, outputs stay empty.
head -c 150000 "$REF" >"$T/cut.fa"
cp "$REF.fai" "$T/cut.fa.fai"
for algo in "AlignmentStat $T/c_aln" "GCBias --summary $T/c_gcs $T/c_gc"; do
  run_driver "$DRIVER" -r "$T/cut.fa" -i "$BAM" -t 2 --algo $algo
  expect_rc 255
  expect_err "cannot fetch ref in contig chrB"
done
[ ! -s "$T/c_aln" ] && [ ! -s "$T/c_gc" ] && [ ! -s "$T/c_gcs" ] || fail "outputs written after a failed fetch"
