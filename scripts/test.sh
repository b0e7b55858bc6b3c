#!/usr/bin/env bash
# Builds everything (tests and benchmarks included) and runs every test, then the same under
# AddressSanitizer and UBSan (without the benchmarks, which no test runs). Prints the time of each
# half's build and tests.
# Extra arguments go to ctest, e.g. scripts/test.sh -R history.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTREL_BUILD_DIR:-$root/build}

# run_tests <half> <build seconds> <ctest arguments...>: the half's tests, then its times.
run_tests() {
  local half=$1 build_seconds=$2 start=$SECONDS rc=0
  shift 2
  ctest "$@" || rc=$?
  echo "$half half: build $build_seconds s, tests $((SECONDS - start)) s"
  return $rc
}

start=$SECONDS
"$root/scripts/build.sh"
run_tests Release $((SECONDS - start)) --test-dir "$build" --output-on-failure "$@"

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer in
# <build>-asan: any finding (leaks included) fails its test, but for the leaks of system libraries
# listed in tests/sanitizer/lsan.supp. The programs the tests start inherit these options. Built
# at -O1 with line tables only (-g1): a third less compile time than -O2 -g, and the reports
# still name every frame's file and line.
asan=$build-asan
start=$SECONDS
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DVANTREL_SANITIZE=ON \
  -DVANTREL_BENCH=OFF >/dev/null
cmake --build "$asan" --parallel "$(nproc)" |
  grep -vE '^\[ *[0-9]+%\] (Built target|Automatic MOC)' || true
test "${PIPESTATUS[0]}" -eq 0
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  LSAN_OPTIONS=suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_tests Sanitizer $((SECONDS - start)) --test-dir "$asan" --output-on-failure "$@"
