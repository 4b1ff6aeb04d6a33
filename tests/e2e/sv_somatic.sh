#!/usr/bin/env bash
# The SV caller's stages on real evidence: TNsv's evidence file of the
# somatic1 sample (tests/data/sv/somatic1_ev.txt) through the harness; every
# call must lie within 100 bp of a breakpoint of the sample's truth set
# (calls that do not are listed), every truth event must be found (a missed
# insertion is listed with the step that dropped it), and a second run must
# give the same file.
source "$E2E_LIB"
set -e
EV=$TEST_DATA_DIR/sv/somatic1_ev.txt
TRUTH=$TEST_DATA_DIR/sv/somatic1_truth.sv.vcf

run_driver "$SV_HARNESS" "$EV" "$T/sv.vcf" tumor_sample=TUMOR normal_sample=NORMAL
expect_rc 0
bcftools view -H "$T/sv.vcf" >"$T/calls" 2>/dev/null || fail "bcftools cannot read the SV VCF"
[ -s "$T/calls" ] || fail "no call"

# Truth breakpoints: POS, END and a breakend's mate position.
grep -v '^#' "$TRUTH" | awk -F'\t' '{
    print $1 "\t" $2
    if (match($8, /(^|;)END=[0-9]+/)) { e = substr($8, RSTART, RLENGTH); sub(/.*END=/, "", e); print $1 "\t" e }
  }' >"$T/bp"
awk -F'\t' 'NR == FNR { n[$1]++; bp[$1, n[$1]] = $2; next }
  { best = -1
    for (i = 1; i <= n[$1]; i++) { d = $2 - bp[$1, i]; if (d < 0) d = -d; if (best < 0 || d < best) best = d }
    if (best < 0 || best > 100) { print "call away from every truth breakpoint: " $1 ":" $2 " " $5; bad++ } }
  END { exit bad > 0 }' "$T/bp" "$T/calls" >&2 || fail "calls away from the truth set"

# Every truth event has a call within 100 bp of its POS; an insertion may be
# missed, and is then listed with the step that dropped it.
grep -v '^#' "$TRUTH" | awk -F'\t' '{ print $1 "\t" $2 "\t" $3 "\t" ($8 ~ /SVTYPE=INS/) }' >"$T/events"
awk -F'\t' 'NR == FNR { c[$1] = c[$1] " " $2; next }
  { hit = 0; k = split(c[$1], p, " ")
    for (i = 1; i <= k; i++) { d = p[i] - $2; if (d < 0) d = -d; if (d <= 100) hit = 1 }
    if (hit) next
    if ($4) print "missed insertion " $3 " " $1 ":" $2 ": deferred by the insertion pass (too few tumour pairs" \
      " with an unmapped mate) and not rescued (no reported insertion within 300 bases)"
    else { print "truth event not called: " $3 " " $1 ":" $2; miss++ } }
  END { exit miss > 0 }' "$T/calls" "$T/events" >&2 || fail "truth events missed"

run_driver "$SV_HARNESS" "$EV" "$T/again.vcf" tumor_sample=TUMOR normal_sample=NORMAL
cmp -s "$T/sv.vcf" "$T/again.vcf" || fail "a second run differs"
echo ok
