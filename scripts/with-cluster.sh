#!/usr/bin/env bash
# Runs a command against a throwaway PostgreSQL 15 cluster and stops the
# cluster when the command ends.
#
#   scripts/with-cluster.sh COMMAND [ARG...]
#
# The cluster lives in a temporary directory, listens only on a unix socket
# there, and runs as the invoking user, or as "postgres" when invoked as
# root (the server refuses root).  The server's standard output and standard
# error, where the module writes its echo, progress lines and diagnostics,
# are captured to two files.  The command sees:
#
#   PGHOST PGPORT PGUSER PGDATABASE   libpq's connection settings
#   QUARVEL_SERVER_OUT                the server's standard output
#   QUARVEL_SERVER_ERR                the server's standard error
#   QUARVEL_CLUSTER_DIR               the temporary directory
#
# Settings read from the environment:
#   QUARVEL_PG_OPTS    extra server options, e.g. "-c work_mem=64MB"
#   QUARVEL_PG_ENV     extra environment for the server, e.g. "LD_PRELOAD=..."
#   QUARVEL_PG_WRAPPER a command prefix for the server, given the postgres
#                      binary and its arguments, e.g. "valgrind --leak-check=full"
#   QUARVEL_KEEP_CLUSTER=1   leave the directory behind for inspection
set -euo pipefail

if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
fi

bindir=$(pg_config --bindir)
base=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-pg.XXXXXX")
chmod 755 "$base"
runas=()
if [ "$(id -u)" = 0 ]; then
    if ! id postgres >/dev/null 2>&1; then
        echo "$0: running as root needs the postgres OS user (apt-get install postgresql-15)" >&2
        exit 1
    fi
    chown postgres "$base"
    runas=(runuser -u postgres --)
fi

stop_cluster() {
    if [ -f "$base/data/postmaster.pid" ]; then
        (cd "$base" && "${runas[@]}" "$bindir/pg_ctl" -D "$base/data" -m fast -w stop >/dev/null 2>&1) || true
    fi
    if [ "${QUARVEL_KEEP_CLUSTER:-0}" = 1 ]; then
        echo "cluster left in $base" >&2
    else
        rm -rf "$base"
    fi
}
trap stop_cluster EXIT

cd "$base"
"${runas[@]}" "$bindir/initdb" -D "$base/data" -U postgres -A trust --no-sync \
    --encoding=UTF8 --locale=C >"$base/initdb.log" 2>&1 || {
    cat "$base/initdb.log" >&2
    exit 1
}

out="$base/server.out"
err="$base/server.err"
started=0
for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    # shellcheck disable=SC2086
    "${runas[@]}" env ${QUARVEL_PG_ENV:-} ${QUARVEL_PG_WRAPPER:-} "$bindir/postgres" -D "$base/data" -p "$port" -k "$base" \
        -c listen_addresses= -c fsync=off -c synchronous_commit=off -c full_page_writes=off \
        -c autovacuum=off -c log_min_messages=warning ${QUARVEL_PG_OPTS:-} \
        </dev/null >"$out" 2>"$err" &
    pid=$!
    for _ in $(seq 1 300); do
        if "$bindir/pg_isready" -q -h "$base" -p "$port" -U postgres; then
            started=1
            break
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    [ $started = 1 ] && break
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
done
if [ $started != 1 ]; then
    echo "$0: the server did not start; its standard error:" >&2
    cat "$err" >&2
    exit 1
fi

export PGHOST="$base" PGPORT="$port" PGUSER=postgres PGDATABASE=postgres
export QUARVEL_SERVER_OUT="$out" QUARVEL_SERVER_ERR="$err" QUARVEL_CLUSTER_DIR="$base"
cd - >/dev/null
status=0
"$@" || status=$?
exit $status
