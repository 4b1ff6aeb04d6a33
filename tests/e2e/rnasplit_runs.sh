# RNASplitReadsAtJunction on hand-made spliced reads and on a generated RNA
# sample (2x100 pairs across 1-5 kb introns): every read becomes one record
# per section at its N operators, each piece holding its slice of the read
# at the places the input gave it (pysam); overhangs into an intron seen in
# other reads are clipped when they mismatch; MAPQ 255 becomes 60; NM and
# MD describe each piece (pysam, recomputed from the reference); the output
# is sorted with a good index (samtools) and has no CIGAR, bin or NM errors
# (picard); threads and shard sizes change nothing.
source "$E2E_LIB"
set -e
ex=$EXAMPLES_DIR
ref=$ex/ref.fa
py() { /usr/bin/python3 "$(dirname "$0")/rnasplit_check.py" "$@"; }
tags() { /usr/bin/python3 "$(dirname "$0")/realigner_check.py" tags "$@"; }

py fixture "$ref" "$T/fx.bam"
run_driver "$DRIVER" -r "$ref" -i "$T/fx.bam" -t 4 --algo RNASplitReadsAtJunction --reassign_mapq 255:60 \
  --reads_hist "$T/r.txt" --splices_hist "$T/s.txt" "$T/fx.out.bam"
expect_rc 0
expect_err "max reads per step 9"
expect_err "max splices per step 2"
samtools quickcheck "$T/fx.out.bam" || fail "quickcheck"
py pieces "$T/fx.bam" "$T/fx.out.bam" 255:60 > "$T/clipped" || fail "pieces: $(cat "$T/clipped")"
# 2 or 3 of 3 overhang bases mismatching are clipped, 0 or 1 not; 40 bases
# are, 41 (above the limit) not.
expect_eq "$(cat "$T/clipped" | tr '\n' ' ')" \
  "endOver2 clipped 3 endOver3 clipped 3 over40 clipped 40 startOver2 clipped 3 startOver3 clipped 3 "
while read -r name pos cigar; do
  grep -qP "^$name\t[0-9]+\tchrA\t$pos\t[0-9]+\t$cigar\t" <(samtools view "$T/fx.out.bam") ||
    fail "no piece $name $pos $cigar"
done <<EOF
basic 40001 10S90M1050H
basic 41091 1100H50M
twoN 50001 30M1370H
twoN 50531 530H40M830H
twoN 51371 1370H30M
delAfterN 60001 40M365H
delAfterN 60346 345H60M
endOver2 19964 97M3H
startOver3 22061 3H97M
over41 20002 100M
EOF
n=$(tags "$T/fx.out.bam" "$ref") || fail "NM/MD: $n"
# The histograms: a step count, then how many steps saw it; keys up to 9
# are binned one by one.
expect_eq "$(wc -l < "$T/r.txt")" 10 "reads histogram lines"
expect_eq "$(head -1 "$T/s.txt" | cut -d' ' -f1)" 0 "splices histogram first bin"
expect_eq "$(awk '{ n += $2 } END { print n }' "$T/r.txt")" "$(awk '{ n += $2 } END { print n }' "$T/s.txt")" \
  "steps counted in the two histograms"

# Without overhang fixing nothing is clipped and every step counts 0.
run_driver "$DRIVER" -r "$ref" -i "$T/fx.bam" --algo RNASplitReadsAtJunction --ignore_overhang \
  --reads_hist "$T/r0.txt" "$T/fx0.bam"
expect_rc 0
out=$(py pieces "$T/fx.bam" "$T/fx0.bam" 0:0) || fail "pieces: $out"
expect_eq "$out" "" "clipped with --ignore_overhang"
expect_eq "$(cut -d' ' -f1 "$T/r0.txt")" 0 "reads histogram with --ignore_overhang"
expect_err "max reads per step 0"

# A generated RNA sample: same records for any thread count and shard size.
py spliced "$ref" "$T/sp.bam" 3000 7
run_driver "$DRIVER" -r "$ref" -i "$T/sp.bam" -t 8 --algo RNASplitReadsAtJunction --reassign_mapq 255:60 "$T/sp8.bam"
expect_rc 0
run_driver "$DRIVER" -r "$ref" -i "$T/sp.bam" -t 1 --algo RNASplitReadsAtJunction --reassign_mapq 255:60 "$T/sp1.bam"
expect_rc 0
run_driver "$DRIVER" -r "$ref" -i "$T/sp.bam" -t 8 --shard_param 20000/500 --algo RNASplitReadsAtJunction \
  --reassign_mapq 255:60 "$T/sps.bam"
expect_rc 0
for f in sp1 sps; do
  cmp -s <(samtools view "$T/sp8.bam") <(samtools view "$T/$f.bam") || fail "$f.bam differs from sp8.bam"
done
samtools quickcheck "$T/sp8.bam" || fail "quickcheck"
cp "$T/sp8.bam" "$T/theirs.bam"
samtools index "$T/theirs.bam"
expect_eq "$(samtools idxstats "$T/sp8.bam")" "$(samtools idxstats "$T/theirs.bam")" "idxstats through our index"
py pieces "$T/sp.bam" "$T/sp8.bam" 255:60 > "$T/clipped" || fail "pieces: $(cat "$T/clipped")"
[ "$(wc -l < "$T/clipped")" -gt 50 ] || fail "few overhangs clipped: $(wc -l < "$T/clipped")"
n=$(tags "$T/sp8.bam" "$ref") || fail "NM/MD: $n"
# Several primary records per read confuse picard's mate checks only.
PicardCommandLine ValidateSamFile I="$T/sp8.bam" R="$ref" MODE=SUMMARY >"$T/v.txt" 2>"$T/v.err" || true
grep -E "^(ERROR|WARNING):" "$T/v.txt" | grep -v MATE && fail "picard finds errors beyond the mate checks"
grep -q "ERROR\|No errors" "$T/v.txt" || { cat "$T/v.txt" >&2; fail "picard did not run"; }

# Reads of 32000 one-base sections each (64001 CIGAR operators): the split
# takes time linear in the read, so the run ends well inside the limit and
# every section is a piece at its input place.
py many_n "$ref" "$T/many.bam" 8 32000
run_capped 8 "reads with 32000 N operators" "$DRIVER" -r "$ref" -i "$T/many.bam" --algo RNASplitReadsAtJunction "$T/many.out.bam"
expect_rc 0
expect_eq "$(samtools view -c "$T/many.out.bam")" 256008 "pieces of the many-N reads"
out=$(py pieces "$T/many.bam" "$T/many.out.bam" 0:0) || fail "pieces: $out"
