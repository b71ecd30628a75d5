#!/usr/bin/env bash
# Structural search on the stateless benchmark's 20,000 programs
# (bench/lib/stateless.sh makes and loads them): "every call of k inside a
# loop, with its position", asked four ways, and parse_matches in WHERE.
# Run against a throwaway cluster:
#
#   BENCH_OUT=bench/out/search scripts/with-cluster.sh bench/search.sh
#   BENCH_OUT=bench/out/search scripts/test-private.sh -- bench/search.sh
#
# Figures (each side a plain statement in a fresh backend, timed by psql,
# the sides alternating, the first swapping from round to round; rates in
# programs per second, no parallel workers):
#   match/jsonpath  parse_match over the sources against the guide's route:
#                   a stored generated parse_tree_json column with its GIN
#                   index, @? and jsonpath_query with nested .** (goal 10x)
#   match/rows      parse_match against SELECT count(*) FROM programs,
#                   parse_tree(source), which builds every row (goal 1.2x)
#   matches/first   parse_matches(source, the same pattern) in WHERE
#                   against parse_check(source) IS NULL (goal 0.8x)
#   matches/none    the same with a pattern that matches nowhere and names
#                   no text (loops nested three deep): every tree is built
#                   and searched whole
#   range/cte       the question on a stored tree table with an index: the
#                   descendants range join against a recursive CTE over
#                   parent links (reported, no goal)
# All four ways of the question must give the same count and sum of columns.
# Samples go to $BENCH_OUT/samples.txt, the summary to $BENCH_OUT/search.md.
#
# Environment: BENCH_OUT (required), BENCH_ROUNDS (default 5), SEARCH_FIGURES
# (default all five; without match/jsonpath and range/cte the stored jsonb
# column and tree table are not built, nor the four ways compared).
set -euo pipefail
se_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${BENCH_OUT:?}"
mkdir -p "$BENCH_OUT"
BENCH_OUT=$(cd "$BENCH_OUT" && pwd)

# the programs table and the timing helpers of the stateless figures,
# none of its own figures run
STATELESS_FIGURES=" " . "$se_here/lib/stateless.sh"
se_samples="$BENCH_OUT/samples.txt"
sed -i -E '/^(match|matches|range)\/[a-z]+ /d' "$se_samples"

se_name=k
se_pattern="(loopStmt ... (fnCall callee: (ID \"$se_name\")) @call)"
se_never='(loopStmt body: (stmtLst item: (stmt (loopStmt body: (stmtLst item: (stmt (loopStmt)))))))'
se_path="strict \$.** ? (@.nodename == \"loopStmt\").** ? (@.nodename == \"fnCall\" && @.children[0].content == \"$se_name\")"
se_exists="\$.** ? (@.nodename == \"loopStmt\").** ? (@.nodename == \"fnCall\" && @.children[0].content == \"$se_name\")"

se_figures=${SEARCH_FIGURES:-match/jsonpath match/rows matches/first matches/none range/cte}
se_want() { [[ " $se_figures " == *" $1 "* ]]; }
se_tables=0
if se_want match/jsonpath || se_want range/cte; then se_tables=1; fi

if [ $se_tables = 1 ]; then
note "search: the stored jsonb column with its GIN index, and the stored tree table with its indexes"
q -c "SET client_min_messages = warning" -c "DROP TABLE IF EXISTS programs_json, ptree" \
  -c "CREATE TABLE programs_json (id integer PRIMARY KEY, source text NOT NULL,
        tree_json jsonb GENERATED ALWAYS AS (parse_tree_json(source)) STORED)" \
  -c "INSERT INTO programs_json (id, source) SELECT id, source FROM programs" \
  -c "CREATE INDEX programs_json_tree ON programs_json USING gin (tree_json)" \
  -c "CREATE TABLE ptree AS SELECT p.id AS program, t.id, t.nodename, t.content, t.parent,
        t.descendants, t.field, t.start_line, t.start_col FROM programs p, parse_tree(p.source) t" \
  -c "ALTER TABLE ptree ADD PRIMARY KEY (program, id)" \
  -c "CREATE INDEX ptree_kind ON ptree (nodename, content, program, id)" \
  -c "VACUUM ANALYZE programs_json, ptree" >/dev/null
read -r se_jsonmb se_treemb se_nodes <<<"$(q -F ' ' -c "
    SELECT pg_total_relation_size('programs_json') / 1000000, pg_total_relation_size('ptree') / 1000000,
           (SELECT count(*) FROM ptree)")"
note "  programs_json $se_jsonmb MB with its index, ptree $se_treemb MB ($se_nodes nodes)"
fi

se_match="SELECT count(*), sum((m.captures->'call'->>'start_col')::int)
    FROM programs p, parse_match(p.source, '$se_pattern') m"
se_jsonpath="SELECT count(*), sum((c->>'start_col')::int)
    FROM programs_json p, jsonb_path_query(p.tree_json, '$se_path') c
    WHERE p.tree_json @? '$se_exists'"
se_rows="SELECT count(*) FROM programs, parse_tree(source)"
se_matches="SELECT count(*) FROM programs WHERE parse_matches(source, '$se_pattern')"
se_matches_none="SELECT count(*) FROM programs WHERE parse_matches(source, '$se_never')"
se_check="SELECT count(*) FROM programs WHERE parse_check(source) IS NULL"
se_range="SELECT count(*), sum(i.start_col) FROM ptree l
    JOIN ptree i ON i.nodename = 'ID' AND i.content = '$se_name' AND i.program = l.program
                AND i.id BETWEEN l.id - l.descendants AND l.id
    WHERE l.nodename = 'loopStmt' AND l.content = '--' AND i.field = 'callee'"
se_cte="WITH RECURSIVE up (program, anc, line) AS (
        SELECT program, parent, start_col FROM ptree
        WHERE nodename = 'ID' AND content = '$se_name' AND field = 'callee'
        UNION ALL
        SELECT u.program, t.parent, u.line FROM up u JOIN ptree t ON t.program = u.program AND t.id = u.anc
        WHERE u.anc >= 0)
    SELECT count(*), sum(u.line) FROM up u JOIN ptree t ON t.program = u.program AND t.id = u.anc
    WHERE t.nodename = 'loopStmt'"

# the same answer four ways
if [ $se_tables = 1 ]; then
se_answers=$(for s in "$se_match" "$se_jsonpath" "$se_range" "$se_cte"; do q -c "$sl_serial" -c "$s"; done | sort -u)
[ "$(wc -l <<<"$se_answers")" = 1 ] || { note "the four ways disagree:"; note "$se_answers"; exit 1; }
else
se_answers=$(q -c "$sl_serial" -c "$se_match")
fi
se_loops=$(q -c "SELECT count(*) FROM programs WHERE parse_matches(source, '(loopStmt)')")
se_with=$(q -c "$se_matches")
note "  calls of $se_name inside loops (count|sum of columns): $se_answers; programs with a loop $se_loops, with such a call $se_with"
[ "$(q -c "$se_matches_none")" = 0 ] || { note "the pattern that should match nowhere matched"; exit 1; }

n=$(q -c "SELECT count(*) FROM programs")
note "search: $sl_rounds rounds, $n programs, $(nproc) cores"
se_want match/jsonpath &&
    sl_figure match/jsonpath quarvel "$sl_serial" "$se_match" "$n" jsonpath "$sl_serial" "$se_jsonpath" "$n"
se_want match/rows && sl_figure match/rows quarvel "$sl_serial" "$se_match" "$n" rows "$sl_serial" "$se_rows" "$n"
se_want matches/first &&
    sl_figure matches/first quarvel "$sl_serial" "$se_matches" "$n" check "$sl_serial" "$se_check" "$n"
se_want matches/none &&
    sl_figure matches/none quarvel "$sl_serial" "$se_matches_none" "$n" check "$sl_serial" "$se_check" "$n"
se_want range/cte && sl_figure range/cte range "$sl_serial" "$se_range" "$n" cte "$sl_serial" "$se_cte" "$n"

# the summary: min/median/max of each side, ratio of medians
awk -v md="$BENCH_OUT/search.md" -v cores="$(nproc)" -v when="$(date -u '+%Y-%m-%d %H:%M UTC')" '
function sorted(list, v,    n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n
}
function med(v, n) { return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
function side(f, s, label,    v, n) {
    n = sorted(vals[f, s], v)
    m[f, s] = med(v, n)
    return sprintf("%s: %.0f (%.0f–%.0f)", label, m[f, s], v[1], v[n])
}
function fig(f, a, la, b, lb, goal,    x, y, r, met) {
    if (!((f, a) in vals) || !((f, b) in vals)) return
    x = side(f, a, la); y = side(f, b, lb)
    r = m[f, a] / m[f, b]; met = goal == "-" ? "—" : r >= goal ? "yes" : "**no**"
    printf("%-14s %-40s %-40s ratio %6.2f  goal %s\n", f, x, y, r, goal == "-" ? "none" : ">= " goal " " met)
    printf("| %s | %s | %s | %.2f | %s | %s |\n", f, x, y, r, goal == "-" ? "—" : "≥ " goal, met) >> md
}
{ vals[$1, $2] = vals[$1, $2] " " $4 }
END {
    print "| figure | side A, programs/s: median (min–max) | side B | A/B | goal | met |" > md
    print "|---|---|---|---|---|---|" >> md
    fig("match/jsonpath", "quarvel", "parse_match", "jsonpath", "jsonb column + GIN + jsonpath", "10")
    fig("match/rows", "quarvel", "parse_match", "rows", "count(*) of parse_tree", "1.2")
    fig("matches/first", "quarvel", "parse_matches", "check", "parse_check", "0.8")
    fig("matches/none", "quarvel", "parse_matches (no match)", "check", "parse_check", "0.8")
    fig("range/cte", "range", "range join", "cte", "recursive CTE", "-")
    printf("\n(%s, %d cores by nproc, rates in programs per second)\n", when, cores) >> md
}' "$se_samples"
cat "$BENCH_OUT/search.md"
