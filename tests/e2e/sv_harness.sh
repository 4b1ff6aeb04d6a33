#!/usr/bin/env bash
# The SV caller's stages through the test harness: hand-made evidence to a
# golden VCF that bcftools reads, breakends in mate pairs, the sample columns,
# repeatable output, and failures that name the file.
source "$E2E_LIB"
set -e
H=$SV_HARNESS
EV=$TEST_DATA_DIR/sv/ev_small.txt

run_driver "$H" "$EV" "$T/a.vcf" tumor_sample=TUMOR normal_sample=NORMAL
expect_rc 0
expect_err "SV detections with FUS "
expect_err "Warning: 1 malformed lines skipped in $EV"
diff "$T/a.vcf" "$TEST_DATA_DIR/sv/ev_small.golden.vcf" >&2 || fail "output differs from the golden VCF"
bcftools view -H "$T/a.vcf" >"$T/a.rec" 2>/dev/null || fail "bcftools cannot read the SV VCF"
expect_eq "$(wc -l <"$T/a.rec")" 6 "records bcftools reads"

# Breakend records come in mate pairs: each names the other's CHROM:POS.
bcftools query -f '%CHROM\t%POS\t%ALT\t%INFO/SVTYPE\n' "$T/a.vcf" 2>/dev/null |
  awk -f "$(dirname "$0")/sv_bnd_mates.awk" || fail "breakend records are not in mate pairs"

# Without normal_sample every line ends after the tumour column.
run_driver "$H" "$EV" "$T/b.vcf" tumor_sample=TUMOR
expect_rc 0
expect_eq "$(grep -v '^##' "$T/b.vcf" | awk -F'\t' 'NF != 10' | wc -l)" 0 "lines with other than 10 columns"
expect_eq "$(grep -c -v '^#' "$T/b.vcf")" 6 "records without the normal column"
bcftools view "$T/b.vcf" >/dev/null 2>&1 || fail "bcftools cannot read the one-sample SV VCF"

# The same input gives the same output.
run_driver "$H" "$EV" "$T/c.vcf" tumor_sample=TUMOR normal_sample=NORMAL
cmp -s "$T/a.vcf" "$T/c.vcf" || fail "a second run differs"

# Without FUS: no breakend, so the insertion rescued next to one is not
# written either; the insertion called by the split-read pass stays.
run_driver "$H" "$EV" "$T/d.vcf" tumor_sample=TUMOR svtype=DEL
expect_rc 0
expect_eq "$(grep -v '^#' "$T/d.vcf" | grep -c SVTYPE=BND || true)" 0 "breakends without FUS"
expect_eq "$(grep -v '^#' "$T/d.vcf" | grep -c SVTYPE=INS)" 1 "insertions without FUS"

# Failures: exit 1 with the file named, no output left looking complete.
run_driver "$H" "$EV" /dev/full tumor_sample=TUMOR
expect_rc 1
expect_err "Error: failed to write the SV VCF /dev/full"
[ -c /dev/full ] || fail "/dev/full was removed"
run_driver "$H" "$T/missing.txt" "$T/e.vcf" tumor_sample=TUMOR
expect_rc 1
expect_err "Error: cannot read the evidence file $T/missing.txt"
[ ! -e "$T/e.vcf" ] || fail "an output was made for a missing input"
run_driver "$H" "$EV" "$T/nodir/f.vcf" tumor_sample=TUMOR
expect_rc 1
expect_err "Error: cannot open the SV VCF $T/nodir/f.vcf"
run_driver "$H" "$EV" "$T/g.vcf" tumor_sample=TUMOR MinSVSize=abc
expect_rc 1
expect_err "Invalid MinSVSize abc"
[ ! -e "$T/g.vcf" ] || fail "an output was left after a bad parameter"
echo ok
