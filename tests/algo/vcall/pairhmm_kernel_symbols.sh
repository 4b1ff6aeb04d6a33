#!/usr/bin/env bash
# The pair-HMM's SSE4.1 and AVX units must define nothing but their kernel
# entry points: a weak (inline, template) definition compiled there could be
# the one the linker keeps for the whole program, and then baseline code
# would run SSE4.1 or AVX instructions on a processor without them.
# Usage: pairhmm_kernel_symbols.sh OBJECT...   (the objects of algo_vcall)
set -euo pipefail
found=0
for obj in "$@"; do
  case "$obj" in *pairhmm_sse.cpp.o|*pairhmm_avx.cpp.o) ;; *) continue ;; esac
  found=$((found + 1))
  # DW.ref.__gxx_personality_v0 is a weak pointer to the exception personality
  # routine (data, never code), which sanitizer builds emit in these units.
  bad=$(nm -C --defined-only "$obj" | awk '$2 != "t" && $2 != "r" && $2 != "b" && $2 != "d" && $2 != "n" &&
    !($2 == "T" && $3 ~ /^(forward|backward)(SSE|AVX)\(/) && !($2 == "V" && $3 == "DW.ref.__gxx_personality_v0")')
  [ -z "$bad" ] || { echo "FAIL: $obj defines:"; echo "$bad"; exit 1; }
done
[ "$found" -eq 2 ] || { echo "FAIL: expected the two kernel objects, found $found"; exit 1; }
echo ok
