#!/usr/bin/env bash
# Builds the Debian package vantrel-cloud_<version>_<arch>.deb from a Release build.
# Usage: scripts/package.sh [output directory]   (default: <build>/package)
# VANTREL_BUILD_DIR picks another build directory (default: build/ in the checkout).
set -euo pipefail
# Nothing the package holds may be writable by others, whatever the caller's umask.
umask 022
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTREL_BUILD_DIR:-$root/build}
out=$(realpath -m "${1:-$build/package}")

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
# A sanitizer build is for tests only: its program needs the sanitizer's run-time library.
if grep -q '^VANTREL_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "$build is a sanitizer build; package from a plain Release build" >&2
  exit 1
fi
# Only what the package holds; installing builds nothing by itself.
cmake --build "$build" --parallel "$(nproc)" --target vantrel vantrel_desktop_files |
  grep -vE '^\[ *[0-9]+%\] (Built target|Automatic MOC)' || true
test "${PIPESTATUS[0]}" -eq 0

mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# CPack keeps its staging tree in the directory it is given: a temporary one, then the .deb moves.
(cd "$build" && cpack -G DEB -B "$work" --config CPackConfig.cmake >/dev/null)
for deb in "$work"/*.deb; do
  mv -f "$deb" "$out/"
  echo "$out/$(basename "$deb")"
done
