#!/usr/bin/env bash
# The figures of program text in and out, over the stateless benchmark's
# 20,000 programs and JSON documents (bench/lib/stateless.sh makes and loads
# them; its own figures are not measured here):
#
#   format       source bytes/s of SELECT sum(length(format_program(source)))
#                FROM programs, against sum(length(jsonb_pretty(doc::jsonb)))
#                over the documents (parse, then lay out canonically); goal 2
#   fingerprint  source bytes/s of count(DISTINCT parse_fingerprint(source))
#                against count(*) ... WHERE parse_check(source) IS NULL over
#                the same programs; goal 0.9
#   tokens       rows/s of SELECT count(*), sum(start_line) FROM programs,
#                parse_tokens(source), against the eight columns derived from
#                generate_series, as many rows per program as it has tokens
#                (programs.tokens, filled after the load); goal 0.7
#   diagnostics  source bytes/s of SELECT count(*) FROM programs,
#                parse_diagnostics(source) against count(*) FROM programs,
#                parse_tree(source) (a recovering parse and the rules past the
#                grammar, few rows, against the tree's rows); goal 1
#
# Run it against a server that has the extension installed, e.g. the tree's
# own build without installing it for the machine:
#
#   BENCH_OUT=$PWD/bench/out scripts/test-private.sh -- bench/text.sh
#   BENCH_OUT=$PWD/bench/out scripts/with-cluster.sh bench/text.sh   (installed build)
#
# Every sample is one plain statement in a fresh backend, timed by psql; the
# two sides of a figure alternate, the first side swapping from round to
# round.  Samples go to $BENCH_OUT/samples.txt ("figure side run rate"), the
# summary (min, median, max of each side, the ratio of the medians, the
# median of the per-round ratios) to standard output and $BENCH_OUT/text.md.
# Environment: BENCH_OUT (required), BENCH_ROUNDS (default 7),
# TEXT_FIGURES (default "format fingerprint tokens diagnostics"), STATELESS_PROGRAMS.
set -euo pipefail
tx_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tx_out=${BENCH_OUT:?}
tx_figures=${TEXT_FIGURES:-format fingerprint tokens diagnostics}
export BENCH_ROUNDS=${BENCH_ROUNDS:-7}
mkdir -p "$tx_out"

# the programs and documents, and the helpers (sl_figure, sl_time, ...),
# from the stateless benchmark with none of its figures; its summary table
# (empty) goes to a directory of its own, the generated inputs are shared
mkdir -p "$tx_out/stateless" "$tx_out/text-tables"
ln -sfn "$tx_out/stateless" "$tx_out/text-tables/stateless"
STATELESS_FIGURES=none BENCH_OUT="$tx_out/text-tables" . "$tx_here/lib/stateless.sh" >/dev/null
sl_samples="$tx_out/samples.txt"
touch "$sl_samples"
sed -i -E "/^($(tr ' ' '|' <<<"$tx_figures")) /d" "$sl_samples"
tx_want() { [[ " $tx_figures " == *" $1 "* ]]; }

bytes=$(q -c 'SELECT sum(octet_length(source)) FROM programs')
rejected=$(q -c 'SELECT count(*) FROM programs WHERE format_program(source) IS NULL')
[ "$rejected" = 0 ] || { note "$rejected programs have no canonical layout"; exit 1; }

if tx_want format; then
    note "text format: $BENCH_ROUNDS rounds, $bytes bytes of programs and of documents"
    sl_figure format quarvel "$sl_serial" 'SELECT sum(length(format_program(source))) FROM programs' "$bytes" \
        jsonb "$sl_serial" 'SELECT sum(length(jsonb_pretty(doc::jsonb))) FROM docs' "$bytes"
fi

if tx_want fingerprint; then
    distinct=$(q -c 'SELECT count(DISTINCT parse_fingerprint(source)) FROM programs')
    note "text fingerprint: $BENCH_ROUNDS rounds, $distinct distinct fingerprints"
    sl_figure fingerprint quarvel "$sl_serial" 'SELECT count(DISTINCT parse_fingerprint(source)) FROM programs' "$bytes" \
        check "$sl_serial" "$(sl_check '')" "$bytes"
fi

if tx_want tokens; then
    q -c 'ALTER TABLE programs ADD COLUMN IF NOT EXISTS tokens integer' \
      -c "UPDATE programs p SET tokens = t.n FROM (SELECT q.id, count(*)::integer AS n
            FROM programs q, parse_tokens(q.source) GROUP BY q.id) AS t WHERE t.id = p.id" \
      -c 'VACUUM FULL programs' -c 'VACUUM ANALYZE programs' >/dev/null
    tokens_sql='SELECT count(*), sum(start_line) FROM programs, parse_tokens(source)'
    series_sql="SELECT count(*), sum(row.id + parent), max(length(content)) FROM programs, LATERAL (
        $sl_rowcols FROM generate_series(1, programs.tokens) AS g(i)) AS row"
    n=$(sl_amount "$tokens_sql"); m=$(sl_amount "$series_sql")
    [ "$n" = "$m" ] || { note "parse_tokens made $n rows, the generate_series side $m"; exit 1; }
    note "text tokens: $BENCH_ROUNDS rounds, $n rows"
    sl_figure tokens quarvel "$sl_serial" "$tokens_sql" "$n" series "$sl_serial" "$series_sql" "$n"
fi

if tx_want diagnostics; then
    rows=$(sl_amount 'SELECT count(*) FROM programs, parse_diagnostics(source)')
    note "text diagnostics: $BENCH_ROUNDS rounds, $rows rows of diagnostics"
    sl_figure diagnostics quarvel "$sl_serial" 'SELECT count(*) FROM programs, parse_diagnostics(source)' "$bytes" \
        tree "$sl_serial" 'SELECT count(*) FROM programs, parse_tree(source)' "$bytes"
fi

# ---- the summary: each side's min, median and max, the ratio of medians
awk -v md="$tx_out/text.md" -v cores="$(nproc)" -v when="$(date -u '+%Y-%m-%d %H:%M UTC')" '
function sorted(list, v,    n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n
}
function med(list,    v, n) { n = sorted(list, v); return n == 0 ? -1 : n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
function spread(list, scale,    v, n) {
    n = sorted(list, v)
    return sprintf("%.2f / %.2f / %.2f", v[1] / scale, med(list) / scale, v[n] / scale)
}
function fig(f, a, la, b, lb, scale, unit, goal,    x, y, r, list, ratio) {
    x = med(vals[f, a]); y = med(vals[f, b])
    if (x < 0 || y < 0) return
    for (r = 1; r <= maxrun; r++)
        if ((f, a, r) in at && (f, b, r) in at) list = list " " at[f, a, r] / at[f, b, r]
    ratio = x / y
    printf("%-12s %s %s %s, %s %s %s: ratio %.3f, paired %.3f, goal >= %s %s\n", f, la,
           spread(vals[f, a], scale), unit, lb, spread(vals[f, b], scale), unit, ratio, med(list),
           goal, ratio >= goal ? "met" : "NOT MET")
    printf("| %s | %s: %s | %s: %s | %s | %.3f | %.3f | ≥ %s | %s |\n", f, la, spread(vals[f, a], scale),
           lb, spread(vals[f, b], scale), unit, ratio, med(list), goal, ratio >= goal ? "yes" : "**no**") >> md
}
$1 ~ /^(format|fingerprint|tokens|diagnostics)$/ {
    vals[$1, $2] = vals[$1, $2] " " $4; at[$1, $2, $3] = $4; if ($3 > maxrun) maxrun = $3
}
END {
    print "| figure | quarvel (min / median / max) | against (min / median / max) | unit | ratio of medians | paired | goal | met |" > md
    print "|---|---|---|---|---|---|---|---|" >> md
    fig("format", "quarvel", "format_program", "jsonb", "jsonb_pretty(::jsonb)", 1e6, "MB/s", "2")
    fig("fingerprint", "quarvel", "parse_fingerprint", "check", "parse_check", 1e6, "MB/s", "0.9")
    fig("tokens", "quarvel", "parse_tokens", "series", "generate_series", 1e6, "M rows/s", "0.7")
    fig("diagnostics", "quarvel", "parse_diagnostics", "tree", "count(*) of parse_tree", 1e6, "MB/s", "1")
    printf("(%s, %d cores by nproc, %d rounds)\n", when, cores, maxrun)
    printf("\n(%s, %d cores by nproc, %d rounds)\n", when, cores, maxrun) >> md
}' "$sl_samples"
