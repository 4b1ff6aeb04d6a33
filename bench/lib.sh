# The common start of the bench scripts that time the driver on one sample,
# sourced right after `set -euo pipefail`: the arguments [BUILD_DIR]
# [DATA_DIR] (default the 10 Mb sample), the files of the sample, a scratch
# folder removed at exit, and the timing helpers.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
data=${2:-/work/data/easy10}
driver=$build/driver
ref=$data/ref.fa
bam=$data/sample.bam
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Wall time of one run of a command, in seconds. Its output goes to
# $tmp/out and $tmp/err; a failing command stops with its messages.
seconds() {
  local s e
  s=$(date +%s.%N)
  "$@" >"$tmp/out" 2>"$tmp/err" || { cat "$tmp/err" >&2; echo "failed: $*" >&2; exit 1; }
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l
}
# The best of 3 runs.
best() {
  local b="" t
  for i in 1 2 3; do
    t=$(seconds "$@")
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
# One row: the test padded to report_width (default 44), our time, that
# of the peer and ours/peer.
report() { printf "%-${report_width:-44}s %9.2f %9.2f %8.3f\n" "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)"; }
