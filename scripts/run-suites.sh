#!/usr/bin/env bash
# The test suites, run against the cluster that scripts/with-cluster.sh
# started (its PGHOST/PGPORT and captured server output files).
set -uo pipefail
cd "$(dirname "$0")/.."

owner=$(stat -c %U .)
asowner=()
if [ "$(id -u)" = 0 ] && [ "$owner" != root ]; then
    asowner=(runuser -u "$owner" --)
fi

failed=()

echo "== regression tests (pg_regress)"
if ! "${asowner[@]}" env PGHOST="$PGHOST" PGPORT="$PGPORT" PGUSER="$PGUSER" \
        make -s installcheck; then
    failed+=(regress)
    [ -f regression.diffs ] && cat regression.diffs
fi

echo "== server stream and session tests (prove)"
if ! prove -v --ext .pl test/t/; then
    failed+=(prove)
fi

if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED suites: ${failed[*]}"
    exit 1
fi
echo "all suites passed"
