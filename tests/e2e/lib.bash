# Shared helpers of the end-to-end tests. Each test script sources this file,
# gets a private scratch folder in $T and calls the checks below; the first
# failing check ends the script with status 1 and its message.
set -u
T=$(mktemp -d "${TMPDIR:-/tmp}/e2e.XXXXXX")
trap 'rm -rf "$T"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# run_driver BIN ARGS...: runs a driver binary, keeping stdout, stderr and status.
run_driver() {
  local bin=$1; shift
  set +e
  "$bin" "$@" >"$T/out" 2>"$T/err"
  RC=$?
  set -e
}

expect_rc() { [ "$RC" -eq "$1" ] || { cat "$T/err" >&2; fail "exit status $RC, expected $1"; }; }
expect_err() { grep -qF -- "$1" "$T/err" || { cat "$T/err" >&2; fail "stderr lacks: $1"; }; }
expect_out() { grep -qF -- "$1" "$T/out" || { cat "$T/out" >&2; fail "stdout lacks: $1"; }; }
expect_eq() { [ "$1" == "$2" ] || fail "${3:-values differ}: '$1' != '$2'"; }
