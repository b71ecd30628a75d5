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
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

owner=$(stat -c %U "$here")
asowner=()
if [ "$(id -u)" = 0 ] && [ "$owner" != root ]; then
    asowner=(runuser -u "$owner" --)
fi
"${asowner[@]}" make -s -C "$here" qvfuzz >&2
exec "$here/qvfuzz" "$@"
