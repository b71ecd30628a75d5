#!/usr/bin/env bash
# parse_diagnostics and quarvel-tree --lint over hostile programs (an error
# in every statement): time, peak memory of the backend (and of the client),
# and how soon a cancel, a statement_timeout and a pg_terminate_backend end
# the call (bench/lib/diagnostics.pl says what each figure is).
#
#   bench/diagnostics.sh                      texts of 10 and 100 MB, a 20 MB file for --lint
#   BENCH_SIZES=10 BENCH_ROUNDS=1 bench/diagnostics.sh
#   BENCH_LIMIT_KB=4000000 bench/diagnostics.sh   the server under ulimit -v (an
#                                             older build that would grow past it)
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/lib/private-build.sh
make -s quarvel-tree
if [ -n "${BENCH_LIMIT_KB:-}" ]; then
    cat >"$bench_work/limited" <<WRAPPER
#!/bin/sh
ulimit -v $BENCH_LIMIT_KB
exec "$bench_work/postgres" "\$@"
WRAPPER
    chmod 755 "$bench_work/limited"
    QUARVEL_PG_WRAPPER="$bench_work/limited"
fi
QUARVEL_TREE="$PWD/quarvel-tree" scripts/with-cluster.sh perl bench/lib/diagnostics.pl
