#!/usr/bin/env bash
# make_dataset.bash DIR MAKER ARGS...: makes one sample with a bench data
# maker unless DIR already holds a complete one from an earlier run.
set -euo pipefail
dir=$1; maker=$2; shift 2
[ -f "$dir/.complete" ] && [ "$(cat "$dir/.complete")" = "$*" ] && exit 0
rm -rf "$dir"
mkdir -p "$(dirname "$dir")"
bash "$maker" "$dir" "$@" >"$dir.log" 2>&1 || { cat "$dir.log" >&2; exit 1; }
echo "$*" >"$dir/.complete"
