# VCF and gVCF outputs of a run, plain with ".idx" and bgzipped with ".tbi":
# the same text for every thread count and shard size, read by bcftools,
# and tabix region queries return what a scan of the text returns.
source "$E2E_LIB"
set -e
printf '>chrA\nACGT\n' > "$T/ref.fa"
printf 'chrA\t300000\t6\t60\t61\nchrB\t40000\t6\t60\t61\nchrC\t1\t6\t60\t61\n' > "$T/ref.fa.fai"

# The data lines of an output that overlap chr:from-to (INFO END counts).
scan() {
  zcat -f "$1" | awk -v c="$2" -v a="$3" -v b="$4" -F'\t' '!/^#/ && $1 == c {
    e = $2 + length($4) - 1
    if (match($8, /(^|;)END=[0-9]+/)) { s = substr($8, RSTART, RLENGTH); sub(/.*END=/, "", s); e = s + 0 }
    if ($2 <= b && e >= a) print }'
}

for mode in "" --gvcf; do
  for ext in vcf vcf.gz; do
    run_driver "$DRIVER_TEST" -r "$T/ref.fa" -t 1 --progress 0 --algo VariantStream $mode "$T/one.$ext"
    expect_rc 0
    expected=$(zcat -f "$T/one.$ext" | md5sum)
    for run in "-t 8 --shard_param 7777" "-t 3 --shard_param 1000" "-t 5 --shard_param 99"; do
      run_driver "$DRIVER_TEST" -r "$T/ref.fa" $run --progress 0 --algo VariantStream $mode "$T/out.$ext"
      expect_rc 0
      expect_eq "$(zcat -f "$T/out.$ext" | md5sum)" "$expected" "$mode $ext $run"
      if ls "$T"/out.${ext}_* >/dev/null 2>&1; then fail "parts left behind"; fi
    done
    records=$(zcat -f "$T/out.$ext" | grep -vc '^#')
    [ "$records" -gt 1000 ] || fail "only $records records"
    expect_eq "$(bcftools view -H "$T/out.$ext" 2>"$T/bcf.err" | wc -l)" "$records" "bcftools records"
    [ ! -s "$T/bcf.err" ] || { cat "$T/bcf.err"; fail "bcftools complains"; }
    if [ $ext = vcf.gz ]; then
      [ -s "$T/out.vcf.gz.tbi" ] || fail "no tabix index"
      expect_eq "$(tabix -l "$T/out.vcf.gz" | tr '\n' ' ')" "$(zcat "$T/out.vcf.gz" | grep -v '^#' | cut -f1 | uniq | tr '\n' ' ')" "indexed contigs"
      for r in chrA:1-1 chrA:2000-9000 chrA:123456-123456 chrA:250000-400000 chrB:1-40000 chrB:39000-39999 chrC:1-1; do
        c=${r%%:*}; ab=${r#*:}
        expect_eq "$(tabix "$T/out.vcf.gz" "$r" | md5sum)" "$(scan "$T/out.vcf.gz" "$c" "${ab%-*}" "${ab#*-}" | md5sum)" "tabix $mode $r"
      done
    else
      [ -s "$T/out.vcf.idx" ] || fail "no linear index"
      expect_eq "$(head -c 4 "$T/out.vcf.idx")" "TIDX" "linear index magic"
    fi
  done
done
