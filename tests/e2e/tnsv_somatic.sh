# TNsv on a simulated tumour/normal pair: the structural variants of the
# truth set are found (split lines within 10 bases and tumour pair lines
# within 500 bases of at least 90% of the breakpoints, scored by
# tnsv_truth.py); -t 1 and -t 8 write the same bytes at one --shard_param;
# every line has the field count and types of its record type.
# dataset: somatic1
source "$E2E_LIB"
set -e

S=$DATASETS/somatic1
run() { # THREADS OUT
  run_driver "$DRIVER" -r "$S/ref.fa" -i "$S/tumor.bam" -i "$S/normal.bam" -t "$1" --shard_param 200000 \
    --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL "$2"
  expect_rc 0
}
run 8 "$T/t8.txt"
run 1 "$T/t1.txt"
cmp -s "$T/t1.txt" "$T/t8.txt" || fail "-t 1 and -t 8 differ"
/usr/bin/python3 "$(dirname "$0")/tnsv_truth.py" "$S" "$T/t8.txt" 0.9 > "$T/score" ||
  { cat "$T/score" >&2; fail "fewer than 90% of the breakpoints found"; }
cat "$T/score"
bad=$(awk -F'\t' '
  $1 ~ /^[012]$/ { if (NF != 12 || $3 !~ /^[0-9]+$/ || $4 + 0 <= $3 + 0 || $5 !~ /^[01]$/ || $6 !~ /^[01]$/ ||
                       $9 < 6 || $9 > 254) print; next }
  $1 == 3 { if (NF != 10 || $4 != $3 + 1 || $6 !~ /^[LR]$/ || $7 !~ /^[ACGT]+$/ || $8 !~ /^[ACGT]+$/ ||
                length($8) < 10) print; next }
  { print }' "$T/t8.txt" | head -3)
[ -z "$bad" ] || fail "malformed lines: $bad"
