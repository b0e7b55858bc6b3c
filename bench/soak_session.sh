#!/usr/bin/env bash
# A long session of the real program against a local stack of its own whose access tokens live
# 2 minutes; the stack is stopped in the middle and started again. Every few seconds xclip copies
# a new text on an Xvfb display; at the end the script compares the clips in PostgreSQL with the
# ones copied and prints the figures.
#
#   bench/soak_session.sh [seconds (600)] [seconds between copies (5)] [seconds stopped (30)]
#
# VANTREL_BUILD_DIR: the build with bin/vantrel (default build/). Needs Xvfb, xclip, curl, psql.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTREL_BUILD_DIR:-$root/build}
duration=${1:-600}
interval=${2:-5}
stopped_for=${3:-30}

work=$(mktemp -d)
export VANTREL_STACK_DIR=$build/soak-stack VANTREL_BUILD_DIR=$build VANTREL_STACK_TOKEN_SECONDS=120
unset VANTREL_STACK_PORT
stack() { "$root/scripts/local-stack.sh" "$@" >/dev/null; }
xvfb_pid='' program_pid='' xclip_pids=()
cleanup() {
    [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null || true
    for pid in "${xclip_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
    stack stop || true
    rm -rf "$work"
}
trap cleanup EXIT

stack start --fresh
# shellcheck disable=SC1091
source <(grep -E '^(SUPABASE_URL|SUPABASE_ANON_KEY|DATABASE_URL)=' "$VANTREL_STACK_DIR/stack.env")
email="soak-$RANDOM$RANDOM@example.com" password="soak-password"
curl -sf -H "apikey: $SUPABASE_ANON_KEY" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\",\"password\":\"$password\"}" "$SUPABASE_URL/auth/v1/signup" >/dev/null
session=$(curl -sf -H "apikey: $SUPABASE_ANON_KEY" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\",\"password\":\"$password\"}" \
    "$SUPABASE_URL/auth/v1/token?grant_type=password")
field() { python3 -c "import json, sys; print(json.load(sys.stdin)$1)" <<<"$session"; }
user_id=$(field '["user"]["id"]')
printf '{"access_token": "%s", "refresh_token": "%s"}' "$(field '["access_token"]')" \
    "$(field '["refresh_token"]')" >"$work/.vantrel_auth_token.json"
chmod 600 "$work/.vantrel_auth_token.json"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 >/dev/null 2>&1 &
xvfb_pid=$!
sleep 1
export DISPLAY=$display WAYLAND_DISPLAY=
HOME=$work QT_QPA_PLATFORM=xcb SUPABASE_URL=$SUPABASE_URL SUPABASE_ANON_KEY=$SUPABASE_ANON_KEY \
    LOGIN_PAGE_URL=http://127.0.0.1:1/login "$build/bin/vantrel" >"$work/program.log" 2>&1 &
program_pid=$!
sleep 3

copies=$((duration / interval)) stop_at=$((duration / interval / 2)) stopped_at=0
: >"$work/copied"
start=$(date +%s)
for ((i = 1; i <= copies; i++)); do
    text="soak clip $i $(date +%T)"
    echo "$text" >>"$work/copied"
    # -quiet: xclip stays in the foreground, owning the clipboard until the next copy.
    printf '%s' "$text" | xclip -selection clipboard -quiet >/dev/null 2>&1 &
    xclip_pids+=($!)
    if ((i == stop_at)); then
        stack stop
        stopped_at=$(date +%s)
        echo "stack stopped at copy $i"
    fi
    if ((stopped_at > 0)) && (($(date +%s) - stopped_at >= stopped_for)); then
        stack start
        stopped_at=0
        echo "stack started again at copy $i"
    fi
    sleep "$interval"
done
# The last copy sends whatever waits in the outbox; give it a moment.
sleep 5
kill -0 "$program_pid" 2>/dev/null || { echo "the program has ended early"; exit 1; }
echo "session of $(($(date +%s) - start)) s, one copy every $interval s, stack stopped for $stopped_for s"

psql -qAt "$DATABASE_URL" -c "select content from public.clipboard_history \
    where user_id = '$user_id' order by created_at, id" >"$work/stored"
renewals=$(grep -c 'POST /auth/v1/token 200' "$VANTREL_STACK_DIR/gateway.log" || true)
echo "copied: $(wc -l <"$work/copied")   stored: $(wc -l <"$work/stored")   distinct stored: $(sort -u "$work/stored" | wc -l)"
echo "token requests answered 200 (sign-in + renewals): $renewals"
echo "upload failures reported by the program: $(grep -c 'Error pushing clipboard entry' "$work/program.log" || true)"
echo "outbox lines left: $(cat "$work/.vantrel_outbox.jsonl" 2>/dev/null | wc -l)"
echo "token file mode: $(stat -c %a "$work/.vantrel_auth_token.json")"
if diff -q "$work/copied" "$work/stored" >/dev/null; then
    echo "every clip stored once, in the order copied"
else
    echo "stored clips differ from the copied ones:"
    diff "$work/copied" "$work/stored" | head -20
    exit 1
fi
