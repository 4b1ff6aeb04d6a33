# RNASplitReadsAtJunction on spliced reads stored without bases ("*" SEQ
# and QUAL): each section is written at its place with its CIGAR and stays
# without bases and qualities (samtools view), whatever the thread count and
# shard size; reads with bases beside them are split as usual.
source "$E2E_LIB"
set -e
need_tools samtools
source "$(dirname "$0")/rnasplit_sam.bash"

# A spliced read with bases records the junction chrA:5031-5530 (1-based);
# the reads without bases cross it, or sit on either side of it.
with=$(bases 5001 5030)$(bases 5531 5600)
{
  sam_header
  printf 'with\t0\tchrA\t5001\t60\t30M500N70M\t*\t0\t0\t%s\t%s\tRG:Z:g\n' "$with" "$(q 100)"
  printf 'noseq\t0\tchrA\t5011\t60\t20M500N30M\t*\t0\t0\t*\t*\tRG:Z:g\n'
  printf 'noseqClip\t0\tchrA\t5021\t60\t5S10M500N20M3H\t*\t0\t0\t*\t*\tRG:Z:g\n'
  printf 'noseqTwoN\t16\tchrA\t5021\t60\t10M500N10M1000N25M\t*\t0\t0\t*\t*\tRG:Z:g\n'
  printf 'noseqOver\t0\tchrA\t5021\t60\t40M\t*\t0\t0\t*\t*\tRG:Z:g\n'
} | samtools view --no-PG -b -o "$T/in.bam" -
samtools index "$T/in.bam"

expected=$(sort <<'EOF'
with 5001 30M570H
noseq 5011 20M530H * *
noseqClip 5021 5S10M520H * *
noseqTwoN 5021 10M1535H * *
noseqOver 5021 40M * *
with 5531 530H70M
noseq 5531 520H30M * *
noseqClip 5531 515H20M3H * *
noseqTwoN 5531 510H10M1025H * *
noseqTwoN 6541 1520H25M * *
EOF
)

for run in "-t 1" "-t 4 --shard_param 1000/100" "-t 2 --shard_param 5520/50"; do
  # shellcheck disable=SC2086
  run_driver "$DRIVER" -r "$ref" -i "$T/in.bam" $run --algo RNASplitReadsAtJunction "$T/out.bam"
  expect_rc 0
  samtools quickcheck "$T/out.bam" || fail "quickcheck ($run)"
  got=$(samtools view "$T/out.bam" | awk -F'\t' '{ s = $1 " " $4 " " $6; if ($10 == "*" || $11 == "*") s = s " " $10 " " $11; print s }' | sort)
  expect_eq "$got" "$expected" "pieces ($run)"
done
