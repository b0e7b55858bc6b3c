#!/usr/bin/env bash
# Installs what is missing, then configures and builds incrementally.
# VANTREL_BUILD_DIR picks another build directory (default: build/ in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTREL_BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"
# Configuring again is cheap and picks up targets added since the last build.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel "$(nproc)" "$@" | grep -vE '^\[ *[0-9]+%\] (Built target|Automatic MOC)' || true
test "${PIPESTATUS[0]}" -eq 0
