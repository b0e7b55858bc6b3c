#!/usr/bin/env bash
# Installs what is missing, then configures (once) and builds incrementally.
# VANTREL_BUILD_DIR picks another build directory (default: build/ in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTREL_BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)" "$@" | grep -vE '^\[ *[0-9]+%\] (Built target|Automatic MOC)' || true
test "${PIPESTATUS[0]}" -eq 0
