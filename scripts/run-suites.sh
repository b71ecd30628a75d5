#!/usr/bin/env bash
# The test suites, run against the cluster that scripts/with-cluster.sh
# started (its PGHOST/PGPORT and captured server output files).
#
#   scripts/run-suites.sh                 pg_regress and the Perl tests
#   scripts/run-suites.sh --regress-only  pg_regress alone
set -uo pipefail
cd "$(dirname "$0")/.."

owner=$(stat -c %U .)
asowner=()
if [ "$(id -u)" = 0 ] && [ "$owner" != root ]; then
    asowner=(runuser -u "$owner" --)
fi

failed=()

echo "== regression tests (pg_regress)"
# results of this run go to a directory of its own, so that runs may overlap
outdir=$("${asowner[@]}" mktemp -d "${TMPDIR:-/tmp}/quarvel-regress.XXXXXX")
if ! "${asowner[@]}" env PGHOST="$PGHOST" PGPORT="$PGPORT" PGUSER="$PGUSER" \
        make -s installcheck REGRESS_OUTDIR="$outdir"; then
    failed+=(regress)
    [ -f "$outdir/regression.diffs" ] && cat "$outdir/regression.diffs"
fi
rm -rf "$outdir"

if [ "${1:-}" != --regress-only ]; then
    echo "== server stream and session tests (prove)"
    if ! prove -v --ext .pl test/t/; then
        failed+=(prove)
    fi
fi

if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED suites: ${failed[*]}"
    exit 1
fi
echo "all suites passed"
