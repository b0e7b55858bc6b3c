#!/usr/bin/env bash
# Builds the program and runs it. The settings come from the environment, else from .env in the
# checkout (copied next to the program). Without a configured project (SUPABASE_URL, or one saved
# by the program's connect page) the local Supabase-compatible stack is started
# (scripts/local-stack.sh) and the program uses it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTREL_BUILD_DIR:-$root/build}
export VANTREL_BUILD_DIR=$build

"$root/scripts/build.sh" --target vantrel

configured() {
  [[ -n "${SUPABASE_URL:-}" ]] && return 0
  # A project connected to in the window (the program's connect page) counts too.
  grep -qs '"supabase_url"' "${XDG_CONFIG_HOME:-$HOME/.config}/vantrel/project.json" && return 0
  [[ -f "$root/.env" ]] &&
    grep -qE "^[[:space:]]*(export[[:space:]]+)?SUPABASE_URL[[:space:]]*=[[:space:]]*[\"']?[^\"'#[:space:]]" "$root/.env"
}

if [[ -f "$root/.env" ]]; then
  cp "$root/.env" "$build/bin/.env"
else
  rm -f "$build/bin/.env"
fi

if ! configured; then
  "$root/scripts/local-stack.sh" start
  stack_env=${VANTREL_STACK_DIR:-$root/.local-stack}/stack.env
  while IFS='=' read -r key value; do
    case "$key" in
      SUPABASE_URL | SUPABASE_ANON_KEY | LOGIN_PAGE_URL) export "$key=$value" ;;
    esac
  done <"$stack_env"
  echo "Using the local stack at $SUPABASE_URL (stop it with scripts/local-stack.sh stop)."
fi

# Without a desktop opener the program cannot show the sign-in page: it prints the page's address
# (which carries this sign-in's state) instead. Signing in there in any browser on this machine
# still reaches the program's callback.
if ! command -v xdg-open >/dev/null && [[ ! -f "$HOME/.vantrel_auth_token.json" ]]; then
  echo "No xdg-open here: if the program finds no browser to open, it prints the sign-in address;"
  echo "open that in a browser on this machine, or paste an access token into the window."
fi

exec "$build/bin/vantrel" "$@"
