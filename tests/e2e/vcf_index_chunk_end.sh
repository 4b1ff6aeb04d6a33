# .tbi indexes whose last chunk ends elsewhere than tabix ends it (at the
# start of the end-of-file block): at the end of the file or inside that
# block the VCF reads as under tabix's own index (VariantEvaluator's report,
# whole and over intervals that reach past the last record, at -t 1 and
# -t 8; bcftools counts the same records). An index made before the last
# block was appended, where bcftools' regions leave that block's records
# out, fails the run as the file is opened, whatever the intervals; a chunk
# past the end of the file fails it where it is read.
source "$E2E_LIB"
set -e
need_tools bcftools bgzip tabix
I=$T/in
O=$T/outputs
mkdir -p "$I" "$O"
REF=$EXAMPLES_DIR/ref.fa
# Sites every 7 bases of both contigs: several BGZF blocks a contig.
{
  printf '##fileformat=VCFv4.2\n'
  awk '{ printf "##contig=<ID=%s,length=%s>\n", $1, $2 }' "$REF.fai"
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
  awk 'BEGIN { for (c = 0; c < 2; c++) for (p = 5; p < 60000; p += 7)
    printf "%s\t%d\t.\tA\t%s\t50\tPASS\t.\n", c ? "chrB" : "chrA", p, p % 3 ? "G" : "AT" }'
} | bgzip >"$I/v.vcf.gz"
tabix -p vcf "$I/v.vcf.gz"
for where in eof eof+1 mid-eof last-block past-eof; do
  mkdir "$I/$where"
  ln "$I/v.vcf.gz" "$I/$where/v.vcf.gz"
  /usr/bin/python3 "$(dirname "$0")/index_chunk_end.py" "$I/v.vcf.gz" "$I/v.vcf.gz.tbi" \
    "$I/$where/v.vcf.gz.tbi" "$where" >/dev/null
done

# count REPORT: the records VariantEvaluator counted.
count() { awk -F'\t' '$1 == "CountVariants" && $4 == "none" && $5 == "all" { print $7 }' "$1"; }
INTERVAL=chrB:50001-80000
evaluate() {  # evaluate DIR TAG ARGS...
  local dir=$1 tag=$2
  shift 2
  run_driver "$DRIVER" -r "$REF" "$@" --algo VariantEvaluator --eval "$dir/v.vcf.gz" "$O/$tag.txt"
  expect_rc 0
}
evaluate "$I" base
evaluate "$I" base.iv --interval "$INTERVAL"
expect_eq "$(count "$O/base.txt")" "$(bcftools view -H "$I/v.vcf.gz" | wc -l)" "records of the whole file"
expect_eq "$(count "$O/base.iv.txt")" "$(bcftools view -H "$I/v.vcf.gz" "$INTERVAL" | wc -l)" "records of $INTERVAL"
for where in eof eof+1 mid-eof; do
  expect_eq "$(bcftools view -H "$I/$where/v.vcf.gz" "$INTERVAL" | wc -l)" "$(count "$O/base.iv.txt")" \
    "bcftools' records of $INTERVAL under the index moved to $where"
  for t in 1 8; do
    evaluate "$I/$where" "$where.$t" -t "$t"
    cmp -s "$O/$where.$t.txt" "$O/base.txt" || fail "$where -t $t: another report"
    evaluate "$I/$where" "$where.$t.iv" -t "$t" --interval "$INTERVAL"
    cmp -s "$O/$where.$t.iv.txt" "$O/base.iv.txt" || fail "$where -t $t: another report of $INTERVAL"
  done
done

[ "$(bcftools view -H "$I/last-block/v.vcf.gz" "$INTERVAL" | wc -l)" -lt "$(count "$O/base.iv.txt")" ] ||
  fail "the moved end hides no record from bcftools"
O_REPORT=$O/r.txt
while IFS='|' read -r status where interval message; do
  for t in 1 8; do
    # shellcheck disable=SC2086
    driver_row "$status" "$message" -r "$REF" -t $t $interval --algo VariantEvaluator --eval "$I/$where/v.vcf.gz" \
      "$O_REPORT"
  done
done <<ROWS
1|last-block||Corrupted index for $I/last-block/v.vcf.gz, records of chrB lie past their end in the index
1|last-block|--interval $INTERVAL|Corrupted index for $I/last-block/v.vcf.gz, records of chrB lie past their end in the index
1|last-block|--interval chrA:1-20000|Corrupted index for $I/last-block/v.vcf.gz, records of chrB lie past their end in the index
255|past-eof||Truncated vcf file $I/past-eof/v.vcf.gz
255|past-eof|--interval $INTERVAL|Truncated vcf file $I/past-eof/v.vcf.gz
ROWS
