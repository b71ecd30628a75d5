#!/usr/bin/env bash
# Run by scripts/asan.sh inside the cluster: checks that the server runs
# with libasan and that a backend loads the sanitized module (the copy in
# the private installation), then runs every suite (or the command given).
set -uo pipefail
cd "$(dirname "$0")/../.."

postmaster=$(head -1 "$QUARVEL_CLUSTER_DIR/data/postmaster.pid")
grep -q libasan "/proc/$postmaster/maps" || { echo "the server runs without libasan" >&2; exit 1; }
. scripts/lib/private-install.sh
private_module_loaded '%quarvel-asan.%/quarvel.so' ||
    { echo "the server did not load the sanitized module" >&2; exit 1; }
[ $# -gt 0 ] && exec "$@"
exec scripts/run-suites.sh
