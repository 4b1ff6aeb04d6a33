# Partial outputs of runs over some shards carry "#FGQB" block lines at their
# contig edges; merging them in order gives the output of one whole run.
source "$E2E_LIB"
set -e
printf '>chrA\nACGT\n' > "$T/ref.fa"
printf 'chrA\t300000\t6\t60\t61\nchrB\t40000\t6\t60\t61\nchrC\t1\t6\t60\t61\n' > "$T/ref.fa.fai"

for mode in "" --gvcf; do
  for ext in vcf vcf.gz; do
    run_driver "$DRIVER_TEST" -r "$T/ref.fa" --progress 0 --algo VariantStream $mode "$T/whole.$ext"
    expect_rc 0
    parts=()
    i=0
    for loci in chrA:1-70000 chrA:70001-70040 chrA:70041-299999 chrA:300000-,chrB:1-1 chrB:2-,chrC; do
      i=$((i + 1))
      run_driver "$DRIVER_TEST" -r "$T/ref.fa" -t 4 --shard_param 9000 --progress 0 --shard "$loci" \
        --algo VariantStream $mode "$T/p$i.$ext"
      expect_rc 0
      expect_eq "$(zcat -f "$T/p$i.$ext" | tail -1 | cut -f1)" "#FGQB" "trailing block line of $loci"
      parts+=("$T/p$i.$ext")
    done
    # Each contig's records follow a leading block line.
    expect_eq "$(zcat -f "$T/p1.$ext" | grep -v '^##' | sed -n 2p | cut -f1,5)" "$(printf '#FGQB\tchrA')" "leading line"
    run_driver "$DRIVER_TEST" --algo VariantStream --merge "$T/merged.$ext" "${parts[@]}"
    expect_rc 0
    expect_eq "$(zcat -f "$T/merged.$ext" | md5sum)" "$(zcat -f "$T/whole.$ext" | md5sum)" "merged $mode $ext"
    if [ $ext = vcf.gz ]; then
      expect_eq "$(tabix "$T/merged.vcf.gz" chrA:60000-80000 | md5sum)" "$(tabix "$T/whole.vcf.gz" chrA:60000-80000 | md5sum)" "tabix"
    fi
    # Partial outputs that overlap (a range run again with a wider one) or
    # repeat: what an earlier file gave is skipped, the rest of a later file
    # is kept.
    for part in o1=chrA:1-70000 o2=chrA:40001-,chrB,chrC; do
      run_driver "$DRIVER_TEST" -r "$T/ref.fa" -t 4 --shard_param 9000 --progress 0 --shard "${part#*=}" \
        --algo VariantStream $mode "$T/${part%%=*}.$ext"
      expect_rc 0
    done
    run_driver "$DRIVER_TEST" --algo VariantStream --merge "$T/overlap.$ext" "$T/o1.$ext" "$T/o1.$ext" "$T/o2.$ext"
    expect_rc 0
    expect_eq "$(zcat -f "$T/overlap.$ext" | md5sum)" "$(zcat -f "$T/whole.$ext" | md5sum)" "overlapping $mode $ext"
  done
done
