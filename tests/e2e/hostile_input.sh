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
