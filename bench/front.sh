#!/usr/bin/env bash
# An A/B of two builds' front ends outside the server (bench/lib/frontbench.cpp):
# the scanner alone, the check's run and a run with a store, over the three
# 10 MB classes, BASE (a commit) against NEW (a commit, or the working tree
# when left out), each build's src/frontend.cpp compiled with the server's
# flags.  Rounds alternate the builds; a figure is the best of FRONT_REPEATS
# runs (CPU time of the thread, on one core when taskset is there), and
# each build's figures are shown over the rounds: min / median / max of
# those bests, with new ÷ base of the medians.
#
#   bench/front.sh BASE [NEW]          e.g. bench/front.sh 1868880
#
# Environment: FRONT_ROUNDS (3), FRONT_REPEATS (11), FRONT_MODES ("scan check
# nodes"), FRONT_CLASSES ("dense indented deep"), FRONT_CXXFLAGS (extra
# flags for NEW, e.g. -DYYINITDEPTH=10000), FRONT_NEW_DIR (a source tree to
# take NEW from instead: its src/, with a grammar.y of its own, say).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BASE_COMMIT [NEW_COMMIT]" >&2; exit 2; }
rounds=${FRONT_ROUNDS:-3}
repeats=${FRONT_REPEATS:-11}
modes=${FRONT_MODES:-scan check nodes}
classes=${FRONT_CLASSES:-dense indented deep}
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-front.XXXXXX")
trap 'rm -rf "$work"' EXIT
scripts/deps.sh >/dev/null

mkdir "$work/base" "$work/new"
git archive "$1" | tar -x -C "$work/base"
if [ -n "${FRONT_NEW_DIR:-}" ]; then
    cp -r "$FRONT_NEW_DIR"/Makefile "$FRONT_NEW_DIR"/src "$work/new/"
elif [ $# = 2 ]; then
    git archive "$2" | tar -x -C "$work/new"
else
    cp -r Makefile src "$work/new/"
fi
inc=$(pg_config --includedir-server)
for side in base new; do
    d=$work/$side
    rm -f "$d"/src/lexer.cpp "$d"/src/grammar.cpp "$d"/src/grammar.hpp "$d"/src/states.cpp
    # the parser's states as code, in a tree that has them
    states=""; grep -q '^src/states.cpp:' "$d/Makefile" && states=src/states.cpp
    make -s -C "$d" src/lexer.cpp src/grammar.cpp $states >/dev/null
    extra=""; [ $side = new ] && extra=${FRONT_CXXFLAGS:-}
    g++ -O2 -std=c++17 -fno-strict-aliasing -fwrapv -w $extra -I"$d/src" -isystem "$inc" \
        bench/lib/frontbench.cpp -o "$work/frontbench-$side"
done

mkdir -p bench/out/front
for c in $classes; do
    [ -s "bench/out/ab/in/$c.txt" ] && continue
    mkdir -p bench/out/ab/in
    case $c in
        indented) perl bench/gen.pl program 10000000 >"bench/out/ab/in/$c.txt" ;;
        *) perl bench/gen.pl "$c" 10000000 >"bench/out/ab/in/$c.txt" ;;
    esac
done
pin=(); command -v taskset >/dev/null && pin=(taskset -c "$(( $(nproc) - 1 ))")
samples=bench/out/front/samples.txt
: >"$samples"
for r in $(seq 1 "$rounds"); do
    for c in $classes; do
        for m in $modes; do
            sides="base new"; [ $(( r % 2 )) = 0 ] && sides="new base"
            for side in $sides; do
                best=$("${pin[@]}" "$work/frontbench-$side" "bench/out/ab/in/$c.txt" "$m" "$repeats" |
                       awk '{print $4}')
                echo "$m/$c $side $r $best" >>"$samples"
            done
        done
    done
done
awk '
function sorted(list, v,    n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n
}
function med(list,    v, n) { n = sorted(list, v); return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
function mmm(list,    v, n) { n = sorted(list, v); return sprintf("%.1f / %.1f / %.1f", v[1], med(list), v[n]) }
{ if (!($1 in seen)) { seen[$1] = 1; fig[++nf] = $1 } vals[$1, $2] = vals[$1, $2] " " $4 }
END {
    printf("%-16s %-24s %-24s %s\n", "figure (MB/s)", "base min / median / max", "new", "new / base")
    for (i = 1; i <= nf; i++)
        printf("%-16s %-24s %-24s %.3f\n", fig[i], mmm(vals[fig[i], "base"]), mmm(vals[fig[i], "new"]),
               med(vals[fig[i], "new"]) / med(vals[fig[i], "base"]))
}' "$samples" | tee bench/out/front/front.txt
