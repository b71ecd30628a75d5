#!/usr/bin/env bash
# Every figure of the core's goals in one run, one benchmark after another
# (each alternates its own sides), nothing installed for the machine:
#
#   1. bench/ab.sh BASE        BASE's front end against the tree's: append +
#                              parse of each class fresh and warm, parse_check
#                              of each class alone, parse_check over the table
#                              and ::json validation beside it
#   2. bench/run.sh            the cycle against built-ins, append + parse
#                              against ::jsonb and ::json, fresh against warm,
#                              memory per node, parse_check over the table
#                              (GOALS_STATELESS: its stateless figures,
#                              default "validate")
#   3. bench/text.sh           format_program against jsonb_pretty, the
#                              fingerprint against parse_check
#   4. bench/search.sh         parse_matches in WHERE against parse_check
#                              (GOALS_SEARCH: its figures, default
#                              "matches/first matches/none")
#   5. bench/objects.sh        parse_check over the table against ::json
#                              validation of arrays of small objects of the
#                              programs' sizes (GOALS_OBJECTS: the layouts,
#                              default "all dense indented")
#   6. bench/memory.sh         memory held after parse, memory over cycles
#
#   bench/goals.sh BASE          e.g. bench/goals.sh 1868880
#
# Each step's output goes to bench/out/goals/<step>.txt (and its samples and
# tables where the step leaves them: bench/out/ab, bench/out).  Environment:
# GOALS_ROUNDS (default 7) for every step, GOALS_STEPS ("ab run text search
# objects memory") to run only some.
set -uo pipefail
cd "$(dirname "$0")/.."
[ $# = 1 ] || { echo "usage: $0 BASE_COMMIT" >&2; exit 2; }
base=$1
rounds=${GOALS_ROUNDS:-7}
steps=${GOALS_STEPS:-ab run text search objects memory}
out=$PWD/bench/out/goals
mkdir -p "$out"
step() { [[ " $steps " == *" $1 "* ]]; }
run() {
    local name=$1
    shift
    echo "== $name: $* ($(date -u '+%H:%M UTC'))" | tee "$out/$name.txt"
    "$@" >>"$out/$name.txt" 2>&1 || echo "($name failed: see $out/$name.txt)"
    tail -n 40 "$out/$name.txt"
}

step ab && run ab env AB_ROUNDS="$rounds" AB_FIGURES="user scan check" bench/ab.sh "$base"
step run && run run env BENCH_ROUNDS="$rounds" BENCH_ONLY="cycle user fresh memory classmem stateless" \
    STATELESS_FIGURES="${GOALS_STATELESS:-validate}" bench/run.sh
if step text || step search || step objects; then
    . bench/lib/private-build.sh
    step text && run text env BENCH_OUT="$out/text" BENCH_ROUNDS="$rounds" TEXT_FIGURES="format fingerprint" \
        scripts/with-cluster.sh bench/text.sh
    step search && run search env BENCH_OUT="$out/search" BENCH_ROUNDS="$rounds" \
        SEARCH_FIGURES="${GOALS_SEARCH:-matches/first matches/none}" \
        scripts/with-cluster.sh bench/search.sh
    step objects && run objects env BENCH_OUT="$out/objects" BENCH_ROUNDS="$rounds" \
        OBJECTS_STYLES="${GOALS_OBJECTS:-all dense indented}" scripts/with-cluster.sh bench/objects.sh
fi
step memory && run memory bench/memory.sh
echo "($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores)" | tee "$out/when.txt"
