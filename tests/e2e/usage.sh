# The program name alone prints the usage and exits 0.
source "$E2E_LIB"
set -e
run_driver "$DRIVER"
expect_rc 0
expect_err "Usage: $DRIVER [options] --algo <algo_name> [algo_options]"
