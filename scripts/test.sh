#!/usr/bin/env bash
# Builds everything (tests and benchmarks included) and runs every test.
# Extra arguments go to ctest, e.g. scripts/test.sh -R history.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTREL_BUILD_DIR:-$root/build}

"$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure "$@"
