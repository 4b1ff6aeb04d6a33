# Helpers of the variant callers' end-to-end tests, sourced after lib.bash.

# body VCF: the file's text without its command-line header line, which
# holds the time of the run.
body() { zcat -f "$1" | grep -v '^##BrevantoCommandLine'; }

# clean VCF: bcftools reads it without a word, and its REF alleles match the
# reference $REF.
clean() {
  bcftools view "$1" 2>"$T/bcf.err" >/dev/null || { cat "$T/bcf.err"; fail "bcftools view $1"; }
  [ ! -s "$T/bcf.err" ] || { cat "$T/bcf.err"; fail "bcftools view complains about $1"; }
  bcftools norm -c e -f "$REF" "$1" -o /dev/null 2>"$T/norm.err" || { cat "$T/norm.err"; fail "bcftools norm $1"; }
  if grep -v '^Lines' "$T/norm.err" | grep -q .; then cat "$T/norm.err"; fail "bcftools norm complains about $1"; fi
}

# f1 SCORES CLASS, gtc SCORES CLASS: the F1 and the genotype concordance of
# a class (SNP, INDEL) in vcfcmp.py's output.
f1() { awk -v c="$2" '$1 == c { for (i = 1; i < NF; i++) if ($i == "F1") print $(i + 1) }' "$1"; }
gtc() { awk -v c="$2" '$1 == c { print $NF }' "$1"; }

# on_easy1: E, REF and PY for a test on the shared easy1 sample.
on_easy1() { E=$DATASETS/easy1; REF=$E/ref.fa; PY=/usr/bin/python3; }
