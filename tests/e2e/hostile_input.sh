# Hostile but fair command lines and inputs: each row runs the driver and
# expects its exit status and message; after every row no input file has
# changed (checksums), and after a failure no output is left behind (no
# output, index or shard part in the output folder).
source "$E2E_LIB"
set -e
I=$T/in
O=$T/outputs
mkdir -p "$I"
cp "$EXAMPLES_DIR"/ref.fa "$EXAMPLES_DIR"/ref.fa.fai "$EXAMPLES_DIR"/sample.bam "$EXAMPLES_DIR"/sample.bam.bai "$I/"
cp "$I/sample.bam" "$I/x.bam"
cp "$I/sample.bam.bai" "$I/x.bai"
ln -s sample.bam "$I/link.bam"
printf 'chrA\t100\t200\n' >"$I/regions.bed"

sums() { (cd "$I" && md5sum -- *); }
BEFORE=$(sums)

# row STATUS 'MESSAGE' ARGS...: one run of the driver on fresh outputs.
row() {
  local rc=$1 msg=$2
  shift 2
  rm -rf "$O"
  mkdir "$O"
  run_driver "$DRIVER" "$@"
  [ "$RC" -eq "$rc" ] || { cat "$T/err" >&2; fail "$*: exit status $RC, expected $rc"; }
  [ -z "$msg" ] || grep -qF -- "$msg" "$T/err" || { cat "$T/err" >&2; fail "$*: stderr lacks: $msg"; }
  [ "$(sums)" = "$BEFORE" ] || fail "$*: an input changed"
  if [ "$rc" -ne 0 ] && [ -n "$(ls -A "$O")" ]; then
    fail "$*: a failed run left $(ls "$O")"
  fi
  return 0
}

R=(-r "$I/ref.fa")
IN=(-i "$I/sample.bam")
BOTH="it is both the"

# An output that is an input, under any name, or another output.
row 1 "cannot open file $I/sample.bam, $BOTH AlignmentStat output and the input file (-i) $I/sample.bam" \
  "${R[@]}" "${IN[@]}" --algo AlignmentStat "$I/sample.bam"
row 1 "cannot open file $I/link.bam, $BOTH InsertSizeMetricAlgo output and the input file (-i) $I/sample.bam" \
  "${R[@]}" "${IN[@]}" --algo InsertSizeMetricAlgo "$I/link.bam"
row 1 "cannot open file $I/sample.bam, $BOTH GCBias --summary output and the input file (-i)" \
  "${R[@]}" "${IN[@]}" --algo GCBias --summary "$I/sample.bam" "$O/gc.txt"
row 1 "cannot open file $I/ref.fa, $BOTH QualDistribution output and the reference (-r) $I/ref.fa" \
  "${R[@]}" "${IN[@]}" --algo QualDistribution "$I/ref.fa"
row 1 "cannot open file $I/ref.fa.fai, $BOTH MeanQualityByCycle output and the reference index $I/ref.fa.fai" \
  "${R[@]}" "${IN[@]}" --algo MeanQualityByCycle "$I/ref.fa.fai"
row 1 "cannot open file $I/ref.fa, $BOTH ReadWriter output and the reference (-r)" \
  "${R[@]}" "${IN[@]}" --algo ReadWriter "$I/ref.fa"
row 1 "cannot open file $I/sample.bam.bai, $BOTH ReadWriter output and the index of input file $I/sample.bam" \
  "${R[@]}" "${IN[@]}" --algo ReadWriter "$I/sample.bam.bai"
row 1 "cannot open file $I/x.bai, $BOTH ReadWriter output index and the index of input file $I/x.bam $I/x.bai" \
  "${R[@]}" -i "$I/x.bam" --algo ReadWriter "$I/x"
row 1 "cannot open file $I/regions.bed, $BOTH AlignmentStat output and the interval file (--interval)" \
  "${R[@]}" "${IN[@]}" --interval "$I/regions.bed" --algo AlignmentStat "$I/regions.bed"
row 1 "cannot open file $O/o.txt, $BOTH InsertSizeMetricAlgo output and the AlignmentStat output $O/o.txt" \
  "${R[@]}" "${IN[@]}" --algo AlignmentStat "$O/o.txt" --algo InsertSizeMetricAlgo "$O/o.txt"
row 1 "cannot open file $O/o.bam, $BOTH AlignmentStat output and the ReadWriter output $O/o.bam" \
  "${R[@]}" "${IN[@]}" --algo ReadWriter "$O/o.bam" --algo AlignmentStat "$O/o.bam"
row 1 "cannot open file $O/o.txt, $BOTH GCBias --summary output and the GCBias output $O/o.txt" \
  "${R[@]}" "${IN[@]}" --algo GCBias --summary "$O/o.txt" "$O/o.txt"
# The same input twice would count and write every read twice.
row 1 "Input file $I/link.bam is given twice (also as $I/sample.bam)" \
  "${R[@]}" "${IN[@]}" -i "$I/link.bam" --algo ReadWriter "$O/o.bam"
# A failure after the outputs are open removes them: the one opened before
# the failing open, and everything written before a later failure.
row 1 "cannot open file $O/no/gcs.txt, No such file or directory" \
  "${R[@]}" "${IN[@]}" --algo AlignmentStat "$O/a.txt" --algo GCBias --summary "$O/no/gcs.txt" "$O/gc.txt"
row 1 "Empty input intervals" \
  "${R[@]}" "${IN[@]}" --interval chrZ --algo ReadWriter "$O/o.bam" --algo AlignmentStat "$O/a.txt"

# Interval lists: one that yields no interval is not the whole genome; a
# malformed line names the file and the line.
printf 'chrA\t500\t100\n' >"$I/reversed.bed"
printf 'chrA\t-5\t100\n' >"$I/negative.bed"
printf 'chrA\t5\t100\nchrA 7 9\n' >"$I/spaces.bed"
printf '@HD\tVN:1.6\n@SQ\tSN:chrA\tLN:120000\nchrA\t0\t10\t+\tn\n' >"$I/zero.interval_list"
BEFORE=$(sums)
for interval in /dev/null "" , ",,"; do
  row 1 "Empty input intervals" "${R[@]}" "${IN[@]}" --interval "$interval" --algo ReadWriter "$O/o.bam"
done
row 1 "Empty input intervals" "${R[@]}" "${IN[@]}" --interval chrA:1-1000 --interval_padding -2147483648 \
  --algo ReadWriter "$O/o.bam"
row 1 "Invalid interval chrA:500-100 at line 1" "${R[@]}" "${IN[@]}" --interval "$I/reversed.bed" --algo ReadWriter "$O/o.bam"
row 1 "Failed to load BED file $I/negative.bed" "${R[@]}" "${IN[@]}" --interval "$I/negative.bed" --algo ReadWriter "$O/o.bam"
row 1 "3 tab separated columns expected, got 1 at line 2" "${R[@]}" "${IN[@]}" --interval "$I/spaces.bed" --algo ReadWriter "$O/o.bam"
row 1 "Invalid interval chrA:0-10 at line 3" "${R[@]}" "${IN[@]}" --interval "$I/zero.interval_list" --algo ReadWriter "$O/o.bam"
row 1 "Failed to parse interval string chrA:5-9x" "${R[@]}" "${IN[@]}" --interval chrA:5-9x --algo ReadWriter "$O/o.bam"

# Malformed option values: refused, naming the option and the value.
row 1 "Invalid thread count 2x" "${R[@]}" "${IN[@]}" -t 2x --algo ReadWriter "$O/o.bam"
row 1 "Invalid interval_padding 2147483648" "${R[@]}" "${IN[@]}" --interval chrA --interval_padding 2147483648 \
  --algo ReadWriter "$O/o.bam"
row 1 "Invalid shard_param 0/0" "${R[@]}" "${IN[@]}" --shard_param 0/0 --algo ReadWriter "$O/o.bam"
row 1 "Invalid shard_param 1000/x" "${R[@]}" "${IN[@]}" --shard_param 1000/x --algo ReadWriter "$O/o.bam"
row 1 "Invalid scheduler_memory_capacity 1x" "${R[@]}" "${IN[@]}" --scheduler_memory_capacity 1x --algo ReadWriter "$O/o.bam"
row 1 "Invalid scheduler_capacity 10.5" "${R[@]}" "${IN[@]}" --scheduler_capacity 10.5 --algo ReadWriter "$O/o.bam"
row 1 "Invalid debug abc" "${R[@]}" "${IN[@]}" --debug abc --algo ReadWriter "$O/o.bam"
row 1 "ReadWriter: Invalid bam_compression abc, 0-9 expected" "${R[@]}" "${IN[@]}" --algo ReadWriter --bam_compression abc "$O/o.bam"
row 1 "ReadWriter: Invalid bam_compression 10, 0-9 expected" "${R[@]}" "${IN[@]}" --algo ReadWriter --bam_compression 10 "$O/o.bam"
row 1 "Invalid bam_compression x, 0-9 expected" "${R[@]}" "${IN[@]}" --algo ReadWriter --cram_options bam_compression=x "$O/o.bam"
row 1 "AlignmentStat: Invalid adapter_seq ACGT,12" "${R[@]}" "${IN[@]}" --algo AlignmentStat --adapter_seq ACGT,12 "$O/a.txt"
row 1 "Unknown algo NoSuchAlgo" -h --algo NoSuchAlgo
