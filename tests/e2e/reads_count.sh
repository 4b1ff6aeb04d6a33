# Reads per contig under the mask 0x704, as samtools counts them, for one
# input and for the same reads split into two inputs, whatever the thread
# count and shard size; with mask 0 every record is seen once.
source "$E2E_LIB"
set -e
BAM=$EXAMPLES_DIR/sample.bam
REF=$EXAMPLES_DIR/ref.fa

# Two inputs interleaved along the genome: templates by name parity.
samtools view -b -e 'qname =~ "[02468]$"' -o "$T/even.bam" "$BAM"
samtools view -b -e 'qname !~ "[02468]$"' -o "$T/odd.bam" "$BAM"
samtools index "$T/even.bam"
samtools index "$T/odd.bam"

contigs=$(samtools idxstats "$BAM" | awk '$1 != "*" {print $1}')
expected=$(for c in $contigs; do printf '%s\t%s\n' "$c" "$(samtools view -c -F 0x704 "$BAM" "$c")"; done)
total=$(samtools view -c "$BAM")

check() {  # label, then driver arguments before --algo
  local label=$1; shift
  run_driver "$DRIVER_TEST" "$@" --algo ReadCounter "$T/counts.txt"
  expect_rc 0
  expect_eq "$(head -n "$(echo "$contigs" | wc -l)" "$T/counts.txt")" "$expected" "$label"
  run_driver "$DRIVER_TEST" "$@" --algo ReadCounter --mask 0 "$T/all.txt"
  expect_rc 0
  expect_eq "$(awk '$1 != "batches" && $1 != "order" {s += $2} END {print s}' "$T/all.txt")" \
    "$total" "$label, every record"
}

for t in 1 8; do
  check "one input -t $t" -r "$REF" -i "$BAM" -t "$t"
  check "two inputs -t $t" -r "$REF" -i "$T/even.bam" -i "$T/odd.bam" -t "$t"
  check "small shards -t $t" -r "$REF" -i "$T/odd.bam" -i "$T/even.bam" -t "$t" \
    --shard_param 7000/300
done
# Without a reference the inputs' own dictionary is the contig list.
check "no reference" -i "$T/even.bam" -i "$T/odd.bam" -t 4

# Intervals: windows start inside the contig; reads starting there count.
for t in 1 8; do
  run_driver "$DRIVER_TEST" -r "$REF" -i "$T/even.bam" -i "$T/odd.bam" -t "$t" --shard_param 1500/100 \
    --interval chrA:2001-7000 --interval_padding 0 --algo ReadCounter "$T/interval.txt"
  expect_rc 0
  expect_eq "$(grep -P '^chrA\t' "$T/interval.txt" | cut -f2)" \
    "$(samtools view -c -F 0x704 -e 'pos >= 2001 && pos <= 7000' "$BAM" chrA)" "interval -t $t"
done
echo ok
