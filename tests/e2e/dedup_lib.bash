# Helpers of the duplicate-marking end-to-end tests: the pysam fixture, the
# pysam checks and picard's MarkDuplicates. Sourced after $E2E_LIB.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# fixture DIR SEED dedup|fixmate: a small sample made with pysam.
fixture() { /usr/bin/python3 "$here/dedup_fixture.py" "$@" || fail "fixture $*"; }

# marked_fixture: the seed-7 dedup fixture in F=$T/fx, with picard's
# marking of it in $T/picard.bam and its metrics in $T/picard.txt.
marked_fixture() {
  F=$T/fx
  fixture "$F" 7 dedup
  markdup "$F/sample.bam" "$T/picard.bam" "$T/picard.txt"
}

# check COMMAND ARGS...: one check of dedup_check.py (its report on stdout).
check() { /usr/bin/python3 "$here/dedup_check.py" "$@" 2>"$T/check.err" || { cat "$T/check.err" >&2; fail "check $1"; }; }

# markdup IN OUT METRICS: picard's MarkDuplicates, with an index.
markdup() {
  PicardCommandLine MarkDuplicates I="$1" O="$2" M="$3" CREATE_INDEX=true VALIDATION_STRINGENCY=SILENT \
    >"$T/picard.log" 2>&1 || { cat "$T/picard.log" >&2; fail "picard MarkDuplicates $1"; }
}

# counter NAME: a counter of the Dedup summary in $T/err, summed over the
# libraries (0 when absent).
counter() { awk -v n="$1" '$1 == n {s += $2} END {print s + 0}' "$T/err"; }

# records_of VCF: the data lines of a score-info file, plain or BGZF.
records_of() { if [[ $1 == *.gz ]]; then zcat "$1"; else cat "$1"; fi | grep -v '^#'; }
