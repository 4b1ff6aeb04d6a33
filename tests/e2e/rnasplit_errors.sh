# RNASplitReadsAtJunction's refusals: options, output, inputs and histogram
# files. Each ends the run with status 1 and its message, and no output is
# left looking complete.
source "$E2E_LIB"
set -e
ex=$EXAMPLES_DIR
in=(-r "$ex/ref.fa" -i "$ex/sample.bam")
name=RNASplitReadsAtJunction

while IFS='|' read -r args message; do
  # shellcheck disable=SC2086
  run_driver "$DRIVER" "${in[@]}" --algo $name $args
  expect_rc 1
  expect_err "$name$message"
done <<EOF
--reassign_mapq 255 $T/a.bam|: invalid reassign_mapq value, "from:to" expected
--reassign_mapq 255:x $T/a.bam|: invalid reassign_mapq value, "from:to" expected
--reassign_mapq 256:60 $T/a.bam|: invalid mapq values, [0,255] expected
--reassign_mapq -1:60 $T/a.bam|: invalid mapq values, [0,255] expected
--reassign_mapq 255:300 $T/a.bam|: invalid mapq values, [0,255] expected
|: missing output file
$T/a.bam $T/b.bam|: extra argument after output
--no_such_option $T/a.bam|: unknown option
--reads_hist $T/no/r.txt $T/a.bam|: cannot open file $T/no/r.txt
--splices_hist $T $T/a.bam|: cannot open file $T
--readahead x $T/a.bam|: Invalid readahead x
EOF
run_driver "$DRIVER" -r "$ex/ref.fa" --algo $name "$T/a.bam"
expect_rc 1
expect_err "$name: missing bam input"
run_driver "$DRIVER" -i "$ex/sample.bam" --algo $name "$T/a.bam"
expect_rc 1
expect_err "$name: missing reference"
run_driver "$DRIVER" --algo $name "$T/a.bam"
expect_rc 1
expect_err "$name: missing reference and bam input"
[ -e "$T/a.bam" ] && fail "a refused run left an output"

# A histogram may not be the output or an input.
run_driver "$DRIVER" "${in[@]}" --algo $name --reads_hist "$T/a.bam" "$T/a.bam"
expect_rc 1
expect_err "cannot open file $T/a.bam"

# Read-ahead below 0 and read-behind below twice the read-ahead are raised,
# with a warning; the records stay those of the defaults.
run_driver "$DRIVER" "${in[@]}" -t 4 --algo $name "$T/d.bam"
expect_rc 0
run_driver "$DRIVER" "${in[@]}" -t 4 --algo $name --readahead 300 --readbehind 10 "$T/w.bam"
expect_rc 0
expect_err "readbehind 10 is raised to 600"
cmp -s <(samtools view "$T/d.bam") <(samtools view "$T/w.bam") || fail "raised readbehind changed the records"
# Reads without N pass through unchanged (records of one place in full
# record order).
cmp -s <(samtools view "$ex/sample.bam" | sed -E 's/\tPG:Z:[^\t]*//' | sort) <(samtools view "$T/d.bam" | sort) ||
  fail "reads without N changed"

# A reference that cannot be read for a contig fails the run (255) naming
# it, and leaves no output.
mkdir "$T/bad"
cp "$ex/ref.fa" "$T/bad/ref.fa"
awk 'BEGIN { OFS = "\t" } $1 == "chrB" { $3 += 7 } { print }' "$ex/ref.fa.fai" > "$T/bad/ref.fa.fai"
run_driver "$DRIVER" -r "$T/bad/ref.fa" -i "$ex/sample.bam" -t 2 --algo $name "$T/bad/o.bam"
expect_rc 255
expect_err "$name: cannot read the reference of contig chrB"
[ -e "$T/bad/o.bam" ] && fail "a failed run left its output"
true
