#!/usr/bin/env bash
# Builds and installs the extension and quarvel-tree, starts a throwaway
# server, sends one source file through a whole cycle with quarvel-tree, and
# prints the file's tree and what the run wrote to the server's standard
# output and error.  Exits with quarvel-tree's status (1: parse FAILED).
#
#   scripts/run.sh [FILE [OPTION...]]   (default: examples/scale.qv)
#
# OPTIONs go to quarvel-tree, e.g. --format=rows for the rows themselves.
#
# The throwaway cluster is always used, even when PGHOST names a server of
# your own: to see a tree there, run ./quarvel-tree FILE yourself.
set -euo pipefail
cd "$(dirname "$0")/.."

file=${1:-examples/scale.qv}
shift || true
[ -r "$file" ] || { echo "$0: cannot read $file" >&2; exit 1; }

scripts/build.sh
exec scripts/with-cluster.sh scripts/send.sh "$(realpath "$file")" "$@"
