#!/usr/bin/env bash
# Sends a source file through one cycle with quarvel-tree on the server that
# the libpq environment names (PGHOST, PGPORT, ...; the extension is created
# if needed) and prints its tree; with QUARVEL_SERVER_OUT/ERR set
# (scripts/with-cluster.sh sets them), also what the run wrote to the
# server's standard output and error.  Exits with quarvel-tree's status.
#
#   scripts/send.sh FILE [QUARVEL-TREE-OPTION...]   e.g. --format=rows
set -euo pipefail
file=${1:?usage: send.sh FILE [QUARVEL-TREE-OPTION...]}
shift
client="$(dirname "$0")/../quarvel-tree"
[ -x "$client" ] || { echo "$0: $client is not built (run make)" >&2; exit 2; }

psql -X -q -v ON_ERROR_STOP=1 -c "CREATE EXTENSION IF NOT EXISTS quarvel"
out=${QUARVEL_SERVER_OUT:-}
err=${QUARVEL_SERVER_ERR:-}
[ -n "$out" ] && before_out=$(stat -c %s "$out")
[ -n "$err" ] && before_err=$(stat -c %s "$err")

status=0
"$client" "$@" -- "$file" || status=$?

if [ -n "$out" ]; then
    echo "-- server standard output:"
    tail -c +$((before_out + 1)) "$out"
    echo
fi
if [ -n "$err" ]; then
    echo "-- server standard error:"
    tail -c +$((before_err + 1)) "$err"
fi
exit $status
