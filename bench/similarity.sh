#!/usr/bin/env bash
# Which programs are alike: the quality of parse_shingles on a corpus of
# families and unrelated programs (bench/corpus.pl), and the speed of the
# similarity operator and its index.  Run against a throwaway cluster:
#
#   BENCH_OUT=bench/out/similarity scripts/test-private.sh -- bench/similarity.sh
#
# Quality (2,000 programs: 200 families of an original and 4 variants, and
# 1,000 unrelated programs; every pair compared):
#   - the share of family pairs and of unrelated pairs whose similarity
#     reaches each threshold, and percentiles of both;
#   - recall at the family size minus one: the share of family members whose
#     4 most similar programs are the other 4 members (each of them more
#     similar than any program outside the family; a tie counts as a miss).
# Speed (20,000 programs: 2,000 families of 5 and 10,000 unrelated, in a
# table with a generated shingles column and its shingle_ops index; each
# side a plain statement in a fresh backend, timed by psql, no parallel
# workers, the sides alternating, the first swapping from round to round;
# the ratio taken in each round):
#   top10     the ten programs most like each of 100 programs, through the
#             index, against the same query by a sequential scan (goal 20x)
#   allpairs  every pair at or above the threshold (a self-join through the
#             index) against parse_shingles over the table (goal: at most
#             20 times its time)
#   rate      parse_shingles over the table against parse_check (goal 0.8x
#             of parse_check's source rate)
# The summary goes to $BENCH_OUT/similarity.md, the samples to
# $BENCH_OUT/similarity-samples.txt.
#
# The quality figures at the threshold in force are also taken on corpora of
# other seeds (QUALITY_SEEDS, the first the corpus above), one line each.
#
# Environment: BENCH_OUT (required), BENCH_ROUNDS (default 5), QUALITY_SEEDS
# (default "20261225 1 2 3 4").
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${BENCH_OUT:?}"
mkdir -p "$BENCH_OUT"
BENCH_OUT=$(cd "$BENCH_OUT" && pwd)
rounds=${BENCH_ROUNDS:-5}
seeds=${QUALITY_SEEDS:-20261225 1 2 3 4}
samples="$BENCH_OUT/similarity-samples.txt"
md="$BENCH_OUT/similarity.md"
: >"$samples"

q() { psql -X -q -At -v ON_ERROR_STOP=1 "$@"; }
note() { printf '%s\n' "$*" >&2; }
serial='SET max_parallel_workers_per_gather = 0;'
# milliseconds of one statement in a fresh backend, after the settings
ms() {
    local t
    t=$(q -c "$serial $1" -c '\timing on' -c "$2" | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' | tail -n 1)
    [ -n "$t" ] || { note "no time for: $2"; return 1; }
    echo "$t"
}

note "similarity: the corpora"
perl "$here/corpus.pl" 200 5 1000 >"$BENCH_OUT/quality.tsv"
perl "$here/corpus.pl" 2000 5 10000 7 >"$BENCH_OUT/speed.tsv"
q -c "SET client_min_messages = warning" \
  -c "DROP TABLE IF EXISTS quality, quality_pairs, alike" \
  -c "CREATE TABLE quality (program integer PRIMARY KEY, family integer, member integer, source text NOT NULL)" \
  -c "\\copy quality FROM '$BENCH_OUT/quality.tsv'" \
  -c "CREATE TABLE alike (program integer PRIMARY KEY, family integer, member integer, source text NOT NULL,
        shingles integer[] GENERATED ALWAYS AS (parse_shingles(source)) STORED)" \
  -c "\\copy alike (program, family, member, source) FROM '$BENCH_OUT/speed.tsv'" \
  -c "CREATE INDEX alike_shingles ON alike USING gin (shingles shingle_ops)" \
  -c "VACUUM ANALYZE quality, alike"
threshold=$(q -c "SELECT shingle_similarity('{}', '{}')" -c "SHOW quarvel.similarity_threshold" | tail -n 1)
read -r bytes keys rejected <<<"$(q -F ' ' -c "SELECT sum(octet_length(source)), round(avg(cardinality(shingles)), 1),
    count(*) FILTER (WHERE shingles IS NULL) FROM alike")"
[ "$rejected" = 0 ] || { note "$rejected generated programs rejected"; exit 1; }

# ---- quality
note "similarity: quality, every pair of 2,000 programs"
q -c "CREATE TABLE quality_pairs AS
        SELECT a.program AS a, b.program AS b, coalesce(a.family = b.family, false) AS family,
               shingle_similarity(parse_shingles(a.source), parse_shingles(b.source)) AS similarity
        FROM quality a JOIN quality b ON a.program < b.program"
{
    echo "Quality: 200 families of 5 (an original and 4 variants) and 1,000 unrelated programs;"
    echo "$(q -c "SELECT count(*) FILTER (WHERE family) || ' family pairs and ' || count(*) FILTER (WHERE NOT family)
        || ' unrelated pairs' FROM quality_pairs")."
    echo
    echo "| threshold | family pairs at or above | unrelated pairs at or above |"
    echo "|---|---|---|"
    q -F ' | ' -c "SELECT '| ' || t, round(100 * avg((similarity >= t)::int) FILTER (WHERE family), 2) || ' %',
        round(100 * avg((similarity >= t)::int) FILTER (WHERE NOT family), 4) || ' % |'
        FROM quality_pairs, unnest(array[0.05, 0.08, $threshold, 0.12, 0.15, 0.2, 0.3, 0.5]::real[]) t
        GROUP BY t ORDER BY t"
    echo
    q -F ' ' -c "SELECT 'Family pairs: 1st percentile ' || round(percentile_cont(0.01) WITHIN GROUP (ORDER BY similarity)
            FILTER (WHERE family)::numeric, 3)
        || ', 10th ' || round(percentile_cont(0.1) WITHIN GROUP (ORDER BY similarity) FILTER (WHERE family)::numeric, 3)
        || ', median ' || round(percentile_cont(0.5) WITHIN GROUP (ORDER BY similarity) FILTER (WHERE family)::numeric, 3)
        || '; unrelated pairs: 99.99th percentile '
        || round(percentile_cont(0.9999) WITHIN GROUP (ORDER BY similarity) FILTER (WHERE NOT family)::numeric, 3)
        || ', largest ' || round(max(similarity) FILTER (WHERE NOT family)::numeric, 3) || '.' FROM quality_pairs"
    q -c "WITH sides AS (SELECT a AS p, family, similarity FROM quality_pairs
                         UNION ALL SELECT b, family, similarity FROM quality_pairs),
          per AS (SELECT p, min(similarity) FILTER (WHERE family) AS worst,
                         max(similarity) FILTER (WHERE NOT family) AS best FROM sides GROUP BY p)
          SELECT 'Recall at the family size minus one: ' || round(100 * avg((worst > best)::int), 2)
                 || ' % of the ' || count(*) || ' family members.'
          FROM per JOIN quality ON quality.program = per.p WHERE quality.family IS NOT NULL"
} >"$BENCH_OUT/quality.md"

# the same figures at the threshold in force on corpora of other seeds
note "similarity: quality at the threshold on the corpora of seeds $seeds"
{
    echo
    echo "At the threshold in force ($threshold), on the corpora of \`corpus.pl 200 5 1000 SEED\`:"
    echo
    echo "| seed | family pairs at or above | unrelated pairs at or above | of the pairs at or above, family pairs | recall at the family size minus one |"
    echo "|---|---|---|---|---|"
    for seed in $seeds; do
        perl "$here/corpus.pl" 200 5 1000 "$seed" >"$BENCH_OUT/quality-$seed.tsv"
        q -F ' | ' -c "SET client_min_messages = warning" -c "DROP TABLE IF EXISTS quality_seed, seed_pairs" \
          -c "CREATE TABLE quality_seed (program integer PRIMARY KEY, family integer, member integer, source text NOT NULL)" \
          -c "\\copy quality_seed FROM '$BENCH_OUT/quality-$seed.tsv'" \
          -c "CREATE TABLE seed_pairs AS
                WITH s AS (SELECT program, family, parse_shingles(source) AS shingles FROM quality_seed)
                SELECT a.program AS a, b.program AS b, coalesce(a.family = b.family, false) AS family,
                       shingle_similarity(a.shingles, b.shingles) AS similarity
                FROM s a JOIN s b ON a.program < b.program" \
          -c "WITH sides AS (SELECT a AS p, family, similarity FROM seed_pairs
                             UNION ALL SELECT b, family, similarity FROM seed_pairs),
                per AS (SELECT p, min(similarity) FILTER (WHERE family) AS worst,
                               max(similarity) FILTER (WHERE NOT family) AS best FROM sides GROUP BY p),
                recall AS (SELECT avg((worst > best)::int) AS r FROM per JOIN quality_seed q ON q.program = per.p
                           WHERE q.family IS NOT NULL)
              SELECT '| $seed', round(100 * avg((similarity >= $threshold)::int) FILTER (WHERE family), 2) || ' %',
                     round(100 * avg((similarity >= $threshold)::int) FILTER (WHERE NOT family), 4) || ' % ('
                       || count(*) FILTER (WHERE NOT family AND similarity >= $threshold) || ')',
                     round(100 * avg(family::int) FILTER (WHERE similarity >= $threshold), 2) || ' %',
                     round(100 * (SELECT r FROM recall), 2) || ' % |'
              FROM seed_pairs"
    done
} >>"$BENCH_OUT/quality.md"
q -c "DROP TABLE quality_seed, seed_pairs"
cat "$BENCH_OUT/quality.md" >&2

# ---- speed
top10="SELECT count(*), sum(t.program) FROM (SELECT program, shingles FROM alike WHERE program % 200 = 0) q,
    LATERAL (SELECT s.program FROM alike s WHERE s.shingles %~ q.shingles
             ORDER BY shingle_similarity(s.shingles, q.shingles) DESC, s.program LIMIT 10) t"
noindex='SET enable_bitmapscan = off; SET enable_indexscan = off;'
pairs="SELECT count(*) FROM alike a JOIN alike b ON a.shingles %~ b.shingles AND a.program < b.program"
shingles="SELECT count(*) FROM alike WHERE parse_shingles(source) IS NOT NULL"
check="SELECT count(*) FROM alike WHERE parse_check(source) IS NULL"

[ "$(q -c "$top10")" = "$(q -c "$noindex" -c "$top10")" ] || { note "top10: the index and the scan disagree"; exit 1; }
q -c "EXPLAIN (COSTS OFF) $top10" | grep -q 'Bitmap Index Scan on alike_shingles' ||
    { note "top10: the plan does not use the index"; exit 1; }
q -c "EXPLAIN (COSTS OFF) $pairs" | grep -q 'Bitmap Index Scan on alike_shingles' ||
    { note "allpairs: the plan does not use the index"; exit 1; }
pairs_found=$(q -c "$pairs")
family_pairs=$(q -c "SELECT count(*) FROM alike a JOIN alike b ON a.family = b.family AND a.program < b.program")
family_found=$(q -c "SELECT count(*) FROM alike a JOIN alike b ON a.shingles %~ b.shingles AND a.program < b.program
    AND a.family = b.family")
note "similarity: speed, $rounds rounds, 20,000 programs, $bytes bytes, $keys shingles a program, threshold $threshold"
note "  pairs at or above the threshold: $pairs_found ($family_found of the $family_pairs family pairs)"

# figure NAME SETTINGS_A SQL_A SIDE_A SETTINGS_B SQL_B SIDE_B: samples "figure side round ms"
figure() {
    local r side
    ms "$2" "$3" >/dev/null; ms "$5" "$6" >/dev/null
    for r in $(seq 1 "$rounds"); do
        for side in $([ $((r % 2)) = 1 ] && echo "a b" || echo "b a"); do
            if [ "$side" = a ]; then echo "$1 $4 $r $(ms "$2" "$3")"; else echo "$1 $7 $r $(ms "$5" "$6")"; fi
        done
    done >>"$samples"
}
figure top10 "" "$top10" index "$noindex" "$top10" scan
figure allpairs "" "$pairs" pairs "" "$shingles" shingles
figure rate "" "$shingles" shingles "" "$check" check

# per round: top10 scan/index, allpairs pairs/shingles, rate check/shingles
# (a rate ratio of times: the same bytes on both sides)
awk -v md="$md" -v when="$(date -u '+%Y-%m-%d %H:%M UTC')" -v cores="$(nproc)" '
function sorted(list, v,    n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n
}
function med(v, n) { return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
function spread(list, fmt,    v, n) { n = sorted(list, v); return sprintf(fmt " (" fmt "–" fmt ")", med(v, n), v[1], v[n]) }
function fig(f, a, b, label, goal, better,    r, ratios, x) {
    ratios = ""
    for (r = 1; r <= rounds; r++) ratios = ratios " " t[f, a, r] / t[f, b, r]
    x = spread(ratios, "%.2f")
    split(x, parts, " ")
    met = better == "high" ? (parts[1] + 0 >= goal ? "yes" : "**no**") : (parts[1] + 0 <= goal ? "yes" : "**no**")
    printf("| %s | %s | %s | %s | %s | %s %s |\n", f, spread(ms[f, a], "%.0f"), spread(ms[f, b], "%.0f"),
           label, x, better == "high" ? "≥" : "≤", goal " " met) >> md
    printf("%-9s %-28s %-28s %s %s\n", f, spread(ms[f, a], "%.0f"), spread(ms[f, b], "%.0f"), label, x)
}
{ t[$1, $2, $3] = $4; ms[$1, $2] = ms[$1, $2] " " $4; if ($3 > rounds) rounds = $3 }
END {
    print "| figure | side A, ms: median (min–max) | side B, ms | ratio | ratio per round: median (min–max) | goal |" > md
    print "|---|---|---|---|---|---|" >> md
    fig("top10", "scan", "index", "scan ÷ index", 20, "high")
    fig("allpairs", "pairs", "shingles", "pairs ÷ parse_shingles", 20, "low")
    fig("rate", "check", "shingles", "parse_shingles rate ÷ parse_check rate", 0.8, "high")
    printf("\n(%s, %d cores by nproc; side A of top10 is the sequential scan, of allpairs the self-join, of rate parse_check)\n",
           when, cores) >> md
}' "$samples"
{
    echo
    echo "Speed: 20,000 programs ($bytes bytes, $keys shingles a program on average), threshold $threshold;"
    echo "$pairs_found pairs at or above it, $family_found of them among the $family_pairs family pairs."
} >>"$md"
cat "$md"
