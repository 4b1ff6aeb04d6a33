# RNASplitReadsAtJunction on unmapped reads that still carry a CIGAR, placed
# in the middle of spliced reads: an unmapped read aligns nothing, so it is
# written whole (samtools view -f 4 shows the same records as the input),
# neither split at the N operators of its CIGAR nor clipped where its
# CIGAR would overhang a known intron; its mapped mate and the spliced read
# beside it are split as usual.
source "$E2E_LIB"
set -e
need_tools samtools
source "$(dirname "$0")/rnasplit_sam.bash"
# The spliced read records the intron chrA:10021-10120 (1-based); "over"
# would end 3 changed bases into it.
over=$(bases 9924 10020)$(bases 10021 10023 | tr ACGT CGTA)
{
  sam_header
  printf 'over\t4\tchrA\t9924\t0\t100M\t*\t0\t0\t%s\t%s\tRG:Z:g\n' "$over" "$(q 100)"
  printf 'spliced\t0\tchrA\t10001\t60\t20M100N30M\t*\t0\t0\t%s%s\t%s\tRG:Z:g\n' "$(bases 10001 10020)" "$(bases 10121 10150)" "$(q 50)"
  printf 'pair\t73\tchrA\t10001\t60\t50M\t=\t10001\t0\t%s\t%s\tRG:Z:g\n' "$(bases 10001 10050)" "$(q 50)"
  printf 'pair\t133\tchrA\t10001\t0\t20M100N30M\t=\t10001\t0\t%s%s\t%s\tRG:Z:g\n' "$(bases 10001 10020)" "$(bases 10121 10150)" "$(q 50)"
} | samtools view --no-PG -b -o "$T/in.bam" -
samtools index "$T/in.bam"

for run in "-t 1" "-t 2 --shard_param 1000/100"; do
  # shellcheck disable=SC2086
  run_driver "$DRIVER" -r "$ref" -i "$T/in.bam" $run --algo RNASplitReadsAtJunction "$T/out.bam"
  expect_rc 0
  expect_eq "$(samtools view -f 4 "$T/out.bam")" "$(samtools view -f 4 "$T/in.bam")" "unmapped reads ($run)"
  expect_eq "$(samtools view -F 4 "$T/out.bam" | cut -f1,2,4,6 | tr '\t' ' ')" "pair 73 10001 50M
spliced 0 10001 20M130H
spliced 0 10121 120H30M" "mapped pieces ($run)"
done
