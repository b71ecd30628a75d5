#!/usr/bin/env bash
# The sharded-corpus figure: the corpus-wide node count per nodename in its
# pushed-down form (doc/scaling.md, query per_nodename) over a generated
# corpus of at least 200 MB of source, on one server against a coordinator
# with 2 shards and one with 4, in one run.  Every server is a throwaway
# cluster on this machine: the single server, one coordinator and six
# shards (two for the 2-shard layout, four for the 4-shard one).
#
#   bench/shards.sh [--rounds R] [--programs K] [--functions F] [--no-build]
#
#   --rounds R      rounds of the three sides (default 3; a round takes
#                   about 100 s on 15 cores), the side that runs first
#                   rotating from round to round
#   --programs K    generated programs (default 10000)
#   --functions F   functions per program (default 240: 221 MB)
#
# Each timing is one plain statement from a fresh psql (a new backend),
# client-side wall time.  Prints the medians, their ratios, the median of
# the per-round ratios and the core count; the samples and a Markdown copy
# are left in bench/out/shards-*.
# Not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3 programs=10000 functions=240 build=1
while [ $# -gt 0 ]; do
    case $1 in
        --rounds) rounds=$2; shift 2 ;;
        --programs) programs=$2; shift 2 ;;
        --functions) functions=$2; shift 2 ;;
        --no-build) build=0; shift ;;
        *) echo "usage: $0 [--rounds R] [--programs K] [--functions F] [--no-build]" >&2; exit 2 ;;
    esac
done
[ $build = 0 ] || scripts/build.sh >/dev/null

echo "free space in ${TMPDIR:-/tmp}: $(df -h --output=avail "${TMPDIR:-/tmp}" | tail -1 | tr -d ' ') (the corpus takes about 3 x its size)"
out=$PWD/bench/out
mkdir -p "$out"
start=$(date +%s)
BENCH_OUT=$out BENCH_ROUNDS=$rounds BENCH_PROGRAMS=$programs BENCH_FUNCTIONS=$functions \
    scripts/with-cluster.sh sh -c 'QUARVEL_SINGLE_HOST=$PGHOST QUARVEL_SINGLE_PORT=$PGPORT exec scripts/shards.sh --shards 6 --bare bench/lib/shards-run.sh'
echo "($(( $(date +%s) - start )) s in all; $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores)"
