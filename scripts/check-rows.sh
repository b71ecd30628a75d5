#!/usr/bin/env bash
# Checks the rows the module lays out itself ("extract"() and parse_tree of
# the extension's own row types) byte for byte against the rows the server's
# heap_form_tuple forms from the same values, over the regression suite and
# the benchmark's kinds of program.
#
#   scripts/check-rows.sh
#
# The module is built with `make CHECK_ROWS=1` (every row is formed both ways
# and compared; a difference is an ERROR naming both lengths) and installed
# into a private installation (scripts/lib/private-install.sh), so the module
# installed for everyone else on the machine is left alone.  Run by
# scripts/test.sh after the suites.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/private-install.sh

scripts/deps.sh || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-rows.XXXXXX")
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

private_install "$work" CHECK_ROWS=1 || exit 1

# the benchmark's kinds of program, about 1 MB each
mkdir "$work/in"
for kind in dense indented deep; do
    perl bench/gen.pl "$kind" 1000000 >"$work/in/$kind.qv" || exit 1
done
chmod -R a+rX "$work/in"

QUARVEL_PG_WRAPPER="$work/postgres" QUARVEL_ROWS_INPUT="$work/in" \
    scripts/with-cluster.sh test/check-rows/run.sh
