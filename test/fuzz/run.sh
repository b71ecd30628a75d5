#!/usr/bin/env bash
# Builds the fuzz and stress driver and runs it against the server that
# PGHOST/PGPORT name (start one with scripts/with-cluster.sh).  It runs the
# cycle (genLexerStream, parse, "extract") in random sequences, and checks
# parse_tree, parse_check and parse_tree_json against the cycle's rows of
# the same texts and mixed into its calls:
#
#   scripts/with-cluster.sh test/fuzz/run.sh --seed 42 --minutes 30
#   scripts/with-cluster.sh test/fuzz/run.sh --seed 7 --count 200 --workers 4
#
# Options: --seed N (default 1), --seconds S or --minutes M (default 30 s),
# --count N (scenarios per worker), --workers W (default 4), --big-mb M
# (largest text of the cancel scenarios, default 4), --trim-server-out MB
# (empty the captured server stdout above this size, default 256; 0 when
# other checks read that file from offsets afterwards), --quiet.
# Exit status 0
# when no check failed, no backend was lost and the postmaster never
# restarted; on a failure the driver prints the statements that led to it.
#
# With --patterns first, the pattern language's driver (pattern-fuzz.cpp)
# instead: random and mutated patterns over random programs, through
# parse_match and parse_matches:
#
#   scripts/with-cluster.sh test/fuzz/run.sh --patterns --seed 42 --seconds 1800
#
# Its options: --seed N (default 1), --seconds S (default 20), --timeout-ms T
# (each call's statement_timeout, default 3000), --quiet, --print (each
# case's pattern and outcome on standard error); on a failure it prints the
# case as a psql script.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

owner=$(stat -c %U "$here")
asowner=()
if [ "$(id -u)" = 0 ] && [ "$owner" != root ]; then
    asowner=(runuser -u "$owner" --)
fi
driver=qvfuzz
if [ "${1:-}" = --patterns ]; then
    driver=qvpatfuzz
    shift
fi
"${asowner[@]}" make -s -C "$here" "$driver" >&2
exec "$here/$driver" "$@"
