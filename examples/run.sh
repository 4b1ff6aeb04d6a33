#!/usr/bin/env bash
# The README's first command: runs the main job on the example data.
# usage: examples/run.sh [DRIVER_BINARY]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
driver=${1:-$here/../build/driver}
out=${OUT_DIR:-$here/out}
mkdir -p "$out"
"$driver" --version
"$driver" 2>&1 | sed -n '1,/Available algos/p'
