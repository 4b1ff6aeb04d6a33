#!/usr/bin/env bash
# Read-cache throughput against samtools on the same BAM in the same run:
# counting every read with the count-only test algo (ReadCounter, mask 0)
# against `samtools view -c`, single-threaded and with 8 threads, and the
# allocations made per read (the cache should make one per read).
#
# usage: bench/readcache.sh [BUILD_DIR] [BAM] [REFERENCE] [REPEATS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
bam=${2:-/work/data/s10/sample.bam}
ref=${3:-$(dirname "$bam")/ref.fa}
repeats=${4:-3}
driver=$build/tests/driver_test
[ -x "$driver" ] || { echo "no $driver; build first" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Wall time of one run, in seconds.
timed() {
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null 2>"$tmp/stderr" || { cat "$tmp/stderr" >&2; exit 1; }
  e=$(date +%s.%N)
  echo "$s $e" | awk '{print $2 - $1}'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN {print (a == "" || b + 0 < a + 0) ? b : a}'; }

reads=$(samtools view -c "$bam")
echo "bam: $bam ($reads records)"
ours() { "$driver" -r "$ref" -i "$bam" -t "$1" --algo ReadCounter --mask 0 "$tmp/count.txt"; }
got=$(ours 1 2>/dev/null; awk '$1 != "batches" && $1 != "order" {s += $2} END {print s}' "$tmp/count.txt")
[ "$got" = "$reads" ] || { echo "count mismatch: $got != $reads" >&2; exit 1; }

# Interleaved, best of $repeats each: the machine is shared and noisy.
sam1="" our1="" sam8="" our8=""
for _ in $(seq "$repeats"); do
  sam1=$(min "$sam1" "$(timed samtools view -c "$bam")")
  our1=$(min "$our1" "$(timed ours 1)")
  sam8=$(min "$sam8" "$(timed samtools view -c -@8 "$bam")")
  our8=$(min "$our8" "$(timed ours 8)")
done
printf '%-28s %8s %8s %7s  %s\n' "" samtools driver ratio target
printf '%-28s %8.2f %8.2f %7.2f  %s\n' "count, 1 thread (s)" "$sam1" "$our1" \
  "$(echo "$our1 $sam1" | awk '{print $1 / $2}')" "<= 1.5"
printf '%-28s %8.2f %8.2f %7.2f  %s\n' "count, 8 threads (s)" "$sam8" "$our8" \
  "$(echo "$our8 $sam8" | awk '{print $1 / $2}')" "<= 1.2"

# Allocations per read, counted by a preloaded malloc wrapper. With a mask
# that nothing passes the engine lists stay empty, so what remains is the
# cache's own cost (plus the per-block costs of reading the file).
cat >"$tmp/countmalloc.c" <<'CEOF'
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <stdatomic.h>
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
static atomic_long calls;
void* malloc(size_t n) { atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed); return __libc_malloc(n); }
void* calloc(size_t a, size_t b) { atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed); return __libc_calloc(a, b); }
void* realloc(void* p, size_t n) { if (!p) atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed); return __libc_realloc(p, n); }
__attribute__((destructor)) static void report(void) {
  FILE* f = fopen(getenv("COUNTMALLOC_OUT"), "w");
  if (f) { fprintf(f, "%ld\n", (long)calls); fclose(f); }
}
CEOF
gcc -O2 -shared -fPIC -o "$tmp/countmalloc.so" "$tmp/countmalloc.c"
allocs() {
  COUNTMALLOC_OUT=$tmp/allocs LD_PRELOAD=$tmp/countmalloc.so \
    "$driver" -r "$ref" -i "$bam" -t 1 --algo ReadCounter --mask "$1" "$tmp/a.txt" >/dev/null 2>&1
  echo "$(cat "$tmp/allocs") $reads" | awk '{printf "%.3f", $1 / $2}'
}
echo "allocations per read, engine takes no read:    $(allocs 0xffffffff)"
echo "allocations per read, engine lists every read: $(allocs 0)"
