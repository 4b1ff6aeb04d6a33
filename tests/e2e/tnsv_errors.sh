# TNsv refusals: every option and sample error with its exact message and
# status 1; file failures (part file, output writes) with status 255 after
# the path; no output or part file left behind by a failed run.
source "$E2E_LIB"
source "$(dirname "$0")/tn_lib.bash"
set -e

tiny_pair
tiny_bam "$F" other OTHER

refused() { # MESSAGE DRIVER-ARGS...
  local msg=$1; shift
  run_driver "$DRIVER" "$@"
  expect_rc 1
  expect_err "$msg"
  [ ! -e "$T/ev.txt" ] || fail "output left after: $msg"
}
TN=(-r "$F/ref.fa" -i "$F/tumor.bam" -i "$F/normal.bam")
refused "TNsv: unknown option " "${TN[@]}" --algo TNsv --tumor_sample TUMOR --bogus 1 "$T/ev.txt"
expect_err "option ?: "
refused "TNsv: unknown option " "${TN[@]}" --algo TNsv --tumor_sample
refused "TNsv: missing output file" "${TN[@]}" --algo TNsv --tumor_sample TUMOR
refused "TNsv: extra argument after output" "${TN[@]}" --algo TNsv --tumor_sample TUMOR "$T/ev.txt" "$T/ev2.txt"
refused "TNsv: missing reference" -i "$F/tumor.bam" --algo TNsv --tumor_sample TUMOR "$T/ev.txt"
refused "TNsv: missing reference and bam input" -t 1 --algo TNsv --tumor_sample TUMOR "$T/ev.txt"
refused "TNsv: missing bam input" -r "$F/ref.fa" --algo TNsv --tumor_sample TUMOR "$T/ev.txt"
refused "TNsv: unmatched sample name" "${TN[@]}" --algo TNsv --tumor_sample TUMOR "$T/ev.txt"
refused "TNsv: unmatched sample name" "${TN[@]}" -i "$F/other.bam" --algo TNsv --tumor_sample TUMOR \
  --normal_sample NORMAL "$T/ev.txt"
refused "TNsv: unmatched sample name" "${TN[@]}" --algo TNsv --normal_sample NORMAL "$T/ev.txt"
refused "TNsv: tumor sample id not initialized" -r "$F/ref.fa" -i "$F/normal.bam" --algo TNsv \
  --normal_sample NORMAL "$T/ev.txt"
refused "TNsv: normal sample id not initialized" -r "$F/ref.fa" -i "$F/tumor.bam" --algo TNsv \
  --tumor_sample TUMOR --normal_sample NORMAL "$T/ev.txt"
refused "TNsv: Invalid min_mut_len 1x" "${TN[@]}" --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL \
  --min_mut_len 1x "$T/ev.txt"
# Help mode prints the usage, as for every other algo, and checks nothing.
run_driver "$DRIVER" -h --algo TNsv "$T/ev.txt"
expect_rc 0
expect_err "Usage for TNsv:"
[ ! -e "$T/ev.txt" ] || fail "output left by help"
# The output cannot be created: status 1 before anything runs.
refused "TNsv: failed to open output file" "${TN[@]}" --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL \
  "$T/no/such/dir/ev.txt"
expect_err "$T/no/such/dir/ev.txt: No such file or directory"
# The output is an input: the driver's clash check.
refused "cannot open file $F/tumor.bam" "${TN[@]}" --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL \
  "$F/tumor.bam"

ok=(--algo TNsv --tumor_sample TUMOR --normal_sample NORMAL)
# A part file that cannot be created: status 255 after its path.
mkdir "$T/ev.txt_0"
run_driver "$DRIVER" "${TN[@]}" -t 1 "${ok[@]}" "$T/ev.txt"
expect_rc 255
expect_err "$T/ev.txt_0: Is a directory"
expect_err "TNsv: failed to open temp file"
[ ! -e "$T/ev.txt" ] || fail "output left after a part failure"
rmdir "$T/ev.txt_0"

# Writes that fail (files limited to 1 KiB, the signal ignored so that the
# write reports EFBIG). Parts of a few hundred bytes pass, the joined output
# does not: the failure names the output, status 255, no output left.
longsam() {
  { printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:3000\n@RG\tID:t1\tSM:TUMOR\n'
    for i in $(seq 0 119); do
      printf 'pair%03d_with_a_rather_long_name_to_fill_the_evidence_lines\t89\tchrA\t%d\t60\t50M\t=\t%d\t0\t%s\t%s\tRG:Z:t1\n' \
        "$i" $((i * 25 + 1)) $((i * 25 + 1)) "$A50" "$I50"
    done; } | samtools view -b -o "$F/$1.bam" -
  samtools index "$F/$1.bam"
}
longsam many
# The messages go through a pipe: the limit would cut a file short.
limited() {
  set +e
  (trap '' XFSZ; ulimit -f 1; exec "$@") 2>&1 >/dev/null | cat >"$T/err"
  RC=${PIPESTATUS[0]}
  set -e
}
limited "$DRIVER" -r "$F/ref.fa" -i "$F/many.bam" -t 1 --shard_param 100 --algo TNsv --tumor_sample TUMOR \
  "$T/ev.txt"
expect_rc 255
expect_err "$T/ev.txt: File too large"
grep -qE "TNsv: failed to (write|close) output file" "$T/err" || { cat "$T/err" >&2; fail "no output write failure"; }
[ ! -e "$T/ev.txt" ] || fail "output left after a write failure"
# One shard whose part outgrows the limit: the part's close fails.
limited "$DRIVER" -r "$F/ref.fa" -i "$F/many.bam" -t 1 --algo TNsv --tumor_sample TUMOR \
  "$T/ev.txt"
expect_rc 255
expect_err "$T/ev.txt_0: File too large"
expect_err "TNsv: failed to close tmp file"
[ -z "$(ls "$T" | grep '^ev.txt')" ] || fail "files left after a part failure: $(ls "$T" | grep '^ev.txt')"
