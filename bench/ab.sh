#!/usr/bin/env bash
# An A/B of two builds of the module in one run: the front end's figures of
# BASE (a commit) against NEW (a commit, or the working tree when left out).
#
#   bench/ab.sh BASE [NEW]                     e.g. bench/ab.sh 7818951
#
# Both builds are installed side by side into a private installation (the
# module installed for the machine is not touched): NEW as quarvel, BASE as
# quarvel_base, its settings renamed from quarvel.* to quarvelbase.* so that
# both load in one backend.  genLexerStream, parse, "extract" and
# parse_check are bound to each library in a schema of its own (ab_base,
# ab_new).  What is timed, the builds alternating, the first one swapping
# from round to round:
#
#   user/<class>   append + parse of the class's 10 MB program (bench/gen.pl
#                  dense, indented, deep) as a user does it (bench_user_parse
#                  in bench/lib/setup.sql): per round and class one new
#                  session per build, which makes one cycle on the example,
#                  then one append + parse (fresh/<class>: the first in the
#                  backend), then AB_REPEATS more (warm/<class>: the median
#                  of the repeats); echo on, the server's output truncated
#                  after each session
#   scan/<class>   parse_check of the class's 10 MB program (the scanner and
#                  the parser's automaton, no node made): per round and class
#                  one session per build, one unmeasured call, then
#                  AB_REPEATS measured ones (the median of the repeats)
#   check[/style]  SELECT count(*) FROM programs WHERE parse_check(source)
#                  IS NULL over the 20,000 programs of bench/lib/stateless.sh
#                  (and over each layout), a fresh backend a statement, timed
#                  by psql; ::json validation of the documents of the same
#                  sizes as a third side
#
# Prints, per figure, each side's min / median / max (MB/s) and the ratio
# NEW / BASE of the medians and the median of the per-round ratios (> 1:
# NEW is faster).  Samples and the table are left in bench/out/ab/.
# Environment: AB_ROUNDS (default 7), AB_REPEATS (5), AB_FIGURES
# ("user check"; "scan" too on request), AB_CLASSES ("dense indented deep"), AB_BASE_CFLAGS and
# AB_NEW_CFLAGS (extra compiler flags for one side, e.g. -DSOMETHING).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BASE_COMMIT [NEW_COMMIT]" >&2; exit 2; }
base=$(git rev-parse --short "$1^{commit}")
new=${2:+$(git rev-parse --short "$2^{commit}")}

. scripts/lib/private-install.sh
scripts/deps.sh >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-ab.XXXXXX")
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

# the sources of each side
mkdir "$work/base-src" "$work/new-src"
git archive "$base" | tar -x -C "$work/base-src"
if [ -n "$new" ]; then
    git archive "$new" | tar -x -C "$work/new-src"
else
    cp -r Makefile quarvel.control src sql client "$work/new-src/"
    rm -f "$work"/new-src/src/*.o "$work"/new-src/src/*.bc "$work"/new-src/src/lexer.cpp \
        "$work"/new-src/src/grammar.cpp "$work"/new-src/src/grammar.hpp
fi
# BASE's settings get a prefix of their own
sed -i 's/"quarvel\./"quarvelbase./g; s/MarkGUCPrefixReserved("quarvel")/MarkGUCPrefixReserved("quarvelbase")/' \
    "$work"/base-src/src/*.cpp

# NEW into the private installation, BASE's library beside it
mkdir "$work/new"
(cd "$work/new-src" && private_install "$work/new" with_llvm=no \
    ${AB_NEW_CFLAGS:+"CXX=g++ $AB_NEW_CFLAGS"}) || exit 1
make -s -C "$work/base-src" -j8 with_llvm=no ${AB_BASE_CFLAGS:+"CXX=g++ $AB_BASE_CFLAGS"} \
    quarvel.so >"$work/base-build.log" 2>&1 || { cat "$work/base-build.log" >&2; exit 1; }
pkglibdir=$(pg_config --pkglibdir)
cp "$work/base-src/quarvel.so" "$work/new/tree$pkglibdir/quarvel_base.so"

# inputs (bench/out/ab/in, made once: gen.pl is deterministic)
out=$root/bench/out/ab
mkdir -p "$out/in"
for c in dense indented deep; do
    if [ ! -s "$out/in/$c.txt" ]; then
        case $c in
            indented) perl bench/gen.pl program 10000000 >"$out/in/$c.txt" ;;
            *) perl bench/gen.pl "$c" 10000000 >"$out/in/$c.txt" ;;
        esac
    fi
done
cp examples/scale.qv "$out/in/example.txt"

echo "A/B: base $base against new ${new:-working tree ($(git rev-parse --short HEAD)+)}" >&2
start=$(date +%s)
AB_OUT=$out AB_WORK=$work QUARVEL_PG_WRAPPER="$work/new/postgres" \
    scripts/with-cluster.sh bench/lib/ab-run.sh
echo "($(( $(date +%s) - start )) s; $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores;" \
    "base $base, new ${new:-working tree})" | tee "$out/when.txt"
awk -v md="$out/ab.md" -f bench/lib/ab-report.awk "$out/samples.txt"
