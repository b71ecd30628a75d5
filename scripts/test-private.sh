#!/usr/bin/env bash
# Runs the suites against the tree's own build without installing it for
# the machine: the module is built in a copy of the tree and installed, with
# a copy of the postgres binary, into a private installation
# (scripts/lib/private-install.sh).  Several trees can be tested at once this
# way, each with its own module.
#
#   scripts/test-private.sh [--regress-only]
#   scripts/test-private.sh -- COMMAND [ARG...]   run COMMAND in the cluster instead
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/private-install.sh

scripts/deps.sh || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-private.XXXXXX")
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

private_install "$work" || exit 1
owner=$(stat -c %U .)
if [ "$(id -u)" = 0 ] && [ "$owner" != root ]; then
    runuser -u "$owner" -- make -s quarvel-tree || exit 1
else
    make -s quarvel-tree || exit 1
fi

if [ "${1:-}" = -- ]; then
    shift
    QUARVEL_PG_WRAPPER="$work/postgres" scripts/with-cluster.sh "$@"
else
    QUARVEL_PG_WRAPPER="$work/postgres" scripts/with-cluster.sh scripts/run-suites.sh "$@"
fi
