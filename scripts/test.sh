#!/usr/bin/env bash
# Builds and runs every test: the release build (unit and end-to-end tests),
# then the unit tests once more under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Every program the end-to-end tests know of comes from a package that
# install-deps.sh installs (a hand-installed tool hides the gap here and
# fails on a fresh machine).
for pkg in $(sed -n '/^E2E_TOOLS=(/,/^)/p' tests/e2e/lib.bash | grep -oE '"[A-Za-z0-9_]+ [a-z0-9.+-]+"' | tr -d '"' | awk '{print $2}' | sort -u); do
  grep -qw -- "$pkg" scripts/install-deps.sh ||
    { echo "the tests call a program of $pkg, which scripts/install-deps.sh does not install" >&2; exit 1; }
done
# The same for every program the test, example and benchmark scripts call.
bash scripts/check-test-tools.sh
# A release tree made from scratch here (as in a fresh clone) keeps line
# tables only: the same machine code for a third less compile time. A tree
# that exists already keeps its own setting.
[ -f build/CMakeCache.txt ] ||
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRIVER_DEBUG_INFO=lines >/dev/null
bash scripts/build.sh
# Twice as many release tests as cores at a time: an end-to-end test spends
# much of its time waiting (on the pipes between the driver, samtools and
# python, on its files, on a JVM starting), which two tests at a time on
# two cores left idle. The sanitizer tests below keep the processors busy
# by themselves and run one per core.
ctest --test-dir build --output-on-failure -j "$((2 * jobs))" --timeout 900
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRIVER_SANITIZE=ON >/dev/null
cmake --build build-asan --target unit_tests
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit --timeout 900
