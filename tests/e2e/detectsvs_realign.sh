#!/usr/bin/env bash
# Realignment through the aligner command, on a made-up reference (contigs
# chrA_alt and chrB) and two split records: an L record whose clip bwa
# places 2,040 bases before it on its own contig (a deletion) and an R record
# whose clip bwa places on chrB (<FUS>, only when svtype has FUS). Paths with
# blanks and quotes, a 2,000-byte command, fake aligners with canned SAM that
# is not SAM of the reads given, failing aligners, a malformed evidence line
# with and without verbose; no temporary file is ever left.
source "$E2E_LIB"
set -e
here=$(cd "$(dirname "$0")" && pwd)
D="$T/a b$(printf '\047')c\"d"
mkdir "$D"
/usr/bin/python3 - "$D" <<'PY'
import random, sys
d = sys.argv[1]
rng = random.Random(97)
A = "".join(rng.choice("ACGT") for _ in range(20000))
B = "".join(rng.choice("ACGT") for _ in range(5000))
with open(d + "/ref.fa", "w") as f:
    for name, s in (("chrA_alt", A), ("chrB", B)):
        f.write(">%s\n" % name)
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")
# L record at 10001 (1-based first anchored base), clipped bases A[7900:7960]:
# a deletion of A[7960:10000]. R record at 15001, clipped bases B[2000:2060].
with open(d + "/ev.txt", "w") as f:
    f.write("3\tchrA_alt\t10001\t10002\t10\tL\t%s\t%s\t600\t30\n" % (A[10000:10060], A[7900:7960]))
    f.write("3\tchrA_alt\t15001\t15002\t10\tR\t%s\t%s\t600\t30\n" % (A[14940:15000], B[2000:2060]))
PY
bwa index "$D/ref.fa" 2>/dev/null
EV=$D/ev.txt
REF=$D/ref.fa
# The command is the user's shell text (quoted by them); the paths the
# caller adds reach the shell only as arguments.
mkdir "$T/bin dir"
MAP="$T/bin dir/bwa map.sh"
FAKE="$T/bin dir/fake.sh"
cp "$here/../sv_harness/bwa_map.sh" "$MAP"

no_temp() {
  entries "$D"
  for f in "${LEFT[@]}"; do
    case $f in *sv_map_tmp*) fail "temporary file left: $f" ;; esac
  done
}
sv() { # OUT ARGS...
  local out=$1; shift
  run_driver "$SV_HARNESS" "$EV" "$D/$out" tumor_sample=TUMOR "$@"
  no_temp
}
records() { grep -v '^#' "$D/$1" | cut -f1,2,5 | tr '\t' ' ' | paste -sd' ' -; }
DEL="chrA_alt 7961 <DEL>"
FUS="chrA_alt 2001 <FUS>"

# Real bwa through a quoted script path, the reference in the same folder.
sv a.vcf reference="$REF" sv_map_cmd="sh '$MAP'"
expect_rc 0
expect_eq "$(records a.vcf)" "$DEL $FUS" "realigned records"
expect_eq "$(grep -v '^#' "$D/a.vcf" | grep -c 'END=10001;\?' || true)" 1 "deletion END"
bcftools view "$D/a.vcf" >/dev/null 2>&1 || fail "bcftools cannot read the VCF"
sv b.vcf reference="$REF" sv_map_cmd="sh '$MAP'" svtype=DEL
expect_rc 0
expect_eq "$(records b.vcf)" "$DEL" "without FUS"
# Without an aligner command nothing is realigned.
sv c.vcf
expect_rc 0
expect_eq "$(records c.vcf)" "" "records without realignment"
# A 2,000-byte command.
pad=$(printf '%*s' 1960 '' | tr ' ' x)
sv d.vcf reference="$REF" sv_map_cmd="PAD=$pad sh '$MAP'"
expect_rc 0
expect_eq "$(records d.vcf)" "$DEL $FUS" "with a long command"

# Fake aligners: the reference path arrives as the last word, the reads on
# standard input; canned SAM on standard output.
fake() { # BODY: a script the command runs
  printf '%s\n' "$1" >"$FAKE"
}
sam() { printf '%s\t%s\t%s\t%s\t60\t60M\t*\t0\t0\tA\tI\n' "$@"; }
fake "[ \"\$1\" = \"\$REF_WANTED\" ] || { echo \"wrong reference: \$1\" >&2; exit 9; }
grep -q '^@RS_chrA_alt_0\$' || exit 8
printf 'XX_chrA_alt_0\t0\tchrA_alt\t7901\t60\t60M\t*\t0\t0\tA\tI\n'
printf 'RS_chrA_alt_0\t0\tchrA_alt\t7901\t60\t60M\t*\t0\t0\tA\tI\n'"
REF_WANTED=$REF sv e.vcf reference="$REF" sv_map_cmd="sh '$FAKE'"
expect_rc 1
expect_err "Unrecognized SV prefix: XX"
expect_err "Error in realigning"
[ ! -e "$D/e.vcf" ] || fail "a VCF was left after an unknown prefix"

# Output that is not SAM of the reads given fails the call as a failed exit
# does: the messages name the aligner's output, whose file is gone.
while IFS='|' read -r line message; do
  fake "printf '$line\n'"
  sv f.vcf reference="$REF" sv_map_cmd="sh '$FAKE'"
  expect_rc 1
  expect_err "$message"
  expect_err "Error in realigning"
  [ ! -e "$D/f.vcf" ] || fail "a VCF was left after: $message"
done <<'CASES'
RS_chrA_alt_0\t0\tchrA_alt|Wrong line from: the aligner's output: RS_chrA_alt_0 0 chrA_alt
RS_chrA_alt_0\t0\tchrA_alt|not SAM of the reads it was given (line 1: RS_chrA_alt_0
RS_0\t0\tchrA_alt\t7901\t60\t60M\t*\t0\t0\tA\tI|Wrong Qname: RS 0
RS_chrZ_0\t0\tchrA_alt\t7901\t60\t60M\t*\t0\t0\tA\tI|Wrong Qname: RS chrZ 0
CASES

# A failing aligner fails the call: no VCF, the status and its last words.
while IFS='|' read -r body status; do
  fake "$body"
  sv g.vcf reference="$REF" sv_map_cmd="sh '$FAKE'"
  expect_rc 1
  expect_err "Error in realigning"
  expect_err "$status"
  [ ! -e "$D/g.vcf" ] || fail "a VCF was left after: $body"
done <<'CASES'
echo 'index file missing' >&2; exit 3|exit status 3
echo 'index file missing' >&2; exit 3|index file missing
kill -9 $PPID|signal 9
CASES
sv h.vcf reference="$REF" sv_map_cmd="/nonexistent/aligner"
expect_rc 1
expect_err "exit status 127"

# A malformed evidence line: reported and fatal with verbose, skipped and
# counted without.
printf '7\tchrA_alt\t1\n' >>"$EV"
sv i.vcf verbose
expect_rc 1
expect_err "Wrong line from: $EV 7	chrA_alt	1"
[ ! -e "$D/i.vcf" ] || fail "a VCF was written after a malformed line"
sv j.vcf
expect_rc 0
expect_err "Warning: 1 malformed lines skipped in $EV"
echo ok
