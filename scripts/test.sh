#!/usr/bin/env bash
# Runs every test suite against a throwaway server: installs what is
# missing, builds, installs, starts the cluster, runs the suites, and exits
# non-zero if any of them fails.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh "$@" || exit 1
exec scripts/with-cluster.sh scripts/run-suites.sh
