# Helpers of the recalibration end-to-end tests, sourced after lib.bash.

# synth_calls COUNT SEED AWK_PROGRAM: a synthetic call set of COUNT records
# from SEED (vqsr/synth.py) with every line, header included, passed through
# the awk program (tab-separated fields in and out), as $T/calls.vcf.gz, and
# its truth set as $T/truth.vcf.gz, both indexed with tabix.
synth_calls() {
  /usr/bin/python3 "$(dirname "$0")/vqsr/synth.py" "$T" "$1" "$2"
  awk -F'\t' -v OFS='\t' "$3" "$T/calls.vcf" | bgzip >"$T/calls.vcf.gz"
  tabix -p vcf "$T/calls.vcf.gz"
  bgzip "$T/truth.vcf"
  tabix -p vcf "$T/truth.vcf.gz"
}
