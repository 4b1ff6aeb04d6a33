# RNASplitReadsAtJunction on reads that carry insertion and deletion
# qualities ("BI", "BD": one character per base, given in the input or made
# by -q recalibration): every written section or clipped read keeps those of
# its own bases, so each field is as long as the record's bases. The input
# fields here are the reads' quality texts, so in every output record BI and
# BD must equal QUAL (offsets of the pieces on the read alike), at any thread
# count and shard size; with -q the lengths must match.
source "$E2E_LIB"
set -e
need_tools samtools
source "$(dirname "$0")/rnasplit_sam.bash"

# qs N: N qualities that differ from base to base (40 letters in turn).
qs() { local s='5678;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\]^_`ab'; local t=""; while [ ${#t} -lt "$1" ]; do t=$t$s; done; printf '%s' "${t:0:$1}"; }
# read NAME FLAG POS CIGAR SEQ: one record whose BI and BD are its QUAL.
read_line() { local ql; ql=$(qs ${#5}); printf '%s\t%s\tchrA\t%s\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:g\tBI:Z:%s\tBD:Z:%s\n' "$1" "$2" "$3" "$4" "$5" "$ql" "$ql" "$ql"; }
{
  sam_header
  read_line overEnd 16 4971 63M "$(bases 4971 5030)$(bases 5031 5033 | tr ACGT CATG)"
  read_line junction 0 5001 30M500N70M "$(bases 5001 5030)$(bases 5531 5600)"
  read_line twoN 16 5011 5S20M500N20M1000N35M "GGGGG$(bases 5011 5030)$(bases 5531 5550)$(bases 6551 6585)"
  read_line clips 0 5021 3S10M500N40M7S "TTT$(bases 5021 5030)$(bases 5531 5570)CCCCCCC"
  # Unspliced reads reaching 3 mismatching bases into the intron: clipped.
  read_line overStart 0 5528 63M "$(bases 5528 5530 | tr ACGT CATG)$(bases 5531 5590)"
  read_line plain 0 5601 80M "$(bases 5601 5680)"
} | samtools view --no-PG -b -o "$T/in.bam" -
samtools index "$T/in.bam"

# fields_match BAM: "ok", or the first record whose BI or BD is not its QUAL.
fields_match() {
  samtools view "$1" | awk -F'\t' '{ bi = bd = ""; for (i = 12; i <= NF; i++) { if ($i ~ /^BI:Z:/) bi = substr($i, 6); if ($i ~ /^BD:Z:/) bd = substr($i, 6) }
    if (bi != $11 || bd != $11) { print $1 " " $6 " QUAL " $11 " BI " bi " BD " bd; bad = 1; exit } } END { if (!bad) print "ok" }'
}
for run in "-t 1" "-t 4 --shard_param 1000/100" "-t 2 --shard_param 5540/70"; do
  # shellcheck disable=SC2086
  run_driver "$DRIVER" -r "$ref" -i "$T/in.bam" $run --algo RNASplitReadsAtJunction "$T/out.bam"
  expect_rc 0
  expect_eq "$(samtools view -c "$T/out.bam")" 10 "records ($run)"
  clipped=$(samtools view "$T/out.bam" | awk -F'\t' '$1 ~ /^over/ && $6 ~ /H/' | wc -l)
  expect_eq "$clipped" 2 "overhangs clipped ($run)"
  expect_eq "$(fields_match "$T/out.bam")" ok "BI/BD of the pieces ($run)"
done

# With -q the fields come from recalibration, one per base of the whole read.
run_driver "$DRIVER" -r "$ref" -i "$T/in.bam" --algo QualCal "$T/recal.table"
expect_rc 0
run_driver "$DRIVER" -r "$ref" -i "$T/in.bam" -q "$T/recal.table" --algo RNASplitReadsAtJunction "$T/q.bam"
expect_rc 0
bad=$(samtools view "$T/q.bam" | awk -F'\t' '{ for (i = 12; i <= NF; i++) if ($i ~ /^B[ID]:Z:/ && length($i) - 5 != length($10)) print $1 " " $6 " " $i }')
expect_eq "$bad" "" "recalibrated BI/BD as long as the bases"
