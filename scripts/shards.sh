#!/usr/bin/env bash
# Starts a coordinator and N shard servers as throwaway clusters, lays out
# a sharded corpus of programs over them as doc/scaling.md describes, loads
# a generated corpus through the coordinator, runs a command, and stops
# every cluster when the command ends.
#
#   scripts/shards.sh [--shards N] [--programs K] [--functions F] [--bare]
#                     [COMMAND [ARG...]]
#
#   --shards N      shard servers (default 2)
#   --programs K    generated programs loaded through the coordinator
#                   (default 1000; 0 loads none)
#   --functions F   functions per generated program (default 5)
#   --bare          start the clusters only: no extension, tables or corpus
#   COMMAND         default: psql on the coordinator
#
# Each cluster is one scripts/with-cluster.sh (a temporary directory, a
# unix socket there, a free port, the postgres OS user when run as root);
# they nest, so each is stopped when the command ends, however it ends.
# The command sees PGHOST, PGPORT, PGUSER and PGDATABASE of the coordinator
# and, for the coordinator (COORD) and each shard k (SHARD1, SHARD2, ...):
#
#   QUARVEL_<name>_HOST  QUARVEL_<name>_PORT   its socket directory and port
#   QUARVEL_<name>_DIR                         its temporary directory (the
#                                              data directory is DIR/data)
#   QUARVEL_SHARDS                             the number of shards
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
self="$here/$(basename "$0")"
lib="$here/lib/shards"

psql_on() {     # psql_on HOST PORT [PSQL ARGS...]
    local host=$1 port=$2
    shift 2
    psql -X -q -v ON_ERROR_STOP=1 -h "$host" -p "$port" -U postgres -d postgres "$@"
}

record() {      # record NAME: the cluster with-cluster.sh has just started
    export "QUARVEL_$1_HOST=$PGHOST" "QUARVEL_$1_PORT=$PGPORT" "QUARVEL_$1_DIR=$QUARVEL_CLUSTER_DIR"
}

set_up() {
    local n=$QUARVEL_SHARDS k host port
    for k in $(seq 1 "$n"); do
        host=QUARVEL_SHARD${k}_HOST port=QUARVEL_SHARD${k}_PORT
        psql_on "${!host}" "${!port}" -v shards="$n" -v shard="$k" -f "$lib/shard.sql"
    done
    psql_on "$QUARVEL_COORD_HOST" "$QUARVEL_COORD_PORT" -f "$lib/coordinator.sql"
    for k in $(seq 1 "$n"); do
        host=QUARVEL_SHARD${k}_HOST port=QUARVEL_SHARD${k}_PORT
        psql_on "$QUARVEL_COORD_HOST" "$QUARVEL_COORD_PORT" -v shards="$n" -v shard="$k" \
            -v host="${!host}" -v port="${!port}" -f "$lib/coordinator-shard.sql"
    done
    if [ "$QUARVEL_SHARDS_PROGRAMS" -gt 0 ]; then
        psql_on "$QUARVEL_COORD_HOST" "$QUARVEL_COORD_PORT" -v programs="$QUARVEL_SHARDS_PROGRAMS" \
            -v functions="$QUARVEL_SHARDS_FUNCTIONS" -v filter=true -f "$lib/corpus.sql"
        for k in $(seq 1 "$n"); do
            host=QUARVEL_SHARD${k}_HOST port=QUARVEL_SHARD${k}_PORT
            psql_on "${!host}" "${!port}" -c 'VACUUM ANALYZE programs'
        done
    fi
}

if [ "${1:-}" = --stage ]; then
    # inside the with-cluster.sh of the coordinator or of a shard
    started=$QUARVEL_SHARDS_STARTED
    if [ "$2" = coord ]; then
        record COORD
    else
        started=$((started + 1))
        record "SHARD$started"
    fi
    shift 2
    export QUARVEL_SHARDS_STARTED=$started
    if [ "$started" -lt "$QUARVEL_SHARDS" ]; then
        exec "$here/with-cluster.sh" "$self" --stage shard "$@"
    fi
    export PGHOST=$QUARVEL_COORD_HOST PGPORT=$QUARVEL_COORD_PORT PGUSER=postgres PGDATABASE=postgres
    unset QUARVEL_CLUSTER_DIR QUARVEL_SERVER_OUT QUARVEL_SERVER_ERR QUARVEL_SHARDS_STARTED
    [ "$QUARVEL_SHARDS_BARE" = 1 ] || set_up
    if [ $# -eq 0 ]; then
        echo "coordinator: PGHOST=$PGHOST PGPORT=$PGPORT; $QUARVEL_SHARDS shards" >&2
        set -- psql -X
    fi
    status=0
    "$@" || status=$?
    exit $status
fi

shards=2 programs=1000 functions=5 bare=0
while [ $# -gt 0 ]; do
    case $1 in
        --shards) shards=$2; shift 2 ;;
        --programs) programs=$2; shift 2 ;;
        --functions) functions=$2; shift 2 ;;
        --bare) bare=1; shift ;;
        --) shift; break ;;
        -*) echo "usage: $0 [--shards N] [--programs K] [--functions F] [--bare] [COMMAND [ARG...]]" >&2
            exit 2 ;;
        *) break ;;
    esac
done
case $shards$programs$functions in
    *[!0-9]*) echo "$0: --shards, --programs and --functions take numbers" >&2; exit 2 ;;
esac
if [ "$shards" -lt 1 ]; then
    echo "$0: at least one shard" >&2
    exit 2
fi
export QUARVEL_SHARDS=$shards QUARVEL_SHARDS_STARTED=0 QUARVEL_SHARDS_BARE=$bare \
    QUARVEL_SHARDS_PROGRAMS=$programs QUARVEL_SHARDS_FUNCTIONS=$functions
exec "$here/with-cluster.sh" "$self" --stage coord "$@"
