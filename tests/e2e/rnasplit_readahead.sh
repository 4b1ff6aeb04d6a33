# RNASplitReadsAtJunction with a short readahead: a read whose first bases
# overhang, mismatching, into an intron seen in another read is clipped to
# start at the intron's end, which here is where a step or a shard ends.
# Whatever the readahead, thread count and shard size, the clipped read is
# written once (pysam: no read lost or doubled) at the same place.
source "$E2E_LIB"
set -e
need_tools samtools
source "$(dirname "$0")/rnasplit_sam.bash"
# The intron is chrA:4601-5000 (1-based); "over" starts 3 bases before its
# end with those 3 bases changed.
over=$(bases 4998 5000 | tr ACGT CGTA)$(bases 5001 5097)
{
  sam_header
  printf 'spliced\t0\tchrA\t4551\t60\t50M400N50M\t*\t0\t0\t%s%s\t%s\tRG:Z:g\n' "$(bases 4551 4600)" "$(bases 5001 5050)" "$(q 100)"
  printf 'over\t0\tchrA\t4998\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:g\n' "$over" "$(q 100)"
} | samtools view --no-PG -b -o "$T/in.bam" -
samtools index "$T/in.bam"

expected="spliced 4551 50M450H
over 5001 3H97M
spliced 5001 450H50M"
while read -r opts; do
  # shellcheck disable=SC2086
  run_driver timeout 120 "$DRIVER" -r "$ref" -i "$T/in.bam" $opts "$T/out.bam"
  expect_rc 0
  out=$(/usr/bin/python3 "$(dirname "$0")/rnasplit_check.py" pieces "$T/in.bam" "$T/out.bam" 0:0) || fail "$opts: $out"
  expect_eq "$(samtools view "$T/out.bam" | cut -f1,4,6 | tr '\t' ' ')" "$expected" "records ($opts)"
done <<'EOF2'
-t 1 --algo RNASplitReadsAtJunction
-t 1 --algo RNASplitReadsAtJunction --readahead 0
-t 2 --shard_param 1000/100 --algo RNASplitReadsAtJunction --readahead 0
-t 2 --shard_param 1000/100 --algo RNASplitReadsAtJunction --readahead 1
-t 2 --shard_param 5000/1000 --algo RNASplitReadsAtJunction --readahead 5
-t 2 --shard_param 2500/250 --algo RNASplitReadsAtJunction --readahead 2 --overhang_max_bases 10
EOF2
