#!/usr/bin/env bash
# The local Supabase-compatible stack, a development and test tool: a PostgreSQL 15 cluster of its
# own (Unix socket only, no TCP) with Supabase's auth schema and the migrations of
# supabase/migrations, behind the gateway (build/bin/vantrel_gateway) on 127.0.0.1.
#
#   scripts/local-stack.sh start [--fresh]   start (a running stack is left running); --fresh wipes
#                                            the state directory first
#   scripts/local-stack.sh stop              stop everything; the data stays for the next start
#   scripts/local-stack.sh status            exit status 0 when running, 3 when stopped
#
# VANTREL_STACK_DIR: state directory (default <checkout>/.local-stack). It holds stack.env (the
#   settings for .env and the tests), jwt_secret (0600), the cluster under pg/ and gateway.log.
# VANTREL_STACK_PORT: the gateway's port (default: the one used last time if free, else any free).
# VANTREL_STACK_MAX_ROWS: rows per REST answer at most, as a hosted project's "Max rows" setting
#   (default 1000); read when the gateway starts.
# VANTREL_STACK_TOKEN_SECONDS: lifetime of an access token in seconds (default 3600, as
#   Supabase's); read when the gateway starts.
# VANTREL_STACK_AUTH_RATE_LIMIT_ADDRESS, VANTREL_STACK_AUTH_RATE_LIMIT_EMAIL: failed sign-ins and
#   sign-ups per 5 minutes from one client address (default 30) and for one e-mail address
#   (default 10); more are answered 429. Read when the gateway starts.
# VANTREL_STACK_SIGNUP_RATE_LIMIT: sign-ups per 5 minutes from one client address, accepted or
#   refused (default 30, as Supabase Auth's); more are answered 429. Read when the gateway starts.
# VANTREL_BUILD_DIR: where the gateway is built (default <checkout>/build).
#
# Run as root, PostgreSQL and the gateway run as the postgres user. When that user cannot enter
# the state directory, the cluster lives in a directory made by mktemp under /var/tmp, and pg is a
# link to it; the gateway gets copies of the files it needs in <cluster directory>/gateway.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
state=$(realpath -m -- "${VANTREL_STACK_DIR:-$root/.local-stack}")
build=${VANTREL_BUILD_DIR:-$root/build}
pgbin=/usr/lib/postgresql/15/bin
pgport=5432 # only names the socket file: the cluster listens on no TCP port

die() {
    echo "local-stack: $*" >&2
    exit 1
}

# PostgreSQL refuses to run as root: then the cluster belongs to the postgres user.
if [[ $(id -u) -eq 0 ]]; then
    pguser=postgres
    as_pg() { (cd / && runuser -u postgres -- "$@"); }
else
    pguser=$(id -un)
    as_pg() { "$@"; }
fi

pgroot() { readlink -f "$state/pg"; }

# Where the gateway finds its files and writes its ready file: the state directory, or when root
# (the gateway then runs as $pguser) a directory of that user beside the cluster.
gateway_dir() {
    if [[ $pguser != "$(id -un)" ]]; then
        echo "$(pgroot)/gateway"
    else
        echo "$state"
    fi
}

# Removes a directory that this script made outside the state directory (the cluster's under
# /var/tmp, a socket directory under /tmp), but only while it is still one: another user may
# have put something else, a link say, under that name since. `rm -rf` runs only on a real
# directory of $pguser whose path has the expected form.
remove_own_dir() { # path pattern
    local path=$1 pattern=$2
    [[ -e "$path" || -L "$path" ]] || return 0
    # shellcheck disable=SC2053 # the pattern is a glob on purpose
    if [[ -L "$path" || ! -d "$path" || $path != $pattern ||
        "$(stat -c %U -- "$path")" != "$pguser" ]]; then
        echo "local-stack: left $path alone: not a directory of $pguser made by this script" >&2
        return 0
    fi
    rm -rf -- "$path"
}

gateway_pid() {
    local pid args
    [[ -f "$state/gateway.pid" ]] || return 1
    pid=$(<"$state/gateway.pid")
    [[ "$pid" =~ ^[0-9]+$ ]] || return 1
    # Only our own gateway: a recycled pid must not be taken for it. (The command line, not
    # /proc/pid/exe, which changes when the gateway is rebuilt while it runs.)
    args=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline") || return 1
    [[ "$(head -n 1 <<<"$args")" == */vantrel_gateway ]] || return 1
    # (The state directory's secret: a gateway that an earlier version of this script started.)
    grep -qxF -e "$(gateway_dir)/jwt_secret" -e "$state/jwt_secret" <<<"$args" || return 1
    echo "$pid"
}

# True while the process runs; one that ended but was not reaped yet counts as gone.
running() {
    [[ -r "/proc/$1/stat" ]] && [[ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null)" != Z* ]]
}

pg_running() {
    [[ -e "$state/pg" ]] && as_pg "$pgbin/pg_ctl" status -D "$(pgroot)/data" >/dev/null 2>&1
}

# The socket directory: the cluster's own directory, unless its path is too long for a socket
# address (108 bytes); then a private temporary directory for this run.
socket_dir() {
    local dir
    dir=$(pgroot)
    if [[ -f "$dir/socket_dir" ]]; then
        cat "$dir/socket_dir"
    else
        echo "$dir"
    fi
}

urlencode() {
    local s=$1 out= c i
    for ((i = 0; i < ${#s}; i++)); do
        c=${s:i:1}
        case "$c" in
        [A-Za-z0-9._~-]) out+=$c ;;
        *) out+=$(printf '%%%02X' "'$c") ;;
        esac
    done
    echo "$out"
}

port_free() {
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

http_ok() { # port path apikey: true when the gateway answers 200
    local line
    exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
    printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1:%s\r\napikey: %s\r\n\r\n' "$2" "$1" "$3" >&3
    IFS= read -r -t 5 line <&3 || line=
    exec 3<&-
    [[ "$line" == "HTTP/1."?" 200 "* ]]
}

init_cluster() {
    local dir=$state/pg
    # The postgres user must reach the cluster: when it cannot enter the state directory (a
    # checkout under /root, say), the cluster lives in /var/tmp and pg is a link to it. The name
    # is mktemp's, not one another user could guess and take first.
    if [[ $pguser != "$(id -un)" ]] && ! as_pg test -x "$state"; then
        [[ -L "$state/pg" ]] && remove_own_dir "$(readlink "$state/pg")" '/var/tmp/vantrel-stack.*'
        dir=$(mktemp -d /var/tmp/vantrel-stack.XXXXXXXXXX)
        chown "$pguser:" "$dir"
        ln -sfn "$dir" "$state/pg"
    fi
    install -d -m 0700 -o "$pguser" "$dir"
    as_pg "$pgbin/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 \
        --no-sync --no-instructions >"$dir/initdb.log" 2>&1 || {
        cat "$dir/initdb.log" >&2
        die "initdb failed"
    }
    # Unix socket only, in a directory only the cluster's owner (and root) can enter.
    as_pg sh -c "echo 'local all all trust' >'$dir/data/pg_hba.conf'"
    as_pg sh -c "cat >>'$dir/data/postgresql.conf'" <<EOF
listen_addresses = ''
port = $pgport
synchronous_commit = off
include_if_exists = 'vantrel_socket.conf'
EOF
}

start_pg() {
    local dir sock
    dir=$(pgroot)
    sock=$dir
    rm -f "$dir/socket_dir"
    if ((${#sock} + 20 > 107)); then
        sock=$(mktemp -d /tmp/vantrel-pg.XXXXXX)
        chown "$pguser" "$sock"
        chmod 0700 "$sock"
        echo "$sock" >"$dir/socket_dir"
    fi
    as_pg sh -c "cat >'$dir/data/vantrel_socket.conf'" <<EOF
unix_socket_directories = '${sock//\'/\'\'}'
EOF
    as_pg "$pgbin/pg_ctl" start -w -t 30 -D "$dir/data" -l "$dir/postgres.log" >/dev/null 9>&- || {
        tail -n 20 "$dir/postgres.log" >&2
        die "PostgreSQL did not start"
    }
}

psql_super() {
    "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h "$(socket_dir)" -p "$pgport" -U postgres -d postgres "$@"
}

# The bootstrap once, then every migration not applied yet, each in one transaction.
migrate() {
    local applied f name version
    if ! psql_super -tAc "select 1 from pg_namespace where nspname = 'auth'" | grep -q 1; then
        psql_super -1 -f "$root/local-stack/bootstrap.sql" >/dev/null
    fi
    # The Realtime server's change source: triggers on the tables of the publication
    # supabase_realtime, kept in step by an event trigger as migrations change it.
    psql_super -1 -f "$root/local-stack/realtime.sql" >/dev/null
    applied=$(psql_super -tAc "select version from supabase_migrations.schema_migrations")
    for f in "$root"/supabase/migrations/*.sql; do
        [[ -e "$f" ]] || continue
        name=$(basename "$f" .sql)
        version=${name%%_*}
        grep -qxF "$version" <<<"$applied" && continue
        # psql substitutes :'version' only in scripts, hence the second "file".
        psql_super -1 -v version="$version" -v name="${name#*_}" -f "$f" -f - >/dev/null <<'EOF'
insert into supabase_migrations.schema_migrations (version, name) values (:'version', :'name');
EOF
        echo "local-stack: applied migration $name"
    done
}

write_env() {
    local port=$1
    (umask 077 && : >"$state/stack.env.tmp")
    cat >"$state/stack.env.tmp" <<EOF
# Written by scripts/local-stack.sh; copy the first three lines into .env to use the local stack.
SUPABASE_URL=http://127.0.0.1:$port
SUPABASE_ANON_KEY=$(<"$state/anon_key")
LOGIN_PAGE_URL=http://127.0.0.1:$port/login
DATABASE_URL=postgresql://postgres@$(urlencode "$(socket_dir)"):$pgport/postgres
JWT_SECRET_FILE=$state/jwt_secret
EOF
    mv "$state/stack.env.tmp" "$state/stack.env"
}

# Starts the gateway on port $1 (0: any free port); true once it has bound its port.
launch_gateway() {
    local i pid gw bin=$build/bin/vantrel_gateway run_as=()
    gw=$(gateway_dir)
    rm -f "$gw/gateway.ready"
    if [[ $gw != "$state" ]]; then
        # Not as root: as $pguser, from copies that only that user (and root) can read, since it
        # may not be able to enter the state directory or the build directory.
        install -d -m 0700 -o "$pguser" -g "$pguser" "$gw"
        install -m 0700 -o "$pguser" -g "$pguser" "$bin" "$gw/vantrel_gateway"
        install -m 0600 -o "$pguser" -g "$pguser" "$state/jwt_secret" "$state/anon_key" "$gw/"
        bin=$gw/vantrel_gateway
        run_as=(setpriv --reuid="$pguser" --regid="$pguser" --init-groups --no-new-privs --)
    fi
    # The log names every request's path: for the stack's user only.
    (umask 077 && : >>"$state/gateway.log") && chmod 0600 "$state/gateway.log"
    setsid "${run_as[@]}" "$bin" serve --port "$1" --ready-file "$gw/gateway.ready" \
        --jwt-secret-file "$gw/jwt_secret" --anon-key-file "$gw/anon_key" \
        --auth-rate-limit-address "${VANTREL_STACK_AUTH_RATE_LIMIT_ADDRESS:-30}" \
        --auth-rate-limit-email "${VANTREL_STACK_AUTH_RATE_LIMIT_EMAIL:-10}" \
        --signup-rate-limit "${VANTREL_STACK_SIGNUP_RATE_LIMIT:-30}" \
        --db-host "$(socket_dir)" --db-port "$pgport" --max-rows "${VANTREL_STACK_MAX_ROWS:-1000}" \
        --token-seconds "${VANTREL_STACK_TOKEN_SECONDS:-3600}" \
        </dev/null >>"$state/gateway.log" 2>&1 9>&- &
    pid=$!
    echo "$pid" >"$state/gateway.pid"
    for ((i = 0; i < 100; i++)); do
        [[ -s "$gw/gateway.ready" ]] && return 0
        running "$pid" || return 1
        sleep 0.1
    done
    kill -TERM "$pid" 2>/dev/null || true
    return 1
}

start_gateway() {
    local port= want=0
    if [[ -n "${VANTREL_STACK_PORT:-}" ]]; then
        [[ "$VANTREL_STACK_PORT" =~ ^[0-9]{1,5}$ ]] && ((VANTREL_STACK_PORT >= 1 && VANTREL_STACK_PORT <= 65535)) ||
            die "VANTREL_STACK_PORT must be a port number (1-65535)"
        want=$VANTREL_STACK_PORT
    elif [[ -f "$state/gateway.port" ]] && port_free "$(<"$state/gateway.port")"; then
        want=$(<"$state/gateway.port")
    fi
    # The port of the last run is only a wish: when it was taken meanwhile, any free port does.
    if ! launch_gateway "$want" && ! { [[ -z "${VANTREL_STACK_PORT:-}" && $want != 0 ]] && launch_gateway 0; }; then
        tail -n 5 "$state/gateway.log" >&2
        die "the gateway did not start"
    fi
    port=$(<"$(gateway_dir)/gateway.ready")
    [[ "$port" =~ ^[0-9]+$ ]] || die "the gateway did not report its port"
    http_ok "$port" /auth/v1/health "$(<"$state/anon_key")" || die "the gateway does not answer"
    echo "$port" >"$state/gateway.port"
    write_env "$port"
}

stop_all() {
    local pid i
    if pid=$(gateway_pid); then
        kill -TERM "$pid" 2>/dev/null || true
        for ((i = 0; i < 50; i++)); do
            running "$pid" || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$state/gateway.pid" "$(gateway_dir)/gateway.ready"
    if pg_running; then
        as_pg "$pgbin/pg_ctl" stop -w -t 30 -m fast -D "$(pgroot)/data" >/dev/null
    fi
    if [[ -e "$state/pg" && -f "$(pgroot)/socket_dir" ]]; then
        remove_own_dir "$(<"$(pgroot)/socket_dir")" '/tmp/vantrel-pg.*'
        rm -f "$(pgroot)/socket_dir"
    fi
}

cmd_start() {
    if [[ "${1:-}" == --fresh ]]; then
        stop_all
        [[ -L "$state/pg" ]] && remove_own_dir "$(readlink "$state/pg")" '/var/tmp/vantrel-stack.*'
        find "$state" -mindepth 1 -maxdepth 1 ! -name command.lock -exec rm -rf {} +
    fi
    # A start that fails half-way leaves nothing running.
    trap 'rc=$?; if ((rc != 0)); then stop_all >/dev/null 2>&1 || true; fi; exit $rc' EXIT
    "$root/scripts/install-deps.sh"
    mkdir -p "$state"
    chmod 0755 "$state"
    if [[ ! -f "$build/CMakeCache.txt" ]]; then
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    cmake --build "$build" --target vantrel_gateway --parallel "$(nproc)" >"$state/build.log" 2>&1 || {
        tail -n 30 "$state/build.log" >&2
        die "building the gateway failed"
    }

    # The secret that signs every token, made once and kept, so that users and their tokens
    # survive a restart.
    if [[ ! -s "$state/jwt_secret" ]]; then
        (umask 077 && head -c 48 /dev/urandom | base64 -w0 | tr '+/' '-_' >"$state/jwt_secret")
        rm -f "$state/anon_key"
    fi
    chmod 0600 "$state/jwt_secret"
    if [[ ! -s "$state/anon_key" ]]; then
        "$build/bin/vantrel_gateway" mint-anon-key --jwt-secret-file "$state/jwt_secret" \
            >"$state/anon_key"
    fi

    [[ -e "$state/pg/data/PG_VERSION" ]] || init_cluster
    pg_running || start_pg
    migrate
    if gateway_pid >/dev/null; then
        write_env "$(<"$state/gateway.port")"
    else
        start_gateway
    fi
    echo "local-stack: running at $(grep '^SUPABASE_URL=' "$state/stack.env" | cut -d= -f2-)" \
        "(settings in $state/stack.env)"
}

cmd_status() {
    local pg=stopped gw=stopped
    pg_running && pg="running (socket in $(socket_dir))"
    gateway_pid >/dev/null && gw="running at http://127.0.0.1:$(<"$state/gateway.port")"
    echo "PostgreSQL: $pg"
    echo "gateway:    $gw"
    [[ $pg != stopped && $gw != stopped ]] || exit 3
}

# One command at a time per state directory. The servers are started with the lock's descriptor
# closed, so that they do not hold the lock after this script ends.
lock() {
    mkdir -p "$state"
    exec 9>"$state/command.lock"
    flock -w 120 9 || die "another local-stack command is still running on $state"
}

case "${1:-}" in
start) lock && cmd_start "${2:-}" ;;
stop)
    [[ -d "$state" ]] && lock && stop_all
    echo "local-stack: stopped"
    ;;
status) cmd_status ;;
*)
    echo "usage: $0 start [--fresh] | stop | status" >&2
    exit 2
    ;;
esac
