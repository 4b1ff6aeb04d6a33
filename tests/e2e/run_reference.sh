# Reference bases as the workers fetch them, checked against samtools faidx,
# and the reference, algo and interval errors of the opening.
source "$E2E_LIB"
set -e
awk 'BEGIN { srand(11); split("A C G T a c g t N", b, " ");
  for (c = 1; c <= 3; c++) { print ">chr" c " test"; n = c * 1700 + 13; w = c == 2 ? 7 : 60; line = "";
    for (i = 1; i <= n; i++) { line = line b[int(rand() * 9) + 1]; if (length(line) == w) { print line; line = "" } }
    if (line != "") print line } }' > "$T/ref.fa"
samtools faidx "$T/ref.fa"

for t in 1 8; do
  run_driver "$DRIVER_TEST" -r "$T/ref.fa" -t $t --shard_param 333/50 --progress 0 --algo ShardRecorder --fetch "$T/rec"
  expect_rc 0
  for c in chr1 chr2 chr3; do
    got=$(awk -v c=$c '$1 == "shard" && $3 == c { printf "%s", $7 }' "$T/rec")
    want=$(samtools faidx "$T/ref.fa" $c | tail -n +2 | tr -d '\n' | tr a-z A-Z)
    expect_eq "$got" "$want" "$c bases with -t $t"
  done
done

# Index problems stop the run while opening.
cp "$T/ref.fa" "$T/noidx.fa"
run_driver "$DRIVER_TEST" -r "$T/noidx.fa" --algo NoOp
expect_rc 1
expect_err "Failed to find FASTA index file for $T/noidx.fa"
expect_err "Invalid input file"
for fai in "chr1	5113	6	60" "chr1	10	6	60	61
chr1	10	6	60	61"; do
  cp "$T/ref.fa" "$T/bad.fa"
  printf '%s\n' "$fai" > "$T/bad.fa.fai"
  run_driver "$DRIVER_TEST" -r "$T/bad.fa" --algo NoOp
  expect_rc 1
done
expect_err "Duplicate FASTA index entry at line 2"
printf 'chr1\t5113\t6\t60\n' > "$T/bad.fa.fai"
run_driver "$DRIVER_TEST" -r "$T/bad.fa" --algo NoOp
expect_err "Malformed FASTA index entry at line 1"

# A FASTA file cut short inside a contig: the worker that fetches there fails.
rm -f "$T/rec"
head -c 2000 "$T/ref.fa" > "$T/cut.fa"
cp "$T/ref.fa.fai" "$T/cut.fa.fai"
run_driver "$DRIVER_TEST" -r "$T/cut.fa" -t 1 --algo ShardRecorder --fetch "$T/rec"
expect_rc 255
expect_err "Truncated contig chr2 in FASTA file $T/cut.fa"
[ -e "$T/rec" ] && fail "output completed after a fetch failure"

# Algo groups and intervals.
run_driver "$DRIVER_TEST" -r "$T/ref.fa" --algo NoOp --algo
expect_rc 1
expect_err "Missing algo name"
run_driver "$DRIVER_TEST" -r "$T/ref.fa" --algo NoOp --algo Nope x
expect_rc 1
expect_err "Unknown algo Nope"
run_driver "$DRIVER_TEST" -r "$T/ref.fa" --interval chrZ:1-100,chrY --algo ShardRecorder "$T/rec"
expect_rc 1
expect_err "Unknown contig chrY, ignored"
expect_err "Unknown contig chrZ, ignored"
expect_err "Empty input intervals"
[ -e "$T/rec" ] && fail "output completed with empty intervals"
run_driver "$DRIVER_TEST" -r "$T/ref.fa" -i "$T/none.bam" --algo NoOp
expect_rc 1
expect_err "Failed to open $T/none.bam"
true
