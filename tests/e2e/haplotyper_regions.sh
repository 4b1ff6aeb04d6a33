# Haplotyper active regions and assembled haplotypes on a realistic hard
# sample, through the HaplotyperProbe test algo: the regions printed with
# "dbgloc" hold the truth events, the trimmed haplotypes carry them (both
# sides normalised by bcftools norm), and regions and haplotypes are the
# same whatever the threads and the assembly queue.
# dataset: hard1
source "$E2E_LIB"
set -e
D=$DATASETS/hard1
HERE=$(dirname "$0")
PY=/usr/bin/python3
LIB=$HERE/haplotyper_lib.py
REF=$D/ref.fa
RUN=(-r "$REF" -i "$D/sample.bam" --progress 0)

dbgloc='*' run_driver "$DRIVER_TEST" "${RUN[@]}" -t 8 --algo HaplotyperProbe --events "$T/ev8.txt" "$T/p8.vcf.gz"
expect_rc 0
grep -E '^@chr' "$T/err" >"$T/regions"
$PY "$LIB" inregion "$D/truth.vcf.gz" "$T/regions" | tee "$T/inregion"
read -r inside _ n _ <"$T/inregion"
[ $((inside * 1000)) -ge $((n * 990)) ] || fail "only $inside of $n truth events in a printed region"
$PY "$LIB" onhaplotype "$REF" "$D/truth.vcf.gz" "$T/ev8.txt" | tee "$T/onhap"
awk '$1 == "SNP" && $6 < 0.99 { exit 1 } $1 == "INDEL" && $6 < 0.98 { exit 1 }' "$T/onhap" ||
  fail "truth events missing from the haplotypes"

for opts in "-t 1 --algo HaplotyperProbe" "-t 8 --algo HaplotyperProbe --assemble_qlen 0"; do
  run_driver "$DRIVER_TEST" "${RUN[@]}" $opts --events "$T/ev.txt" "$T/p.vcf.gz"
  expect_rc 0
  expect_eq "$(md5sum <"$T/ev.txt")" "$(md5sum <"$T/ev8.txt")" "regions and haplotypes with $opts"
done
echo "haplotyper regions: $(cat "$T/inregion"); $(tr '\n' ' ' <"$T/onhap")"
