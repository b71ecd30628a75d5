#!/usr/bin/env bash
# The benchmark suite: builds the extension into a private installation
# (nothing is installed for the machine), makes the inputs, starts a throwaway
# server, measures every figure with the two sides of each
# comparison run alternately, and prints one line per figure: both sides'
# medians, their ratio, the goal and whether it is met.
#
#   bench/run.sh            7 rounds, pgbench runs of 4 s  (about 8 minutes)
#   bench/run.sh --quick    3 rounds, pgbench runs of 1 s  (about 2 minutes)
#
# Samples, inputs and Markdown tables of the figures (results.md) and of
# their rounds' spread (spread.md: min / median / max) are left in bench/out/.
# Environment: BENCH_ROUNDS, BENCH_SECONDS override the two numbers above;
# BENCH_ONLY="parse extract" measures only the figures named (cycle, parse,
# extract, append, memory, user, fresh, lines, classmem, stateless).
# Not part of scripts/test.sh: the figures are ratios, never pass/fail.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${BENCH_ROUNDS:-7}
secs=${BENCH_SECONDS:-4}
case ${1:-} in
    --quick) rounds=${BENCH_ROUNDS:-3} secs=${BENCH_SECONDS:-1} ;;
    '') ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

. bench/lib/private-build.sh

out=$PWD/bench/out
mkdir -p "$out/in"
# inputs: about 10 MB of program (and a JSON text of exactly its size), a
# program of about 1 million nodes, 100,000 lines, 100,000 short lines, the
# three 10 MB input classes and the example program
perl bench/gen.pl program 10000000 >"$out/in/program10m.txt"
perl bench/gen.pl json "$(stat -c %s "$out/in/program10m.txt")" >"$out/in/json10m.txt"
perl bench/gen.pl program 3950000 >"$out/in/program1m.txt"
perl bench/gen.pl lines 100000 >"$out/in/lines.txt"
# the input classes: indented is the 10 MB program above; dense and deep
cp "$out/in/program10m.txt" "$out/in/indented.txt"
perl bench/gen.pl dense 10000000 >"$out/in/dense.txt"
perl bench/gen.pl deep 10000000 >"$out/in/deep.txt"
perl bench/gen.pl short 100000 >"$out/in/short.txt"
cp examples/scale.qv "$out/in/example.txt"

start=$(date +%s)
BENCH_OUT=$out BENCH_ROUNDS=$rounds BENCH_SECONDS=$secs \
    scripts/with-cluster.sh bench/lib/figures.sh
echo "($(( $(date +%s) - start )) s; $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores)"
awk -v md="$out/results.md" -f bench/lib/report.awk "$out/samples.txt"
# how far each figure's rounds spread (min / median / max), beside the medians
echo
awk -v md="$out/spread.md" -f bench/lib/spread.awk "$out/samples.txt"
