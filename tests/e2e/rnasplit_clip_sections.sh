# RNASplitReadsAtJunction on spliced reads whose soft clip touches a
# junction (10S100N40M, 40M100N10S): the aligned sections are written with
# hard clips for the rest of the read, and no record of clipped bases alone
# is left; a read whose aligned bases all lie in a mismatching overhang
# into a known intron (20S5M) is not clipped down to its soft clip. So
# picard ValidateSamFile finds no error in the output.
source "$E2E_LIB"
set -e
need_tools samtools PicardCommandLine
source "$(dirname "$0")/rnasplit_sam.bash"
{
  sam_header
  printf 'lead\t0\tchrA\t3001\t60\t10S100N40M\t*\t0\t0\tGGGGGGGGGG%s\t%s\tRG:Z:g\n' "$(bases 3101 3140)" "$(q 50)"
  printf 'trail\t16\tchrA\t4001\t60\t40M100N10S\t*\t0\t0\t%sGGGGGGGGGG\t%s\tRG:Z:g\n' "$(bases 4001 4040)" "$(q 50)"
  printf 'hard\t0\tchrA\t5001\t60\t5H10S100N40M5H\t*\t0\t0\tGGGGGGGGGG%s\t%s\tRG:Z:g\n' "$(bases 5101 5140)" "$(q 50)"
  printf 'both\t0\tchrA\t6001\t60\t30M200N10S\t*\t0\t0\t%sGGGGGGGGGG\t%s\tRG:Z:g\n' "$(bases 6001 6030)" "$(q 40)"
  printf 'junction\t0\tchrA\t7001\t60\t30M500N70M\t*\t0\t0\t%s%s\t%s\tRG:Z:g\n' "$(bases 7001 7030)" "$(bases 7531 7600)" "$(q 100)"
  over=$(bases 7031 7035 | tr ACGT CATG)
  printf 'overhang\t0\tchrA\t7031\t60\t20S5M\t*\t0\t0\t%s%s\t%s\tRG:Z:g\n' "$(bases 7011 7030)" "$over" "$(q 25)"
} | samtools view --no-PG -b -o "$T/in.bam" -
samtools index "$T/in.bam"

run_driver "$DRIVER" -r "$ref" -i "$T/in.bam" -t 2 --algo RNASplitReadsAtJunction "$T/out.bam"
expect_rc 0
samtools quickcheck "$T/out.bam" || fail "quickcheck"
errors=$(PicardCommandLine ValidateSamFile I="$T/out.bam" R="$ref" MODE=VERBOSE IGNORE=MISSING_TAG_NM 2>/dev/null |
  grep -E '^ERROR' || true)
expect_eq "$errors" "" "ValidateSamFile errors"
expect_eq "$(samtools view "$T/out.bam" | cut -f1,4,6 | tr '\t' ' ')" "lead 3101 110H40M
trail 4001 40M110H
hard 5101 110H40M5H
both 6001 30M210H
junction 7001 30M570H
overhang 7031 20S5M
junction 7531 530H70M" "pieces"
