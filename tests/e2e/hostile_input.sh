# Hostile but fair command lines and inputs: each row runs the driver (under
# a timeout) and expects its exit status and message; after every row no
# input file has changed (checksums), and after a failure no output is left
# behind (no output, index or shard part in the output folder).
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
# Files named like the parts an output gets while the run goes.
cp "$I/sample.bam" "$I/p.bam_0"
cp "$I/sample.bam.bai" "$I/p.bam_0.bai"
cp "$I/regions.bed" "$I/q_0"

sums() { md5sum -- "$I"/*; }
BEFORE=$(sums)

# row STATUS 'MESSAGE' ARGS...: one run of the driver on fresh outputs.
row() {
  local rc=$1 msg=$2
  shift 2
  empty_dir "$O"
  run_driver timeout -s KILL 300 "$DRIVER" "$@"
  [ "$RC" -ne 137 ] || fail "$*: still running after 300 s"
  [ "$RC" -eq "$rc" ] || { cat "$T/err" >&2; fail "$*: exit status $RC, expected $rc"; }
  [ -z "$msg" ] || grep -qF -- "$msg" "$T/err" || { cat "$T/err" >&2; fail "$*: stderr lacks: $msg"; }
  [ "$(sums)" = "$BEFORE" ] || fail "$*: an input changed"
  [ "$rc" -eq 0 ] || expect_left_nothing "$O" "$*"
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
# A read output must end in .bam or .cram: one named as the reference or an
# index is refused for its name before the clash check sees it.
row 1 "ReadWriter: FA output is not written; name the output .bam or .cram" \
  "${R[@]}" "${IN[@]}" --algo ReadWriter "$I/ref.fa"
row 1 "ReadWriter: BAI output is not written; name the output .bam or .cram" \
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
# A file named like an output's temporary parts (output_<shard>, output_tmp_<n>)
# would be overwritten by a part and then removed with it.
# parted FILE USE BASE_USE BASE ARGS...: refused before anything is written.
parted() {
  local file=$1 use=$2 base_use=$3 base=$4
  shift 4
  row 1 "cannot open file $file, $BOTH $use and a temporary part of the $base_use $base" "${R[@]}" "$@"
}
parted "$I/p.bam_0" "input file (-i)" "Realigner output" "$I/p.bam" -i "$I/p.bam_0" --algo Realigner "$I/p.bam"
parted "$I/q_0" "interval file (--interval)" "ReadWriter output" "$I/q" "${IN[@]}" --interval "$I/q_0" --algo ReadWriter "$I/q"
parted "$O/h.vcf_0" "AlignmentStat output" "Genotyper output" "$O/h.vcf" "${IN[@]}" --algo Genotyper "$O/h.vcf" \
  --algo AlignmentStat "$O/h.vcf_0"
parted "$O/s.gz_tmp_0" "QualDistribution output" "LocusCollector output" "$O/s.gz" "${IN[@]}" \
  --algo QualDistribution "$O/s.gz_tmp_0" --algo LocusCollector "$O/s.gz"
parted "$O/c.txt_2" "InsertSizeMetricAlgo output" "TNsnv --call_stats_out output" "$O/c.txt" "${IN[@]}" \
  --algo TNsnv --tumor_sample SAMPLE1 --call_stats_out "$O/c.txt" "$O/t.vcf" --algo InsertSizeMetricAlgo "$O/c.txt_2"
# Names no part takes, and outputs that get no parts, run as before.
row 0 "" "${R[@]}" "${IN[@]}" --shard_param 20000 --algo ReadWriter "$O/o.bam" --algo AlignmentStat "$O/o.bam_stats" \
  --algo MeanQualityByCycle "$O/m" --algo QualDistribution "$O/m_1"
[ -s "$O/o.bam_stats" ] && [ -s "$O/m_1" ] || fail "an output next to another's part names is missing"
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
# An interval list from a pipe: the lines read to tell its kind could not be
# read again, which lost a BED's first interval and a locus list's every one.
printf 'chrA\t100\t2000\nchrB\t100\t2000\n' >"$T/two.bed"
printf 'chrA:101-2000\nchrB:101-2000\n' >"$T/two.list"
want=$(samtools view -c -L "$T/two.bed" "$I/sample.bam")
for list in two.bed two.list; do
  row 0 "" "${R[@]}" "${IN[@]}" --interval <(cat "$T/$list") --algo ReadWriter "$O/o.bam"
  expect_eq "$(samtools view -c "$O/o.bam")" "$want" "reads in $list read from a pipe"
done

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

# Thread counts the system cannot start are refused before anything opens.
row 1 "cannot start 2147483647 threads: " "${R[@]}" "${IN[@]}" -t 2147483647 --algo ReadWriter "$O/o.bam"

# Every scheduler limit either runs to completion or is refused: a small
# shard length makes many results wait on the merge.
N=$(samtools view -c "$I/sample.bam")
for limit in "--scheduler_memory_capacity -9223372036854775808" "--scheduler_memory_capacity -1" \
  "--scheduler_memory_capacity 0" "--scheduler_memory_capacity 1" "--scheduler_memory_capacity 1K" \
  "--scheduler_memory_capacity 8G" "--scheduler_capacity -2147483648" "--scheduler_capacity -1" \
  "--scheduler_capacity 0" "--scheduler_capacity 1" "--scheduler_capacity 2147483647" \
  "--shard_group_ref_len -1 --shard_group_chr_num -1" "--shard_group_ref_len 2147483647 --shard_group_chr_num 0"; do
  for t in 2 5; do
    # shellcheck disable=SC2086
    row 0 "" "${R[@]}" "${IN[@]}" -t $t --shard_param 5000/500 $limit --algo ReadWriter "$O/o.bam"
    expect_eq "$(samtools view -c "$O/o.bam")" "$N" "reads written with $limit -t $t"
  done
done

# A reference index that does not describe the file: the contig's first
# fetch fails instead of handing out wrong bases.
awk 'BEGIN{OFS="\t"} {$3 += 1; print}' "$I/ref.fa.fai" >"$T/shifted.fai"
cp "$I/ref.fa" "$I/shifted.fa"
cp "$T/shifted.fai" "$I/shifted.fa.fai"
sed 's/$/\r/' "$I/ref.fa" >"$I/crlf.fa"
cp "$I/ref.fa.fai" "$I/crlf.fa.fai"
BEFORE=$(sums)
for ref in shifted crlf; do
  row 255 "Malformed FASTA index entry at line " -r "$I/$ref.fa" "${IN[@]}" --algo AlignmentStat "$O/a.txt"
done

# Damaged records, as htslib's reader would refuse them, and records of
# another contig or position among a contig's reads: the run fails (status
# 255) and removes its output and shard parts; samtools reads the same file
# only where the record is merely out of place.
samtools view -u -o "$I/s.bam" "$I/sample.bam" chrA:1-30000 chrB:1-20000
samtools index "$I/s.bam"
EDIT=(/usr/bin/python3 "$(dirname "$0")/bam_edit.py")
edit() {  # NAME RECORD FIELD VALUE
  "${EDIT[@]}" "$I/s.bam" "$I/$1.bam" "$2" "$3" "$4"
  cp "$I/s.bam.bai" "$I/$1.bam.bai"
}
edit tid_b 1000 tid 1
edit tid_none 1000 tid -1
edit tid_past 1000 tid 9
edit pos_past 1000 pos 150000
edit pos_ahead 1000 pos 25000
edit pos_back 3087 pos 29950
edit last_to_b 3087 tid 1
edit mtid_past 1000 mtid 175
edit mtid_neg 1000 mtid -2
edit cigar_len 1000 cigar0 $((120586347 << 4))
edit cigar_op 1000 cigarop 12
edit no_seq 1000 l_seq 0
edit aux_type 1000 auxtype 113
# The index of a file without placed reads beside one with them: every read
# was served as one without coordinates (AlignmentStat counted no aligned
# base and ended with status 0); the file is refused as it is opened.
samtools view -H -b -o "$I/none.bam" "$I/s.bam" && samtools index "$I/none.bam"
cp "$I/s.bam" "$I/stale.bam"
cp "$I/none.bam.bai" "$I/stale.bam.bai"
BEFORE=$(sums)
while IFS='|' read -r name message; do
  row 255 "$message" "${R[@]}" -i "$I/$name.bam" -t 3 --shard_param 5000/500 --algo ReadWriter "$O/o.bam" \
    --algo AlignmentStat "$O/a.txt"
done <<ROWS
tid_b|Read s1_h1_20841 in file $I/tid_b.bam is not sorted: refID 1 among the reads of refID 0
tid_none|is not sorted: refID -1 among the reads of refID 0
tid_past|Invalid BAM record s1_h1_20841 in file $I/tid_past.bam: contig id out of range
pos_past|: position past the end of its contig
pos_ahead|is not sorted: position 25000 on refID 0 lies before the reads the index places there
pos_back|is not sorted: 29987 > 29950 on refID 0
last_to_b|is not sorted: refID 1 among the reads of refID 0
mtid_past|: mate contig id out of range
mtid_neg|: mate contig id out of range
cigar_len|: CIGAR and query sequence lengths differ
cigar_op|: invalid CIGAR operation
no_seq|: malformed optional field
aux_type|: malformed optional field
ROWS
row 1 "in file $I/stale.bam lies past the reads of refID 0 in its index: the index does not describe the file" \
  "${R[@]}" -i "$I/stale.bam" -t 3 --shard_param 5000/500 --algo ReadWriter "$O/o.bam" --algo AlignmentStat "$O/a.txt"

# A shard locus on a contig the run does not know is said, not dropped
# silently (the run goes on: shard loci may meet no region).
row 0 "Unknown contig junk, ignored" "${R[@]}" "${IN[@]}" --shard junk --algo ReadWriter "$O/o.bam"
