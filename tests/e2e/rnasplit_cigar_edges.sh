# RNASplitReadsAtJunction on spliced reads whose sections hold no aligned
# base on one side of a junction: a padding next to a junction (20M2P100N30M,
# 20M100N2P30M) leaves no padding beside the hard clip that replaces the
# junction, which picard ValidateSamFile refuses; a section of inserted bases
# alone (20M100N5I100N30M) gets the NM and MD that samtools calmd gives it,
# as every other piece does.
source "$E2E_LIB"
set -e
need_tools samtools PicardCommandLine
source "$(dirname "$0")/rnasplit_sam.bash"
{
  sam_header
  printf 'padBefore\t0\tchrA\t3001\t60\t20M2P100N30M\t*\t0\t0\t%s%s\t%s\tRG:Z:g\n' \
    "$(bases 3001 3020)" "$(bases 3121 3150)" "$(q 50)"
  printf 'padAfter\t16\tchrA\t4001\t60\t20M100N2P30M\t*\t0\t0\t%s%s\t%s\tRG:Z:g\n' \
    "$(bases 4001 4020)" "$(bases 4121 4150)" "$(q 50)"
  printf 'insOnly\t0\tchrA\t5001\t60\t20M100N5I100N30M\t*\t0\t0\t%sACGTA%s\t%s\tRG:Z:g\n' \
    "$(bases 5001 5020)" "$(bases 5221 5250)" "$(q 55)"
} | samtools view --no-PG -u - | samtools calmd --no-PG -b - "$ref" 2>/dev/null > "$T/in.bam"
samtools index "$T/in.bam"

run_driver "$DRIVER" -r "$ref" -i "$T/in.bam" -t 2 --algo RNASplitReadsAtJunction "$T/out.bam"
expect_rc 0
samtools quickcheck "$T/out.bam" || fail "quickcheck"
errors=$(PicardCommandLine ValidateSamFile I="$T/out.bam" R="$ref" MODE=VERBOSE 2>/dev/null | grep -E '^ERROR' || true)
expect_eq "$errors" "" "ValidateSamFile errors"
# NM and MD as samtools recomputes them from the reference.
tags() { awk -F'\t' '!/^@/ { s = $1 " " $4; for (i = 12; i <= NF; i++) if ($i ~ /^(NM|MD):/) s = s " " $i; print s }'; }
expect_eq "$(samtools view "$T/out.bam" | tags)" "$(samtools calmd "$T/out.bam" "$ref" 2>/dev/null | tags)" "NM and MD"
expect_eq "$(samtools view "$T/out.bam" | cut -f1,4,6 | tr '\t' ' ')" "padBefore 3001 20M130H
padBefore 3121 120H30M
padAfter 4001 20M130H
padAfter 4121 120H30M
insOnly 5001 20M230H
insOnly 5121 120H5I130H
insOnly 5221 220H30M" "pieces"
