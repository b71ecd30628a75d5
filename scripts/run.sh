#!/usr/bin/env bash
# Builds and installs the extension, starts a throwaway server, sends one
# source file through a whole cycle, and prints parse's answer, the rows,
# and what the run wrote to the server's standard output and error.
#
#   scripts/run.sh [FILE]      (default: examples/scale.qv)
set -euo pipefail
cd "$(dirname "$0")/.."

file=${1:-examples/scale.qv}
[ -r "$file" ] || { echo "$0: cannot read $file" >&2; exit 1; }

scripts/build.sh
exec scripts/with-cluster.sh scripts/send.sh "$(realpath "$file")"
