#!/usr/bin/env bash
# The recovering parse and the fixes on programs with characters deleted:
# of the programs made by deleting one character (no blank) of an accepted
# program, the share that gives exactly one syntax row (1.6's
# parse_diagnostics(source, fingerprints), and 1.4's beside it); of those
# made by deleting two such characters apart, the share that gives two; of
# those made by deleting one ";", ")" or "}", the share that apply_fixes
# makes accepted again.  The programs are bench/corpus.pl's (the same bytes on
# every machine), in five groups for the spread (bench/lib/recovery.sql).
#
#   bench/recovery.sh            300 programs
#   BENCH_PROGRAMS=100 bench/recovery.sh
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/lib/private-build.sh
programs=${BENCH_PROGRAMS:-300}
perl bench/corpus.pl 0 1 "$programs" 20270104 | cut -f1,4 >"$bench_work/corpus.txt"
scripts/with-cluster.sh bash -c '
    psql -X -q -v ON_ERROR_STOP=1 -c "CREATE EXTENSION quarvel" -c "CREATE TABLE corpus (id int, src text)" \
        -c "\\copy corpus FROM '"'$bench_work/corpus.txt'"'" &&
    psql -X -q -f bench/lib/recovery.sql'
