# Usage, version and algo help, as a new user meets them.
source "$E2E_LIB"
set -e

# The program alone: usage with the listed options and algos, status 0.
run_driver "$DRIVER_TEST"
expect_rc 0
expect_err "Usage: $DRIVER_TEST [options] --algo <algo_name> [algo_options]"
expect_err "  -t, --thread_count    Number of threads"
expect_err "    $DRIVER_TEST --help --algo <algo_name>"
expect_err "Available algos:"
expect_err "  HelpProbe"
grep -q -- "--passthru" "$T/err" && fail "a hidden driver option is listed"
[ -s "$T/out" ] && fail "usage written to standard output"

# -h without a group prints the same usage.
cp "$T/err" "$T/usage"
run_driver "$DRIVER_TEST" -h
expect_rc 0
cmp -s "$T/err" "$T/usage" || fail "-h alone differs from the plain usage"

run_driver "$DRIVER" --version
expect_rc 0
expect_eq "$(cat "$T/out")" "brevanto-genomics-201611" "version"

# One algo's help: its usage, then its listed options; the hidden row and
# the driver's usage stay out.
run_driver "$DRIVER_TEST" -t 2 --help --algo HelpProbe -f cram out.bam
expect_rc 0
expect_err "Usage for HelpProbe:"
expect_err "Options for HelpProbe:"
expect_err "  -f, --out_format      Output format"
expect_err "                        (bam or cram)"
expect_err "      --very_long_option_name"
grep -q "secret_knob" "$T/err" && fail "hidden algo option listed"
grep -q "Available algos" "$T/err" && fail "driver usage printed in algo help"

# Several groups: each in order, a blank line between them, bad ones named
# (and the command fails).
run_driver "$DRIVER_TEST" -h --algo HelpProbe --algo Nope --algo --algo HelpProbe
expect_rc 1
expect_eq "$(grep -c '^Usage for HelpProbe:$' "$T/err")" 2 "help blocks"
expect_eq "$(grep -A1 '^Unknown algo Nope$' "$T/err" | tail -1)" "" "blank line after a group"
expect_err "Missing algo name"

# Every algo of the program prints its usage with status 0: the listed ones
# and TNsv, which the list leaves out (its help used to end with "TNsv:
# missing output file", status 1).
run_driver "$DRIVER"
algos=$(awk '/^Available algos:/ { on = 1; next } on { print $1 }' "$T/err")
[ -n "$algos" ] || fail "no algo listed"
for algo in $algos TNsv; do
  run_driver "$DRIVER" -h --algo "$algo"
  expect_rc 0
  expect_err "Usage for $algo"
done
expect_err "Options for TNsv:"
expect_err "      --tumor_sample    Tumor sample name"
expect_err "      --min_mut_len     Minimum soft-clip length of a junction (default: 10)"
