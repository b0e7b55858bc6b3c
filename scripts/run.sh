#!/usr/bin/env bash
# Builds the program and runs it. The settings come from the environment or from .env in the
# checkout (copied next to the program).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTREL_BUILD_DIR:-$root/build}

"$root/scripts/build.sh" --target vantrel
if [[ -f "$root/.env" ]]; then
  cp "$root/.env" "$build/bin/.env"
fi
exec "$build/bin/vantrel" "$@"
