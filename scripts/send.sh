#!/usr/bin/env bash
# Sends a source file through one cycle on the server that PGHOST/PGPORT
# name (creating the extension if needed) and prints parse's answer and the
# rows; with QUARVEL_SERVER_OUT/ERR set (scripts/with-cluster.sh sets them),
# also what the run wrote to the server's standard output and error.
set -euo pipefail
file=${1:?usage: send.sh FILE}

psql -X -q -v ON_ERROR_STOP=1 -c "CREATE EXTENSION IF NOT EXISTS quarvel"
out=${QUARVEL_SERVER_OUT:-}
err=${QUARVEL_SERVER_ERR:-}
[ -n "$out" ] && before_out=$(stat -c %s "$out")
[ -n "$err" ] && before_err=$(stat -c %s "$err")

psql -X -q -v ON_ERROR_STOP=1 -v src="$(cat "$file")" <<'SQL'
\pset footer off
SELECT genLexerStream(:'src', ''::text) IS NOT NULL AS appended \gset
SELECT parse() AS "parse";
SELECT * FROM "extract"();
SQL

if [ -n "$out" ]; then
    echo "-- server standard output:"
    tail -c +$((before_out + 1)) "$out"
    echo
fi
if [ -n "$err" ]; then
    echo "-- server standard error:"
    tail -c +$((before_err + 1)) "$err"
fi
