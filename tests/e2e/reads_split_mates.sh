# The two ends of each pair in two inputs (first ends in one, second ends in
# the other, both declaring the same read groups): every read-group record
# is per input, yet the ends are mates. Duplicate marking and the callers'
# handling of overlapping mates must give what they give on the one input
# samtools merge makes of the two.
# dataset: easy1
source "$E2E_LIB"
source "$(dirname "$0")/vcall_lib.bash"
set -e
on_easy1
samtools view -b "$E/sample.bam" chrA:100000-200000 -o "$T/all.bam"
samtools view -b -f 64 -o "$T/r1.bam" "$T/all.bam"
samtools view -b -F 64 -o "$T/r2.bam" "$T/all.bam"
samtools merge -c -p -o "$T/one.bam" "$T/r1.bam" "$T/r2.bam"
for f in r1 r2 one; do samtools index "$T/$f.bam"; done
TWO=(-i "$T/r1.bam" -i "$T/r2.bam")
ONE=(-i "$T/one.bam")

for run in TWO ONE; do
  declare -n in=$run
  d=$T/$run
  mkdir "$d"
  run_driver "$DRIVER" -r "$REF" -t 2 "${in[@]}" --algo LocusCollector --fun score_info "$d/score.txt" \
    --algo Genotyper "$d/g.vcf.gz" --algo Haplotyper "$d/h.vcf.gz"
  expect_rc 0
  run_driver "$DRIVER" -r "$REF" -t 2 "${in[@]}" --algo Dedup --score_info "$d/score.txt" \
    --metrics "$d/dup.txt" "$d/dedup.bam"
  expect_rc 0
  samtools view "$d/dedup.bam" | cut -f 1-4 | sort >"$d/flags.txt"
  awk -F '\t' '$1 == "lib1" { print $6 }' "$d/dup.txt" >"$d/pairdups.txt"
  unset -n in
done

[ "$(cat "$T/ONE/pairdups.txt")" -gt 50 ] || fail "too few duplicate pairs in the fixture"
expect_eq "$(cat "$T/TWO/pairdups.txt")" "$(cat "$T/ONE/pairdups.txt")" "duplicate pairs of lib1"
diff "$T/TWO/flags.txt" "$T/ONE/flags.txt" >/dev/null || fail "Dedup flags differ from the merged input's"
for v in g h; do
  diff <(body "$T/TWO/$v.vcf.gz" | grep -v '^#') <(body "$T/ONE/$v.vcf.gz" | grep -v '^#') >"$T/diff" ||
    { head -4 "$T/diff"; fail "$v: calls differ from the merged input's"; }
done
