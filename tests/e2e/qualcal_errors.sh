# QualCal's refusals: options, modes and outputs (status 1 before anything
# runs), damaged part files and tables, and reads it cannot key (status 255).
source "$E2E_LIB"
set -e
ref=$EXAMPLES_DIR/ref.fa
bam=$EXAMPLES_DIR/sample.bam
in=(-r "$ref" -i "$bam")

# A known-sites file whose chrA is not the reference's.
printf '##fileformat=VCFv4.2\n##contig=<ID=chrA,length=1000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrA\t10\t.\tA\tC\t.\t.\t.\n' |
  bgzip >"$T/z.vcf.gz"
tabix -p vcf "$T/z.vcf.gz"
# A part file to merge.
run_driver "$DRIVER" "${in[@]}" --shard chrB --algo QualCal "$T/b.part"
expect_rc 0

while IFS='|' read -r args message; do
  # shellcheck disable=SC2086
  run_driver "$DRIVER" $args
  expect_rc 1
  expect_err "$message"
done <<EOF
${in[*]} --algo QualCal --no_such_option $T/o.table|QualCal: unknown option
${in[*]} --algo QualCal -k $T/z.vcf.gz $T/o.table|QualCal: Contigs in vcf $T/z.vcf.gz are not compatible with reference
${in[*]} --algo QualCal|QualCal: missing output file
${in[*]} --algo QualCal $T/o.table $T/p.table|QualCal: extra argument after output
--algo QualCal $T/o.table|QualCal: --merge or --plot option is expected, or missing input reference and bam files
--algo QualCal --merge --plot $T/o.table $T/b.part|QualCal: --merge and --plot options are mutally exclusive
--algo QualCal --merge $T/o.table|QualCal: no partial files for merge
--algo QualCal --plot $T/o.csv|QualCal: no input for plot
${in[*]} --algo QualCal --merge $T/o.table $T/b.part|QualCal: --merge must not have input reference or bam files
${in[*]} --algo QualCal --plot --before $T/b.part $T/o.csv|QualCal: --plot must not have input reference or bam files
-i $bam --algo QualCal $T/o.table|QualCal: missing reference
-r $ref --algo QualCal $T/o.table|QualCal: missing bam input
${in[*]} --algo QualCal $T/no/dir/o.table|Error: failed to open table file $T/no/dir/o.table
--algo QualCal --plot --after $T/b.part $T/o.csv|Error: QualCal failed to load table file $T/b.part
EOF
[ -e "$T/o.table" ] && fail "a refused run left an output"
# Plot inputs that load, an output that cannot be written.
run_driver "$DRIVER" "${in[@]}" --algo QualCal "$T/good.table"
expect_rc 0
run_driver "$DRIVER" --algo QualCal --plot --before "$T/good.table" --qcal "$T/good.table" "$T/no/dir/o.csv"
expect_rc 1
expect_err "QualCal: failed to open csv file $T/no/dir/o.csv for writing"

run_driver "$DRIVER" -h --algo QualCal
expect_rc 0
expect_err "Usage for QualCal (calibration mode):"
expect_err "         --algo QualCal [algo_options] output.txt"
expect_err "  driver --algo QualCal --plot [plot_options] plot.txt"
expect_err "VCF file of known polymorphic sites"

# Part files: missing, cut short, of another layout, or written with other
# settings than the first part stop the merge.
head -c 2000 "$T/b.part" >"$T/short.part"
cp "$T/b.part" "$T/other.part"
# quantizing_levels, 37 bytes into the argument record.
printf '\x08' | dd of="$T/other.part" bs=1 seek=37 conv=notrunc 2>/dev/null
cp "$T/b.part" "$T/layout.part"
# maximum_cycle_value, 27 bytes in: the cells no longer match the layout.
printf '\x07' | dd of="$T/layout.part" bs=1 seek=27 conv=notrunc 2>/dev/null
while IFS='|' read -r part printed stopped; do
  run_driver "$DRIVER" --algo QualCal --merge "$T/m.table" "$T/b.part" "$part"
  expect_rc 1
  expect_err "$printed"
  expect_err "$stopped"
  [ -e "$T/m.table" ] && fail "a failed merge wrote its table"
done <<EOF
$T/none.part|Error: failed to open part file $T/none.part|QualCal: failed to merge part file $T/none.part
$T/short.part|File $T/short.part terminated unexpectedly|QualCal: failed to merge part file $T/short.part
$T/layout.part|Error: part file $T/layout.part has an inconsistent layout|QualCal: failed to merge part file
$T/other.part|QualCal: part file $T/other.part was written with other settings than $T/b.part|QualCal: part file
EOF

# Tables given with -q that cannot be loaded stop the run before it starts.
printf '#:BREVANTO_QCAL_TABLE.V1:5\n#:BREVANTO_QCAL_TABLE:2:0\n#:BREVANTO_QCAL_TABLE:RecalTable0:\n' >"$T/bad.table"
run_driver "$DRIVER" "${in[@]}" -q "$T/bad.table" --algo ReadWriter "$T/o.bam"
expect_rc 1
expect_err "Error: expecting 0-th table Arguments but got RecalTable0"
expect_err "Error: QualCal failed to load table file $T/bad.table"
run_driver "$DRIVER" "${in[@]}" -q "$T/missing.table" --algo ReadWriter "$T/o.bam"
expect_rc 1
expect_err "Error: failed to open table file $T/missing.table"
[ -e "$T/o.bam" ] && fail "a refused run left an output"

# A read longer than the cycle range of a machine-cycle platform: the
# worker stops the run (status 255), counting or recalibrating.
{
  printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:120000\n@SQ\tSN:chrB\tLN:80000\n@RG\tID:rg1\tPL:ILLUMINA\tSM:s\n'
  seq=$(samtools faidx "$ref" chrA:1001-1501 | tail -n +2 | tr -d '\n')
  printf 'long\t0\tchrA\t1001\t60\t501M\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n' "$seq" "$(printf '%501s' | tr ' ' I)"
} | samtools view -b -o "$T/long.bam" -
samtools index "$T/long.bam"
run_driver "$DRIVER" -r "$ref" -i "$T/long.bam" -t 2 --algo QualCal "$T/l.table"
expect_rc 255
expect_err "Error: cycle 501 exceeding the maximum allowed: 500"
run_driver "$DRIVER" -r "$ref" -i "$T/long.bam" -q "$T/good.table" --algo ReadWriter "$T/l.bam"
expect_rc 255
expect_err "Error: cycle 501 exceeding the maximum allowed: 500"
# The failed run leaves no table behind.
[ -e "$T/l.table" ] && fail "a failed calibration left its table"

# The merged table cannot be one of its parts.
run_driver "$DRIVER" --algo QualCal --merge "$T/b.part" "$T/b.part"
expect_rc 1
expect_err "cannot open file $T/b.part, it is both the QualCal output and the QualCal part file $T/b.part"
