#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, and the browser test's
# npm packages. Idempotent and silent when everything is already there.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake pkg-config clang-format
  clang-14 libclang-rt-14-dev
  qt6-base-dev qt6-svg-dev libqt6svg6 libxkbcommon-dev qt6-websockets-dev libqt6sql6-sqlite
  libcurl4-openssl-dev libssl-dev libpq-dev libcpp-httplib-dev libsodium-dev
  postgresql-15 postgresql-contrib
  xvfb xauth xclip x11-utils xdotool imagemagick trayer
  libxcb-keysyms1-dev x11proto-dev dbus-daemon
  wl-clipboard sway weston libwayland-dev xwayland
  libxcb-xtest0-dev wtype
  qtkeychain-qt6-dev gnome-keyring
  ca-certificates
  chromium
  dpkg-dev librsvg2-bin lintian desktop-file-utils appstream
)
# Node.js and npm for the browser test: the machine's own when it has them (a Node.js from
# elsewhere brings its own npm), else Debian's.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

# The browser test's npm packages (playwright-core, pinned by tests/browser/package-lock.json)
# go into tests/browser/node_modules, again only when the lock file has changed.
install_browser_test_packages() {
  local dir=$root/tests/browser
  cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json" && return 0
  (
    # One install at a time when several builds start together.
    exec 9<"$dir/package.json"
    flock -w 600 9
    cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json" && exit 0
    echo "Installing the browser test's npm packages (tests/browser)"
    cd "$dir"
    npm ci --no-audit --no-fund --loglevel=error >/dev/null
    cp package-lock.json node_modules/.installed-lock.json
  )
}

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  install_browser_test_packages
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "Need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Debian starts a default cluster on install; the project runs its own clusters instead.
if command -v pg_lsclusters >/dev/null && pg_lsclusters -h 2>/dev/null | grep -q '^15 *main .*online'; then
  "${sudo[@]}" pg_ctlcluster 15 main stop || true
fi
install_browser_test_packages
