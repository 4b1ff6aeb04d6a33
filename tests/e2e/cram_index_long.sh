# A ".crai" of more than 64 KiB of text (small slices here; about 20 million
# reads at the default slice size): samtools finds reads through it, as
# through the BAM's index, and so does a run that reads the CRAM back.
# dataset: easy1
source "$E2E_LIB"
set -e
D=$DATASETS/easy1

run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/sample.bam" -t 4 --algo ReadWriter --output_format CRAM \
  --cram_options reads_per_slice=50 "$T/out.cram"
expect_rc 0
size=$(gzip -dc "$T/out.cram.crai" | wc -c)
[ "$size" -gt 65536 ] || fail "index text of $size bytes: too short to show the fault"
for region in chrA:1-2000 chrA:400000-420000 chrA:590000-600000 chrB:1-400000; do
  want=$(samtools view -c "$D/sample.bam" "$region")
  got=$(samtools view -T "$D/ref.fa" -c "$T/out.cram" "$region" 2>"$T/err") || { cat "$T/err" >&2; fail "$region: samtools cannot query"; }
  expect_eq "$got" "$want" "$region through the .crai"
done
run_driver "$DRIVER" -r "$D/ref.fa" -i "$T/out.cram" --interval chrA:400000-420000 --algo ReadWriter "$T/back.bam"
expect_rc 0
expect_eq "$(samtools view -c "$T/back.bam")" "$(samtools view -c "$D/sample.bam" chrA:400000-420000)" "reads of the CRAM's region"
echo ok
