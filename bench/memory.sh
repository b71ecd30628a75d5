#!/usr/bin/env bash
# Memory figures of a backend, measured from /proc/<backend pid>/status:
#   (a) bytes per node held after parse, for a program of about 1 million
#       nodes (4000 functions of 40 statements: within the parser's stack);
#   (b) resident memory after 10,000 cycles of a ~2 KB program on one
#       connection, against where it stood after the first 100: complete
#       cycles, cycles abandoned with SELECT "extract"() LIMIT 3, and cycles
#       whose extract is never called before the next genLexerStream.
# Each figure is printed with its goal and whether it is met.
#
#   bench/memory.sh                 builds into a private installation, starts a throwaway server
#   BENCH_CYCLES=2000 bench/memory.sh   fewer cycles (the goal is for 10,000)
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/lib/private-build.sh
scripts/with-cluster.sh perl bench/lib/memory.pl
