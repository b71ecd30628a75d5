#!/usr/bin/env bash
# The per-call cost of the extension's functions in the planner's units
# (cpu_operator_cost, the cost of one call of a cheap built-in such as
# texteq), the measurement behind the COST each function declares.
#
#   BENCH_OUT=$PWD/bench/out scripts/test-private.sh -- bench/cost.sh
#
# Over COST_PROGRAMS (default 2000) programs of bench/corpus.pl (3 to 7
# functions of 4 to 20 statements, about 2.6 KB each, some with stray bytes,
# stored as the server stores them: compressed), every sample is one plain
# statement timed by psql in a fresh backend, the module loaded before the
# clock starts:
#   scan     SELECT count(*) FROM the table
#   f        SELECT count(f(source)) FROM the table (a set-returning f:
#            SELECT count(*) FROM the table, f(source)); two-argument
#            functions over a table of pairs of programs (each with the next)
#   builtin  SELECT count(*) FROM a table of 2,000,000 short texts WHERE t <> 'a'
#            AND t <> 'b' AND t <> 'c' AND t <> 'd' against count(*) of that
#            table: four texteq calls a row (each a cost of 1 to the planner),
#            about as cheap a call as any the server makes
# The per-call time of f is its statement's time less scan's, over the rows;
# its cost is that over the per-call time of texteq.  A set-returning
# function's COST is per row it returns: its per-call cost over the ROWS it
# declares.  Each figure's rounds give min, median and max; the summary goes
# to standard output and $BENCH_OUT/cost.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${BENCH_OUT:?}
rounds=${BENCH_ROUNDS:-5}
count=${COST_PROGRAMS:-2000}
mkdir -p "$out"
q() { psql -X -q -At -v ON_ERROR_STOP=1 "$@"; }

perl "$here/corpus.pl" 0 1 "$count" >"$out/cost-programs.tsv"
q <<SQL
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS quarvel;
DROP TABLE IF EXISTS cost_programs, cost_many, cost_pairs;
CREATE TABLE cost_programs (n integer, family integer, member integer, source text);
\copy cost_programs FROM '$out/cost-programs.tsv'
CREATE TABLE cost_many AS SELECT 'x' || g % 1000 AS t FROM generate_series(1, 2000000) g;
CREATE TABLE cost_pairs AS
SELECT a.source AS a, b.source AS b, parse_shingles(a.source) AS sa, parse_shingles(b.source) AS sb
  FROM cost_programs a JOIN cost_programs b ON b.n = a.n % $count + 1;
VACUUM ANALYZE cost_programs, cost_many, cost_pairs;
SQL

# name|statement|table its scan is|rows a call is declared to return (1: not a set)
figures=(
  "parse_check|SELECT count(parse_check(source)) FROM cost_programs|cost_programs|1"
  "parse_matches|SELECT count(parse_matches(source, '(loopStmt ... (fnCall))')) FROM cost_programs|cost_programs|1"
  "parse_fingerprint|SELECT count(parse_fingerprint(source)) FROM cost_programs|cost_programs|1"
  "format_program|SELECT count(format_program(source)) FROM cost_programs|cost_programs|1"
  "parse_tree_json|SELECT count(parse_tree_json(source)) FROM cost_programs|cost_programs|1"
  "parse_shingles|SELECT count(parse_shingles(source)) FROM cost_programs|cost_programs|1"
  "parse_tree|SELECT count(*) FROM cost_programs, parse_tree(source)|cost_programs|1000"
  "parse_match|SELECT count(*) FROM cost_programs, parse_match(source, '(fnCall)')|cost_programs|10"
  "parse_tokens|SELECT count(*) FROM cost_programs, parse_tokens(source)|cost_programs|1000"
  "parse_functions|SELECT count(*) FROM cost_programs, parse_functions(source)|cost_programs|10"
  "parse_diagnostics|SELECT count(*) FROM cost_programs, parse_diagnostics(source)|cost_programs|10"
  "parse_similarity|SELECT count(parse_similarity(a, b)) FROM cost_pairs|cost_pairs|1"
  "shingle_similarity|SELECT count(shingle_similarity(sa, sb)) FROM cost_pairs|cost_pairs|1"
  "shingle_similarity_op|SELECT count(*) FILTER (WHERE sa %~ sb) FROM cost_pairs|cost_pairs|1"
  "similar_fragments|SELECT count(*) FROM cost_pairs, similar_fragments(a, b)|cost_pairs|10"
  "parse_diff|SELECT count(*) FROM cost_pairs, parse_diff(a, b)|cost_pairs|20"
  "parse_mapping|SELECT count(*) FROM cost_pairs, parse_mapping(a, b)|cost_pairs|100"
)

# one statement in a fresh backend, the module loaded first; prints its milliseconds
timed() {
    q -c "SELECT parse_check('')" -c '\timing on' -c "$1" | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p'
}

samples="$out/cost-samples.txt"
: >"$samples"
rows_programs=$(q -c 'SELECT count(*) FROM cost_programs')
rows_many=$(q -c 'SELECT count(*) FROM cost_many')
rows_pairs=$(q -c 'SELECT count(*) FROM cost_pairs')
for r in $(seq "$rounds"); do
    for t in cost_programs cost_pairs cost_many; do
        echo "scan/$t $r $(timed "SELECT count(*) FROM $t")" >>"$samples"
    done
    echo "builtin $r $(timed "SELECT count(*) FROM cost_many WHERE t <> 'a' AND t <> 'b' AND t <> 'c' AND t <> 'd'")" >>"$samples"
    for f in "${figures[@]}"; do
        IFS='|' read -r name sql _ _ <<<"$f"
        echo "$name $r $(timed "$sql")" >>"$samples"
    done
done

# per round: per-call µs and the cost; then min, median and max over the rounds
perl - "$samples" "$rows_programs" "$rows_many" "$rows_pairs" "${figures[@]}" <<'PERL' | tee "$out/cost.md"
use strict;
use warnings;
my ($file, $nprog, $nmany, $npairs, @figures) = @ARGV;
my %ms;
open my $fh, '<', $file or die;
while (<$fh>) { my ($k, $r, $v) = split; $ms{$k}{$r} = $v; }
my @rounds = sort { $a <=> $b } keys %{ $ms{builtin} };
my %rows = (cost_programs => $nprog, cost_pairs => $npairs, cost_many => $nmany);
sub spread { my @v = sort { $a <=> $b } @_; sprintf '%s / %s / %s', map { $_ < 10 ? sprintf('%.3g', $_) : sprintf('%.0f', $_) } $v[0], $v[$#v / 2], $v[-1] }
my %eq = map { $_ => ($ms{builtin}{$_} - $ms{'scan/cost_many'}{$_}) * 1000 / (4 * $nmany) } @rounds;
printf "texteq, the unit: %s µs a call (min / median / max of %d rounds)\n\n", spread(values %eq), scalar @rounds;
print "| function | µs a call (min / median / max) | cost a call | declared ROWS | COST (a row) |\n|---|---|---|---|---|\n";
for my $f (@figures)
{
    my ($name, undef, $table, $rows) = split /\|/, $f;
    my @us = map { ($ms{$name}{$_} - $ms{"scan/$table"}{$_}) * 1000 / $rows{$table} } @rounds;
    my @cost = map { $us[$_] / $eq{ $rounds[$_] } } 0 .. $#rounds;
    my @median = sort { $a <=> $b } @cost;
    printf "| %s | %s | %s | %s | %.0f |\n", $name, spread(@us), spread(@cost), $rows == 1 ? '-' : $rows,
        $median[$#median / 2] / $rows;
}
PERL
