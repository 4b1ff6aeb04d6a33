# Complete VCF outputs (no "#FGQB" block lines: the outputs of runs over a
# few loci, or the partial outputs of callers that write plain VCF) cut
# inside a contig are joined by the callers' merge into the whole file:
# every record once, whatever the cuts; a file given twice adds nothing.
# The pieces are cut with awk and indexed by tabix; bcftools reads the join.
# dataset: somatic1
source "$E2E_LIB"
set -e
{
  printf '##fileformat=VCFv4.2\n##contig=<ID=chrA,length=300000>\n##contig=<ID=chrB,length=40000>\n'
  printf '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n'
  awk 'BEGIN { OFS = "\t"
      for (p = 100; p <= 300000; p += 997) print "chrA", p, ".", "A", "C", 50, "PASS", ".", "GT", "0/1"
      print "chrA", 70000, ".", "AC", "A", 50, "PASS", ".", "GT", "1/1"
      for (p = 7; p <= 40000; p += 1501) print "chrB", p, ".", "G", "T", 50, "PASS", ".", "GT", "0/1" }' |
    sort -k1,1 -k2,2n
} >"$T/whole.vcf"
records() { bcftools view -H "$1" | md5sum; }

# piece NAME "CONTIG FROM TO" ...: the records of whole.vcf in the ranges.
piece() {
  local name=$1
  shift
  { grep '^#' "$T/whole.vcf"
    for range in "$@"; do
      set -- $range
      awk -v c="$1" -v b="$2" -v e="$3" '!/^#/ && $1 == c && $2 >= b && $2 <= e' "$T/whole.vcf"
    done; } | bgzip -c >"$T/$name.vcf.gz"
  tabix -p vcf "$T/$name.vcf.gz"
}
piece p1 "chrA 1 70000"
piece p2 "chrA 70001 150000"
piece p3 "chrA 150001 300000" "chrB 1 20000"
piece p4 "chrB 20001 40000"
piece q1 "chrA 1 69999"
piece q2 "chrA 70000 300000" "chrB 1 40000"

while read -r label files; do
  rm -f "$T/m.vcf.gz"*
  # shellcheck disable=SC2086
  run_driver "$DRIVER" --algo Haplotyper --merge "$T/m.vcf.gz" $files
  expect_rc 0
  expect_eq "$(records "$T/m.vcf.gz")" "$(records "$T/whole.vcf")" "$label"
  expect_eq "$(tabix "$T/m.vcf.gz" chrA:69000-71000 | md5sum)" "$(grep -v '^#' "$T/whole.vcf" |
    awk '$1 == "chrA" && $2 >= 69000 && $2 <= 71000' | md5sum)" "$label: tabix query"
done <<EOF
four_pieces $T/p1.vcf.gz $T/p2.vcf.gz $T/p3.vcf.gz $T/p4.vcf.gz
cut_at_a_record $T/q1.vcf.gz $T/q2.vcf.gz
repeated_pieces $T/p1.vcf.gz $T/p1.vcf.gz $T/p2.vcf.gz $T/p2.vcf.gz $T/p3.vcf.gz $T/p4.vcf.gz $T/p4.vcf.gz
EOF

# Out of order they are refused, and no output is left.
rm -f "$T/m.vcf.gz"*
run_driver "$DRIVER" --algo Haplotyper --merge "$T/m.vcf.gz" "$T/p2.vcf.gz" "$T/p1.vcf.gz"
expect_rc 255
expect_err "Haplotyper: partial output $T/p1.vcf.gz begins at chrA:100, before partial output $T/p2.vcf.gz at chrA:70887"
[ ! -e "$T/m.vcf.gz" ] || fail "a refused merge left its output"

# A file cut short at a block edge (a copy that stopped early) is still a
# whole gzip stream and keeps the index of the whole: the merge refuses it
# while records are missing (zcat counts them), and leaves no output.
{ grep '^#' "$T/whole.vcf"
  awk 'BEGIN { OFS = "\t"
      for (p = 1; p <= 300000; p += 9) print "chrA", p, ".", "A", "C", 50, "PASS", ".", "GT", "0/1"
      for (p = 1; p <= 40000; p += 9) print "chrB", p, ".", "G", "T", 50, "PASS", ".", "GT", "0/1" }'
} | bgzip -c >"$T/long.vcf.gz"
tabix -p vcf "$T/long.vcf.gz"
bgzip -r "$T/long.vcf.gz"
all=$(zcat "$T/long.vcf.gz" | grep -vc '^#')
# The .gzi holds a count, then (compressed, uncompressed) offsets of the blocks after the first.
cuts=$(od -An -t u8 -w16 -j8 "$T/long.vcf.gz.gzi" | awk '{ print $1 }')
[ "$(echo "$cuts" | wc -l)" -ge 4 ] || fail "the fixture has too few blocks"
for cut in $cuts $(($(stat -c %s "$T/long.vcf.gz") - 28)); do
  head -c "$cut" "$T/long.vcf.gz" >"$T/cut.vcf.gz"
  cp "$T/long.vcf.gz.tbi" "$T/cut.vcf.gz.tbi"
  rm -f "$T/m.vcf.gz"*
  run_driver "$DRIVER" --algo Haplotyper --merge "$T/m.vcf.gz" "$T/cut.vcf.gz"
  if [ "$(zcat "$T/cut.vcf.gz" | grep -vc '^#')" -lt "$all" ]; then
    expect_rc 255
    expect_err "Haplotyper: partial output $T/cut.vcf.gz ends before the data its index places on chr"
    [ ! -e "$T/m.vcf.gz" ] || fail "a merge of a file cut at $cut left its output"
  else
    expect_rc 0
    expect_eq "$(bcftools view -H "$T/m.vcf.gz" | wc -l)" "$all" "records of a file cut at $cut, its data whole"
  fi
done

# TNsnv's partial outputs are such files: a run cut into shards inside a
# contig and over a contig edge, merged, gives the records of one run.
tn=$DATASETS/somatic1
tnsnv() { run_driver "$DRIVER" -r "$tn/ref.fa" -i "$tn/tumor.bam" -i "$tn/normal.bam" -t 2 "$@"; expect_rc 0; }
tnsnv --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL "$T/tn.vcf.gz"
parts=()
for loci in chrA:1-250000 chrA:250001-600000,chrB:1-100 chrB:101-; do
  tnsnv --shard "$loci" --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL "$T/tn${#parts[@]}.vcf.gz"
  parts+=("$T/tn${#parts[@]}.vcf.gz")
done
run_driver "$DRIVER" --algo Haplotyper --merge "$T/tnm.vcf.gz" "${parts[@]}"
expect_rc 0
expect_eq "$(records "$T/tnm.vcf.gz")" "$(records "$T/tn.vcf.gz")" "TNsnv shards"
