# Reads without coordinates reach the engines after the mapped reads, in
# batches of 100000; --skip_no_coor leaves them out.
source "$E2E_LIB"
set -e
{
  printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:50000\n@RG\tID:g\tSM:s\n'
  awk 'BEGIN {
    for (i = 0; i < 300; i++)
      printf "m%d\t0\tc1\t%d\t30\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n", i, 1 + i * 150
    for (i = 0; i < 250000; i++)
      printf "u%d\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n", i
  }'
} | samtools view -b -o "$T/nocoor.bam" -
samtools index "$T/nocoor.bam"

for t in 1 8; do
  run_driver "$DRIVER_TEST" -i "$T/nocoor.bam" -t "$t" --shard_param 10000/1000 \
    --algo ReadCounter --mask 0 "$T/out.txt"
  expect_rc 0
  expect_eq "$(grep -P '^c1\t' "$T/out.txt" | cut -f2)" 300 "mapped reads -t $t"
  expect_eq "$(grep '^batches' "$T/out.txt" | cut -f2)" "100000,100000,50000" "batches -t $t"
  expect_eq "$(grep -P '^NO_COOR\t' "$T/out.txt" | cut -f2)" 250000 "reads without coordinates"
  expect_eq "$(grep '^order' "$T/out.txt" | cut -f2)" "c1,NO_COOR" "merge order -t $t"
done

run_driver "$DRIVER_TEST" -i "$T/nocoor.bam" --skip_no_coor --algo ReadCounter --mask 0 "$T/skip.txt"
expect_rc 0
expect_eq "$(grep '^batches' "$T/skip.txt" | cut -f2)" "" "batches with --skip_no_coor"
expect_eq "$(grep '^order' "$T/skip.txt" | cut -f2)" "c1" "shards with --skip_no_coor"
echo ok
