# Realigner's refusals: its options, output, inputs, known-sites files and
# interval lists. Each ends the run with status 1 and its message, before
# any output is written.
source "$E2E_LIB"
set -e
ex=$EXAMPLES_DIR
in=(-r "$ex/ref.fa" -i "$ex/sample.bam")

printf '##fileformat=VCFv4.2\n##contig=<ID=chrA,length=10>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrA\t2\t.\tA\tAT\t.\t.\t.\n' |
  bgzip > "$T/bad.vcf.gz"
tabix -p vcf "$T/bad.vcf.gz"
printf '@HD\tVN:1.6\n@SQ\tSN:chrA\tLN:12\n@SQ\tSN:chrB\tLN:80000\nchrA\t1\t100\t+\t.\n' > "$T/bad.interval_list"

while IFS='|' read -r args message; do
  # shellcheck disable=SC2086
  run_driver "$DRIVER" "${in[@]}" --algo Realigner $args
  expect_rc 1
  expect_err "$message"
done <<EOF
|Realigner: missing output file
$T/a.bam $T/b.bam|Realigner: extra argument after output
--no_such_option $T/a.bam|Realigner: unknown option
-k $T/bad.vcf.gz $T/a.bam|Realigner: Contigs in vcf $T/bad.vcf.gz are not compatible with reference
--known_sites $T/bad.vcf.gz $T/a.bam|Realigner: Contigs in vcf $T/bad.vcf.gz are not compatible with reference
--interval_list $T/missing.bed $T/a.bam|Realigner: Failed to load interval list $T/missing.bed
--interval_list $T/bad.interval_list $T/a.bam|Realigner: the contig lists in target list and reference file are not matched
EOF
run_driver "$DRIVER" "${in[@]}" --interval chrA:1-1000 --algo Realigner "$T/a.bam"
expect_rc 1
expect_err "Realigner: interval is not supported"
run_driver "$DRIVER" -r "$ex/ref.fa" --algo Realigner "$T/a.bam"
expect_rc 1
expect_err "Realigner: missing bam input"
run_driver "$DRIVER" -i "$ex/sample.bam" --algo Realigner "$T/a.bam"
expect_rc 1
expect_err "Realigner: missing reference"
run_driver "$DRIVER" --algo Realigner "$T/a.bam"
expect_rc 1
expect_err "Realigner: missing reference and bam input"
[ -e "$T/a.bam" ] && fail "a refused run left an output"

# The output may be no input: the known sites are inputs too.
run_driver "$DRIVER" "${in[@]}" --algo Realigner -k "$T/bad.vcf.gz" "$T/bad.vcf.gz.tbi"
expect_rc 1
# With "dbglevel" the driver's interval is taken; the run writes a good BAM.
dbglevel=0 run_driver "$DRIVER" "${in[@]}" --interval chrA:1-1000 --algo Realigner "$T/a.bam"
expect_rc 0
samtools quickcheck "$T/a.bam" || fail "quickcheck of the interval run"

# A reference that cannot be read for a contig fails the run (255) naming
# it, and leaves no output.
mkdir "$T/bad"
cp "$ex/ref.fa" "$T/bad/ref.fa"
awk 'BEGIN { OFS = "\t" } $1 == "chrB" { $3 += 7 } { print }' "$ex/ref.fa.fai" > "$T/bad/ref.fa.fai"
run_driver "$DRIVER" -r "$T/bad/ref.fa" -i "$ex/sample.bam" -t 2 --algo Realigner "$T/bad/o.bam"
expect_rc 255
expect_err "Realigner: failed to read the reference of chrB"
[ -e "$T/bad/o.bam" ] && fail "a failed run left its output"
true
