#!/usr/bin/env bash
# What changed: the speed, the memory and the rows of parse_diff.  Run
# against a throwaway cluster:
#
#   BENCH_OUT=bench/out/diff scripts/test-private.sh -- bench/diff.sh
#
# The pairs: every program of bench/corpus.pl (20,000 programs of 3 to 7
# functions, 2.7 KB on average) and an edited copy made by
# bench/lib/diffedit.pl (a parameter renamed in one function in five, about
# one statement in ten deleted, followed by an inserted one or given another
# constant, one pair of neighbouring functions in ten swapped), which also
# counts the edits it planted; and two large pairs the same way from
# bench/gen.pl's programs of 1 MB and 10 MB.  All in a table, read by plain
# statements, each in a fresh backend, timed by psql, no parallel workers;
# the two sides of a comparison alternate, the first swapping from round to
# round, and the ratio is taken in each round.
#   rate    parse_diff over the 20,000 pairs against parse_tree over both
#           sides of every pair (goal: parse_diff's rate of pairs at least
#           0.5 times parse_tree's)
#   1mb     parse_diff of the 1 MB pair: time and the backend's peak
#           resident memory past where it started (VmHWM less VmRSS before),
#           beside parse_tree of both sides
#   10mb    the same for the 10 MB pair
#   rows    the rows on the planted edits: per pair, rows / edits planted
# The summary goes to $BENCH_OUT/diff.md, the samples to
# $BENCH_OUT/diff-samples.txt.
#
# Environment: BENCH_OUT (required), BENCH_ROUNDS (default 5), BENCH_PAIRS
# (default 20000).  Reads the backends' /proc status: run as root or as the
# server's user.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${BENCH_OUT:?}"
mkdir -p "$BENCH_OUT"
BENCH_OUT=$(cd "$BENCH_OUT" && pwd)
rounds=${BENCH_ROUNDS:-5}
pairs=${BENCH_PAIRS:-20000}
samples="$BENCH_OUT/diff-samples.txt"
md="$BENCH_OUT/diff.md"
: >"$samples"

q() { psql -X -q -At -v ON_ERROR_STOP=1 "$@"; }
note() { printf '%s\n' "$*" >&2; }
serial='SET max_parallel_workers_per_gather = 0;'

# one statement in a fresh backend: "milliseconds peak-kB"
measure() {
    local out
    out=$(q <<SQL
$serial
SELECT pg_backend_pid() AS pid \gset
\setenv PID :pid
\! grep -h VmRSS /proc/\$PID/status
\timing on
$1;
\timing off
\! grep -h VmHWM /proc/\$PID/status
SQL
)
    local t rss hwm
    t=$(printf '%s\n' "$out" | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' | tail -n 1)
    rss=$(printf '%s\n' "$out" | sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p')
    hwm=$(printf '%s\n' "$out" | sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p')
    [ -n "$t" ] && [ -n "$rss" ] && [ -n "$hwm" ] || { note "no figures for: $1"; return 1; }
    echo "$t $((hwm - rss))"
}
sample() { echo "$1 $2 $3 $4" >>"$samples"; }

note "diff: the pairs ($pairs, and 1 MB and 10 MB)"
perl "$here/corpus.pl" "$pairs" 1 0 | perl "$here/lib/diffedit.pl" >"$BENCH_OUT/pairs.tsv"
for mb in 1 10; do
    perl "$here/gen.pl" program $((mb * 1000000)) |
        perl -e 'local $/; my $s = <STDIN>; $s =~ s/\\/\\\\/g; $s =~ s/\n/\\n/g; $s =~ s/\t/\\t/g; print "1\t$s\n"' |
        perl "$here/lib/diffedit.pl" | sed "s/^1\t/$mb\t/"
done >"$BENCH_OUT/large.tsv"
q -c "SET client_min_messages = warning" \
  -c "CREATE EXTENSION IF NOT EXISTS quarvel" \
  -c "DROP TABLE IF EXISTS diff_pair, diff_large" \
  -c "CREATE TABLE diff_pair (n integer PRIMARY KEY, old text NOT NULL, new text NOT NULL, planted integer NOT NULL)" \
  -c "\\copy diff_pair FROM '$BENCH_OUT/pairs.tsv'" \
  -c "CREATE TABLE diff_large (mb integer PRIMARY KEY, old text NOT NULL, new text NOT NULL, planted integer NOT NULL)" \
  -c "\\copy diff_large FROM '$BENCH_OUT/large.tsv'" \
  -c "VACUUM ANALYZE diff_pair, diff_large"
rejected=$(q -c "SELECT count(*) FROM diff_pair WHERE parse_check(old) IS NOT NULL OR parse_check(new) IS NOT NULL")
[ "$rejected" = 0 ] || { note "diff: $rejected pairs have a rejected side"; exit 1; }

diff_all='SELECT count(*) FROM diff_pair p, parse_diff(p.old, p.new) d'
tree_all='SELECT sum((SELECT count(*) FROM parse_tree(p.old)) + (SELECT count(*) FROM parse_tree(p.new))) FROM diff_pair p'
diff_large() { echo "SELECT count(*) FROM diff_large l, parse_diff(l.old, l.new) d WHERE l.mb = $1"; }
tree_large() { echo "SELECT (SELECT count(*) FROM parse_tree(l.old)) + (SELECT count(*) FROM parse_tree(l.new)) FROM diff_large l WHERE l.mb = $1"; }

# a warm-up of each, so that the table is in the cache
q -c "$diff_all" >/dev/null
q -c "$tree_all" >/dev/null
for round in $(seq 1 "$rounds"); do
    note "diff: round $round of $rounds"
    order=(diff tree)
    [ $((round % 2)) = 0 ] && order=(tree diff)
    for side in "${order[@]}"; do
        if [ "$side" = diff ]; then m=$(measure "$diff_all"); else m=$(measure "$tree_all"); fi
        sample rate "$side" "$round" "${m% *}"
    done
    for mb in 1 10; do
        for side in "${order[@]}"; do
            if [ "$side" = diff ]; then m=$(measure "$(diff_large $mb)"); else m=$(measure "$(tree_large $mb)"); fi
            sample "${mb}mb" "$side" "$round" "${m% *}"
            sample "${mb}mb-peak" "$side" "$round" "${m#* }"
        done
    done
done

note "diff: rows on the planted edits"
summary=$(q -F ' | ' -c "
    WITH r AS (SELECT p.planted, (SELECT count(*) FROM parse_diff(p.old, p.new)) AS rows FROM diff_pair p)
    SELECT 'the $pairs pairs', sum(planted), sum(rows), round(sum(rows)::numeric / sum(planted), 3),
           round(100.0 * count(*) FILTER (WHERE rows = planted) / count(*), 1) || ' %',
           round(percentile_cont(0.5) WITHIN GROUP (ORDER BY rows::numeric / planted)::numeric, 3)
           || ' (' || round(min(rows::numeric / planted), 3) || '–' || round(max(rows::numeric / planted), 3) || ')'
    FROM r WHERE planted > 0
    UNION ALL
    SELECT l.mb || ' MB pair', l.planted, r.rows, round(r.rows::numeric / l.planted, 3), '', ''
    FROM diff_large l, LATERAL (SELECT count(*) AS rows FROM parse_diff(l.old, l.new)) r")
sizes=$(q -F ' | ' -c "SELECT round(avg(octet_length(old))), round(avg(octet_length(new))),
                              (SELECT round(avg(n)) FROM (SELECT count(*) AS n FROM diff_pair p, parse_tree(p.old) GROUP BY p.n) c)
                       FROM diff_pair")

awk -v md="$md" -v when="$(date -u '+%Y-%m-%d %H:%M UTC')" -v cores="$(nproc)" -v pairs="$pairs" \
    -v summary="$summary" -v sizes="$sizes" '
function sorted(list, v,    n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n
}
function med(v, n) { return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
function spread(list, fmt,    v, n) { n = sorted(list, v); return sprintf(fmt " (" fmt "–" fmt ")", med(v, n), v[1], v[n]) }
{ vals[$1, $2] = vals[$1, $2] " " $4; run[$1, $2, $3] = $4 }
END {
    for (r = 1; (("rate", "tree", r) in run); r++) ratios = ratios " " run["rate", "tree", r] / run["rate", "diff", r]
    split(sizes, s, " \\| ")
    print "Run " when ", " cores " cores; each figure a plain statement in a fresh backend, no parallel workers." > md
    print "Pairs: " pairs " programs of bench/corpus.pl, " s[1] " bytes and " s[3] " nodes on average, each with an edited copy (" s[2] " bytes)." >> md
    print "" >> md
    print "| figure | parse_diff: median (min–max) | parse_tree of both sides | ratio per round: median (min–max) | goal |" >> md
    print "|---|---|---|---|---|" >> md
    printf("| %s pairs, ms | %s | %s | %s | parse_diff at least 0.5× parse_tree'"'"'s rate |\n", pairs,
           spread(vals["rate", "diff"], "%.0f"), spread(vals["rate", "tree"], "%.0f"), spread(ratios, "%.2f")) >> md
    for (i = 0; i < 2; i++) {
        mb = i ? 10 : 1
        printf("| %d MB pair, ms | %s | %s | | |\n", mb, spread(vals[mb "mb", "diff"], "%.0f"), spread(vals[mb "mb", "tree"], "%.0f")) >> md
        printf("| %d MB pair, peak memory past the start, MB | %s | %s | | |\n", mb,
               spread(mbs(vals[mb "mb-peak", "diff"]), "%.0f"), spread(mbs(vals[mb "mb-peak", "tree"]), "%.0f")) >> md
    }
    print "" >> md
    print "| rows on planted edits | edits planted | rows | rows ÷ edits | pairs with exactly one row an edit | per pair, rows ÷ edits: median (min–max) |" >> md
    print "|---|---|---|---|---|---|" >> md
    n = split(summary, line, "\n")
    for (i = 1; i <= n; i++) print "| " line[i] " |" >> md
}
function mbs(list,    v, n, i, out) { n = split(list, v, " "); for (i = 1; i <= n; i++) out = out " " v[i] / 1024; return out }
' "$samples"
cat "$md"
