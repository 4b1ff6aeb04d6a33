# The writers' failures: an output that cannot be opened, completed or
# indexed, temp parts that vanish or are cut, malformed "#FGQB" lines. Each
# ends the run with the writer's message and a non-zero status.
source "$E2E_LIB"
set -e
printf '>chrA\nACGT\n' > "$T/ref.fa"
printf 'chrA\t100000\t6\t60\t61\nchrB\t4000\t6\t60\t61\n' > "$T/ref.fa.fai"
run() { run_driver "$DRIVER_TEST" -r "$T/ref.fa" -t 4 --shard_param 10000 --progress 0 --algo VariantStream "$@"; }

run "$T/no/such/out.vcf"
expect_rc 1
expect_err "VariantStream: failed to open output file $T/no/such/out.vcf"

# A full disk: neither the data nor the index may be left looking complete.
for ext in vcf vcf.gz; do
  ln -s /dev/full "$T/full.$ext"
  run --gvcf "$T/full.$ext"
  [ "$RC" -ne 0 ] || fail "full disk reported as success ($ext)"
  expect_err "No space left on device"
  [ ! -e "$T/full.$ext.tbi" ] && [ ! -e "$T/full.$ext.idx" ] || fail "index written for a failed output"
done
ln -s /dev/full "$T/idx.vcf.gz.tbi"
run "$T/idx.vcf.gz"
expect_rc 255
expect_err "Failed to save trailer to tabix file $T/idx.vcf.gz.tbi: No space left on device"
expect_err "VariantStream: failed to save index for file $T/idx.vcf.gz"
ln -s /dev/full "$T/idx.vcf.idx"
run "$T/idx.vcf"
expect_rc 255
expect_err "VariantStream: failed to save index for file $T/idx.vcf"

run --remove-part 3 "$T/gone.vcf.gz"
expect_rc 255
expect_err "VariantStream: failed to open temp file $T/gone.vcf.gz_3, No such file or directory"
run --corrupt-part 2 --gvcf "$T/cut.g.vcf.gz"
expect_rc 255
expect_err "VariantStream: failed to read from temp file, "

# Partial outputs: a malformed block line, and files in the wrong order.
run_driver "$DRIVER_TEST" -r "$T/ref.fa" --progress 0 --shard chrA:1-50000 --algo VariantStream --gvcf "$T/p1.g.vcf"
expect_rc 0
run_driver "$DRIVER_TEST" -r "$T/ref.fa" --progress 0 --shard chrA:50001-,chrB --algo VariantStream --gvcf "$T/p2.g.vcf"
expect_rc 0
run_driver "$DRIVER_TEST" --algo VariantStream --merge "$T/m.g.vcf" "$T/p2.g.vcf" "$T/p1.g.vcf"
expect_rc 255
expect_err "VariantStream: partial output $T/p1.g.vcf begins at chrA:1, before the end of partial output $T/p2.g.vcf at chrB:"
[ ! -e "$T/m.g.vcf" ] || fail "a failed merge left its output"
# Same size, so that the index still matches the file.
sed -i '0,/^#FGQB\t\([0-9]*\)\t/s//#FGQB\t\1x/' "$T/p2.g.vcf"
run_driver "$DRIVER_TEST" --algo VariantStream --merge "$T/m.g.vcf" "$T/p1.g.vcf" "$T/p2.g.vcf"
expect_rc 255
expect_err "VariantStream: invalid FGQB line format in file $T/p2.g.vcf"

# A partial output without records whose data cannot be read: the merge
# fails instead of leaving the file out.
run_driver "$DRIVER_TEST" -r "$T/ref.fa" --progress 0 --shard chrA:70001-70040 --algo VariantStream --gvcf "$T/p3.g.vcf.gz"
expect_rc 0
[ "$(zcat "$T/p3.g.vcf.gz" | grep -vc '^#')" = 0 ] || fail "the stretch holds records"
printf '\377\377\377\377' | dd of="$T/p3.g.vcf.gz" bs=1 seek=100 conv=notrunc 2>/dev/null
run_driver "$DRIVER_TEST" --algo VariantStream --merge "$T/m3.g.vcf.gz" "$T/p3.g.vcf.gz"
expect_rc 255
expect_err "VariantStream: failed to read from file $T/p3.g.vcf.gz"

# Partial outputs that cannot make one file: a later file with data before
# what the earlier ones gave its contig (it would be taken for data merged
# already and dropped), files of other samples, contigs or record kinds
# (their records would not fit the header of the first), and a file whose
# index does not fit its block lines. Each is refused.
printf 'chrA\t100001\t6\t60\t61\nchrB\t4000\t6\t60\t61\n' > "$T/other.fa.fai"
cp "$T/ref.fa" "$T/other.fa"
part() {  # part NAME LOCI [VariantStream options]: a partial output
  local name=$1 loci=$2 reference=$T/ref.fa
  shift 2
  [ "${1:-}" != --other-reference ] || { reference=$T/other.fa; shift; }
  run_driver "$DRIVER_TEST" -r "$reference" --progress 0 --shard "$loci" --algo VariantStream "$@" "$T/$name"
  expect_rc 0
}
part a1.g.vcf.gz chrA:1-50000 --gvcf
part a2.g.vcf.gz chrA:50001- --gvcf
part a3.g.vcf.gz chrA:30001-40000 --gvcf
part s2.g.vcf.gz chrA:50001-,chrB --gvcf --sample S2
part c2.g.vcf.gz chrA:50001-,chrB --other-reference --gvcf
part v2.vcf.gz chrA:50001-,chrB
part b1.vcf chrA:1-50000
part b2.vcf chrA:50001-
# Indexed again by tabix, whose index runs on past the records to the end of
# the file, over the trailing block line.
part r1.g.vcf.gz chrA:1-50000 --gvcf
tabix -f -p vcf "$T/r1.g.vcf.gz"
while IFS='|' read -r output message files; do
  rm -f "$T/$output"*
  # shellcheck disable=SC2086
  run_driver "$DRIVER_TEST" --algo VariantStream --merge "$T/$output" $files
  expect_rc 255
  expect_err "VariantStream: $message"
  [ ! -e "$T/$output" ] || fail "a refused merge of $files left its output"
done <<EOF2
m.vcf.gz|partial output $T/a1.g.vcf.gz begins at chrA:1, before partial output $T/a2.g.vcf.gz at chrA:|$T/a2.g.vcf.gz $T/a1.g.vcf.gz
m.vcf.gz|partial output $T/a1.g.vcf.gz begins at chrA:1, before partial output $T/a3.g.vcf.gz at chrA:|$T/a3.g.vcf.gz $T/a1.g.vcf.gz
m.vcf|partial output $T/b1.vcf begins at chrA:45, before partial output $T/b2.vcf at chrA:|$T/b2.vcf $T/b1.vcf
m.vcf.gz|partial output $T/s2.g.vcf.gz does not match $T/a1.g.vcf.gz: its samples differ|$T/a1.g.vcf.gz $T/s2.g.vcf.gz
m.vcf.gz|partial output $T/c2.g.vcf.gz does not match $T/a1.g.vcf.gz: its contigs differ|$T/a1.g.vcf.gz $T/c2.g.vcf.gz
m.vcf.gz|partial output $T/v2.vcf.gz does not match $T/a1.g.vcf.gz: its gVCF blocks differ|$T/a1.g.vcf.gz $T/v2.vcf.gz
m.vcf.gz|the index of partial output $T/r1.g.vcf.gz does not end the records of chrA where its block line begins|$T/r1.g.vcf.gz $T/a2.g.vcf.gz
EOF2
