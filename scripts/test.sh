#!/usr/bin/env bash
# Builds everything (tests and benchmarks included) and runs every test, then the same under
# AddressSanitizer and UBSan.
# Extra arguments go to ctest, e.g. scripts/test.sh -R history.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTREL_BUILD_DIR:-$root/build}

"$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure "$@"

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer in
# <build>-asan: any finding (leaks included) fails its test, but for the leaks of system libraries
# listed in tests/sanitizer/lsan.supp. The programs the tests start inherit these options.
asan=$build-asan
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_SANITIZE=ON >/dev/null
cmake --build "$asan" --parallel "$(nproc)" |
  grep -vE '^\[ *[0-9]+%\] (Built target|Automatic MOC)' || true
test "${PIPESTATUS[0]}" -eq 0
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  LSAN_OPTIONS=suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$asan" --output-on-failure "$@"
