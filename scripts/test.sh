#!/usr/bin/env bash
# Runs every test suite against a throwaway server: installs what is
# missing, builds, installs, starts the cluster, runs the suites, then
# checks the module's own row layout against the server's
# (scripts/check-rows.sh), and exits non-zero if any of them fails.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh "$@" || exit 1
status=0
scripts/with-cluster.sh scripts/run-suites.sh || status=1
echo "== row layout check (a build that compares every row with heap_form_tuple's)"
scripts/check-rows.sh || status=1
[ $status = 0 ] && echo "all tests passed" || echo "FAILED"
exit $status
