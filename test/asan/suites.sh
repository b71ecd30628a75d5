#!/usr/bin/env bash
# Run by scripts/asan.sh inside the cluster: checks that the server runs
# with libasan and that a backend loads the sanitized module (the copy in
# the private installation), then runs every suite.
set -uo pipefail
cd "$(dirname "$0")/../.."

postmaster=$(head -1 "$QUARVEL_CLUSTER_DIR/data/postmaster.pid")
grep -q libasan "/proc/$postmaster/maps" || { echo "the server runs without libasan" >&2; exit 1; }
loaded=$(psql -X -q -At <<'SQL'
CREATE EXTENSION IF NOT EXISTS quarvel;
SELECT parse() IS NOT NULL AS loaded \gset
SELECT count(*) FROM regexp_split_to_table(pg_read_file('/proc/self/maps'), E'\n') m
WHERE m LIKE '%quarvel-asan.%/quarvel.so';
DROP EXTENSION quarvel;
SQL
)
[ "${loaded:-0}" -gt 0 ] || { echo "the server did not load the sanitized module" >&2; exit 1; }
exec scripts/run-suites.sh
