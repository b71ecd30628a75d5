#!/usr/bin/env bash
# An A/B of the consumers of a parse, two builds in one run: BASE (a commit)
# against NEW (a commit, or the working tree when left out).
#
#   bench/consumers.sh BASE [NEW]              e.g. bench/consumers.sh 1868880
#
# Each build is tested in a private installation and cluster of its own
# (scripts/test-private.sh), both clusters up at once, each with the same
# table: the functions of bench/gen.pl's 3 MB program, one a row, the table
# eight times over (1,768 programs, 24 MB).  Per figure, CONSUMERS_ROUNDS
# (default 7) rounds, the side that goes first swapping from round to round;
# a round is one new backend per side that runs the statement twice and is
# timed on the second: CPU time of the backend (utime + stime from /proc,
# 10 ms ticks), which the other sessions on a shared machine disturb less
# than the clock does; with CONSUMERS_CLOCK=wall, psql's \timing of the
# second run instead (to 0.1 ms, for figures the ticks are too coarse for).
# CONSUMERS_FIGURES: the figures to run (default all).  Prints each side's
# min / median / max in ms and the ratio BASE / NEW of the medians (> 1:
# NEW is faster).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --inside ]; then
    # the second cluster's command: A_HOST/A_PORT name the first (BASE)
    b_host=$PGHOST b_port=$PGPORT
    setup="CREATE EXTENSION quarvel; SET default_toast_compression = lz4;
        CREATE TABLE p AS SELECT s || E'};\n' AS src
        FROM regexp_split_to_table(pg_read_file('$CONSUMERS_INPUT'), E'};\n') s, generate_series(1, 8)
        WHERE s ~ '\S';"
    for side in "$A_HOST $A_PORT" "$b_host $b_port"; do
        set -- $side
        PGHOST=$1 PGPORT=$2 psql -X -q -c "$setup" -c 'VACUUM ANALYZE p' >/dev/null
    done
    figures=(${CONSUMERS_FIGURES:-check fingerprint format functions matches matches_q match tree json})
    declare -A sql=(
        [check]="SELECT count(*) FROM p WHERE parse_check(src) IS NULL"
        [fingerprint]="SELECT count(DISTINCT parse_fingerprint(src)) FROM p"
        [format]="SELECT sum(length(format_program(src))) FROM p"
        [functions]="SELECT count(*), sum(statements) FROM p, parse_functions(src)"
        [matches]="SELECT count(*) FROM p WHERE parse_matches(src, '(fnCall (ID \"scaleBuffer\") (const (INTCONST \"1\")))')"
        [matches_q]="SELECT count(*) FROM p WHERE parse_matches(src, '(stmtLst (stmt)* (stmt (loopStmt)))')"
        [match]="SELECT count(*) FROM p, parse_match(src, '(fnCall (ID) @c)')"
        [tree]="SELECT count(*), sum(depth) FROM p, parse_tree(src)"
        [json]="SELECT sum(pg_column_size(parse_tree_json(src))) FROM p"
    )
    ticks=$(mktemp)
    once() {
        if [ "${CONSUMERS_CLOCK:-cpu}" = wall ]; then
            PGHOST=$1 PGPORT=$2 psql -X -q -c '\timing on' -c "$3" -c "$3" 2>&1 |
                awk '/^Time:/ {t = $2} END {printf "%.1f\n", t}'
            return
        fi
        : >"$ticks"
        PGHOST=$1 PGPORT=$2 psql -X -q >/dev/null <<SQL
SELECT pg_backend_pid() AS pid \gset
\setenv P :pid
\o /dev/null
$3;
\! awk '{print \$14 + \$15}' /proc/\$P/stat >> $ticks
$3;
\! awk '{print \$14 + \$15}' /proc/\$P/stat >> $ticks
SQL
        awk 'NR == 1 {a = $1} NR == 2 {print ($1 - a) * 10}' "$ticks"
    }
    spread() { sort -n | awk '{v[NR] = $1} END {printf "%.1f %.1f %.1f\n", v[int((NR + 1) / 2)], v[1], v[NR]}'; }
    printf '%-12s %22s %22s %8s\n' figure "base median (min-max)" "new median (min-max)" base/new
    for f in "${figures[@]}"; do
        a=() b=()
        for ((i = 0; i < ${CONSUMERS_ROUNDS:-7}; i++)); do
            if ((i % 2 == 0)); then
                a+=("$(once "$A_HOST" "$A_PORT" "${sql[$f]}")"); b+=("$(once "$b_host" "$b_port" "${sql[$f]}")")
            else
                b+=("$(once "$b_host" "$b_port" "${sql[$f]}")"); a+=("$(once "$A_HOST" "$A_PORT" "${sql[$f]}")")
            fi
        done
        read -r am alo ahi < <(printf '%s\n' "${a[@]}" | spread)
        read -r bm blo bhi < <(printf '%s\n' "${b[@]}" | spread)
        printf '%-12s %22s %22s %8.2f\n' "$f" "$am ($alo-$ahi)" "$bm ($blo-$bhi)" \
            "$(awk -v a="$am" -v b="$bm" 'BEGIN {print b ? a / b : 0}')"
    done
    rm -f "$ticks"
    exit 0
fi

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BASE_COMMIT [NEW_COMMIT]" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-consumers.XXXXXX")
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
mkdir "$work/base" "$work/new"
git archive "$1" | tar -x -C "$work/base"
if [ -n "${2:-}" ]; then
    git archive "$2" | tar -x -C "$work/new"
else
    git ls-files -z | xargs -0 cp --parents -t "$work/new"
fi
perl bench/gen.pl program 3000000 >"$work/input.qv"
chmod -R a+rX "$work"
export CONSUMERS_INPUT="$work/input.qv"
here=$PWD
# the first cluster runs the second, whose command runs the rounds
(cd "$work/base" && scripts/test-private.sh -- bash -c \
    "export A_HOST=\$PGHOST A_PORT=\$PGPORT; cd '$work/new' && scripts/test-private.sh -- '$here/bench/consumers.sh' --inside")
