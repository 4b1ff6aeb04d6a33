# QualCal's counts against a recount with pysam; the same table whatever the
# threads and shards; part files of a sharded calibration merged into the
# table of the whole run; plots of tables.
source "$E2E_LIB"
set -e
ref=$EXAMPLES_DIR/ref.fa
bam=$EXAMPLES_DIR/sample.bam
fixture() { /usr/bin/python3 "$(dirname "$0")/qualcal_fixture.py" "$@"; }
fixture recount "$ref" "$T/r.bam" "$T/sites.vcf.gz"
sites=(-k "$T/sites.vcf.gz")

# Error-free reads (clips, low-quality ends, both strands and mates, BI/BD
# tags, filtered reads, a SOLID group and one without platform): every
# Observations column as pysam counts it, and no errors.
run_driver "$DRIVER" -r "$ref" -i "$T/r.bam" -t 3 --shard_param 30000/2000 --algo QualCal "${sites[@]}" "$T/r.table"
expect_rc 0
expect_err "Warning: Unsupported platform: SOLID, no recalibration will be performed. "
expect_err "Warning: Missing platform information for QualCal!"
fixture model "$T/r.bam" "$T/sites.vcf.gz" "$T/r.table" >"$T/model" || fail "counts differ from pysam's: $(cat "$T/model")"

# One table whatever the threads and shard sizes.
run_driver "$DRIVER" -r "$ref" -i "$bam" -t 1 --algo QualCal "${sites[@]}" "$T/whole.table"
expect_rc 0
for args in "-t 8 --shard_param 7000/300" "-t 3 --shard_param 50000/5000" "-t 5 --shard_param 1000/1000"; do
  # shellcheck disable=SC2086
  run_driver "$DRIVER" -r "$ref" -i "$bam" $args --algo QualCal "${sites[@]}" "$T/other.table"
  expect_rc 0
  cmp -s "$T/whole.table" "$T/other.table" || fail "table of $args differs from -t 1"
done
# Known sites are masked: fewer bases are counted without them.
run_driver "$DRIVER" -r "$ref" -i "$bam" -t 4 --algo QualCal "$T/unmasked.table"
observed() { awk -F'\t' '/RecalTable0:/ { on = 1; next } on && NF == 6 && $2 == "M" { n += $5 } /^$/ { on = 0 } END { print n + 0 }' "$1"; }
[ "$(observed "$T/whole.table")" -lt "$(observed "$T/unmasked.table")" ] || fail "known sites were counted"

# Sharded: one part file per contig, merged into the table of the whole run
# byte for byte; a part whose read groups come in another order is joined by
# read-group name.
for contig in chrA chrB; do
  run_driver "$DRIVER" -r "$ref" -i "$bam" -t 4 --shard "$contig" --algo QualCal "${sites[@]}" "$T/$contig.part"
  expect_rc 0
done
head -c 20 "$T/chrA.part" | grep -q 'BREVANTO' && fail "a sharded run wrote a text table"
run_driver "$DRIVER" --algo QualCal --merge "$T/merged.table" "$T/chrA.part" "$T/chrB.part"
expect_rc 0
expect_err "Warning: missing VCF file of known polymorphic sites"
cmp -s "$T/whole.table" "$T/merged.table" || fail "merged parts differ from the whole run"
samtools view -H "$bam" | awk '/^@RG/ { rg[++n] = $0; next } { print } END { for (i = n; i >= 1; i--) print rg[i] }' >"$T/swapped.sam"
samtools reheader "$T/swapped.sam" "$bam" >"$T/swapped.bam"
samtools index "$T/swapped.bam"
run_driver "$DRIVER" -r "$ref" -i "$T/swapped.bam" -t 2 --shard chrB --algo QualCal "${sites[@]}" "$T/swapped.part"
expect_rc 0
run_driver "$DRIVER" --algo QualCal --merge "$T/merged2.table" "$T/chrA.part" "$T/swapped.part"
expect_rc 0
cmp -s "$T/whole.table" "$T/merged2.table" || fail "parts with read groups in another order merged by position"
# A part merged twice would count twice: refused, and so is a part of
# loci another part covers (its run named them in the part).
run_driver "$DRIVER" --algo QualCal --merge "$T/twice.table" "$T/chrA.part" "$T/chrA.part"
expect_rc 1
expect_err "QualCal: part file $T/chrA.part is given twice"
[ ! -e "$T/twice.table" ] || fail "a refused merge wrote its table"
run_driver "$DRIVER" -r "$ref" -i "$bam" -t 4 --shard chrA:1000-2000 --algo QualCal "${sites[@]}" "$T/inside.part"
expect_rc 0
run_driver "$DRIVER" --algo QualCal --merge "$T/twice.table" "$T/chrB.part" "$T/inside.part" "$T/chrA.part"
expect_rc 1
expect_err "QualCal: part file $T/chrA.part covers chrA:1-"
expect_err ", which part file $T/inside.part covers too (chrA:1000-2000)"

# Plot: every table written loads; its rows reproduce the table's
# RecalTable1 Observations and Errors, labelled by input.
run_driver "$DRIVER" --algo QualCal --plot --before "$T/whole.table" --after "$T/unmasked.table" "$T/plot.csv"
expect_rc 0
expect_eq "$(head -1 "$T/plot.csv")" \
  "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,AverageReportedQuality,Accuracy,Recalibration" \
  "plot header"
awk -F'\t' '/^#:BREVANTO_QCAL_TABLE:RecalTable/ { s = $0; next } s ~ /RecalTable1/ && NF == 6 && $1 != "ReadGroup" {
    e = $3 == "M" ? "Base Substitution" : $3 == "I" ? "Base Insertion" : "Base Deletion"
    print $1 "," $2 ",QualityScore," e "," $5 "," $6 }' "$T/whole.table" | sort >"$T/rt1"
grep ',QualityScore,.*,Before$' "$T/plot.csv" | cut -d, -f1-6 | sort >"$T/plotted"
[ -s "$T/rt1" ] && cmp -s "$T/rt1" "$T/plotted" || fail "plot rows differ from RecalTable1: $(diff "$T/rt1" "$T/plotted" | head -5)"
grep -q ',Cycle,Base Substitution,.*,After$' "$T/plot.csv" || fail "no After cycle rows"
run_driver "$DRIVER" --algo QualCal --plot --after "$T/whole.table" "$T/after.csv"
expect_rc 0
expect_eq "$(tail -n +2 "$T/after.csv" | grep -vc ',After$')" 0 "rows of another label"
