#!/usr/bin/env bash
# The stateless functions' figures, against the server's own JSON functions
# over documents of the same sizes.  Sourced by bench/lib/figures.sh, or run
# by itself against a throwaway cluster:
#
#   BENCH_OUT=bench/out scripts/with-cluster.sh bench/lib/stateless.sh
#
# Every sample is one plain statement in a fresh backend (a new psql), timed
# by psql (\timing); the two sides of a figure alternate, the first side
# swapping from round to round.  Samples go to $BENCH_OUT/samples.txt as
# "figure side run value" lines (value: a rate); a summary of these figures
# is printed and written to $BENCH_OUT/stateless.md.
#
#   validate   parse_check(source) IS NULL over the programs, bytes/s,
#              against doc::json IS NOT NULL over the documents
#   trees      rows/s of SELECT count(*), sum(depth) FROM programs,
#              parse_tree(source), against the eight columns derived from
#              generate_series (the bench's extract comparison), called as
#              parse_tree is: once per program, as many rows as its tree
#              has nodes (programs.nodes); trees/onecall is the same against
#              one generate_series of all the rows, whose 35 million rows
#              spill from its tuplestore to a temporary file at the default
#              work_mem (no call of parse_tree does)
#   treejson   jsonb bytes made per second by parse_tree_json(source)
#              against doc::jsonb (a program's tree is some 90 times its
#              text, a document's jsonb 1.4 times)
#   parallel   the trees query with 4 workers against none
# validate, trees and treejson are measured over the whole table and over
# each layout (figure/dense, figure/indented).  The programs and documents
# are generated once into $BENCH_OUT/stateless/ (150 MB, about 35 s).
#
# Environment: BENCH_OUT (required), BENCH_ROUNDS (default 5),
# STATELESS_FIGURES (default "validate trees treejson parallel"),
# STATELESS_PROGRAMS (default 20000),
# STATELESS_LOAD_ONLY=1 (load the tables, measure nothing).
set -euo pipefail
sl_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sl_out=${BENCH_OUT:?}
sl_rounds=${BENCH_ROUNDS:-5}
sl_samples="$sl_out/samples.txt"
sl_figures=${STATELESS_FIGURES:-validate trees treejson parallel}
sl_count=${STATELESS_PROGRAMS:-20000}
mkdir -p "$sl_out/stateless"
touch "$sl_samples"
# the samples of an earlier run of the figures measured now go
[ "${STATELESS_LOAD_ONLY:-0}" = 1 ] || sed -i -E "/^($(tr ' ' '|' <<<"$sl_figures"))(\/[a-z]+)? /d" "$sl_samples"

# the helpers figures.sh defines, when run by itself
declare -F q >/dev/null || q() { psql -X -q -At -v ON_ERROR_STOP=1 "$@"; }
declare -F note >/dev/null || note() { printf '%s\n' "$*" >&2; }
declare -F order >/dev/null || order() { if [ $(( $1 % 2 )) = 1 ]; then echo "$2 $3"; else echo "$3 $2"; fi; }
sl_want() { [[ " $sl_figures " == *" $1 "* ]]; }

# ---- inputs: programs and JSON documents, the same bytes on every machine
sl_generate() {			# count programs.tsv docs.tsv
    perl - "$@" <<'PERL'
use strict;
use warnings;
my ($count, $pfile, $dfile) = @ARGV;
my $seed = 20261222;
sub rnd {
    my $n = shift;
    $seed = ($seed * 1103515245 + 12345) % 2147483648;
    return int($seed / 65536) % $n;
}
sub frac { (rnd(32768) * 32768 + rnd(32768)) / 1073741824 }
my %keyword = map { $_ => 1 } qw(int void float loop end return);

# dense: one-letter names, no blanks but where a token needs one
sub dname { my $s = chr(97 + rnd(26)); $s .= rnd(10) if rnd(2); $s }
sub dconst { rnd(2) ? rnd(1000) : "'" . dname() . "'" }
sub dsimple {
    my $r = rnd(100);
    return dname() . '(' . dconst() . ')' if $r < 55;
    return 'int ' . dname() . '=' . dconst() . ';' if $r < 80;
    return 'float ' . dname() . ';';
}
sub dstmt {
    my $depth = shift;
    return 'loop ' . join('', map { dstmt($depth + 1) . ';' } 1 .. 1 + rnd(3)) . 'end'
        if $depth < 2 && rnd(100) < 10;
    return dsimple();
}
sub dexpr {
    my @t = map { my $r = rnd(3); $r == 0 ? dname() : $r == 1 ? dname() . '(' . dconst() . ')' : dconst() }
        1 .. 1 + rnd(3);
    my $e = shift @t;
    $e .= (rnd(2) ? '*' : '/') . $_ for @t;
    return $e;
}
sub dfunction {
    my ($room, $max) = @_;
    my $type = (qw(int int float void))[rnd(4)];
    my $head = "$type " . dname() . '(' . (qw(int float))[rnd(2)] . ' ' . dname()
        . (rnd(2) ? '=' . dconst() : '') . ';){';
    my $tail = 'return ' . dexpr() . ';};';
    my $body = '';
    my $n = 0;
    while ($n < $max) {
        my $s = dstmt(0) . ';';
        last if $n > 0 && length($head) + length($body) + length($s) + length($tail) > $room;
        $body .= $s;
        $n++;
    }
    return $head . $body . $tail;
}

# indented: names of 5-12 letters, one statement a line
sub iname {
    my $s;
    do {
        $s = join('', map { chr(97 + rnd(26)) } 1 .. 5 + rnd(8));
    } while ($keyword{$s});
    return $s;
}
sub iconst { rnd(3) ? rnd(100000) : "'" . iname() . "'" }
sub isimple {
    my $r = rnd(100);
    return iname() . '(' . iconst() . ');' if $r < 55;
    return 'int ' . iname() . ' = ' . iconst() . ';;' if $r < 80;
    return 'float ' . iname() . ';;';
}
sub istmt {
    my ($indent, $depth) = @_;
    if ($depth < 2 && rnd(100) < 10) {
        return "${indent}loop\n" . join('', map { istmt("$indent    ", $depth + 1) } 1 .. 1 + rnd(3))
            . "${indent}end;\n";
    }
    return $indent . isimple() . "\n";
}
sub iexpr {
    my @t = map { my $r = rnd(3); $r == 0 ? iname() : $r == 1 ? iname() . '(' . iconst() . ')' : iconst() }
        1 .. 1 + rnd(3);
    my $e = shift @t;
    $e .= (rnd(2) ? ' * ' : ' / ') . $_ for @t;
    return $e;
}
sub ifunction {
    my ($room, $max) = @_;
    my $type = (qw(int int float void))[rnd(4)];
    my $head = "$type " . iname() . '(' . (qw(int float))[rnd(2)] . ' ' . iname()
        . (rnd(2) ? ' = ' . iconst() : '') . ";) {\n";
    my $tail = '    return ' . iexpr() . ";\n};\n";
    my $body = '';
    my $n = 0;
    while ($n < $max) {
        my $s = istmt('    ', 0);
        last if $n > 0 && length($head) + length($body) + length($s) + length($tail) > $room;
        $body .= $s;
        $n++;
    }
    return $head . $body . $tail;
}

# a JSON document of exactly $size bytes, dense or indented like the program
sub jword { join('', map { chr(97 + rnd(26)) } 1 .. 1 + rnd($_[0])) }
sub jobject {
    my $dense = shift;
    if ($dense) {
        return sprintf('{"id":%d,"f":"%s","a":[%d,"%s"],"ok":%s}', rnd(1000), jword(2), rnd(1000),
                       jword(2), rnd(2) ? 'true' : 'null');
    }
    return sprintf("    {\n        \"id\": %d,\n        \"name\": \"%s\",\n        \"args\": [%d, \"%s\"],\n"
                   . "        \"scope\": {\"depth\": %d, \"inLoop\": %s}\n    }",
                   rnd(100000), jword(12), rnd(100000), jword(12), rnd(3), rnd(2) ? 'true' : 'false');
}
sub document {
    my ($size, $dense) = @_;
    my ($open, $sep, $close) = $dense ? ('[', ',', ']') : ("[\n", ",\n", "\n]\n");
    my $out = $open;
    my $items = 0;
    while (1) {
        my $o = jobject($dense);
        $o = rnd(1000) if length($out) + length($sep) + length($o) + length($close) > $size;
        last if length($out) + length($sep) + length($o) + length($close) > $size;
        $out .= ($items++ ? $sep : '') . $o;
    }
    return $out . ' ' x ($size - length($out) - length($close)) . $close;
}

sub copyfield { my $s = shift; $s =~ s/\\/\\\\/g; $s =~ s/\n/\\n/g; $s =~ s/\t/\\t/g; $s }

open(my $p, '>', $pfile) or die "$pfile: $!";
open(my $d, '>', $dfile) or die "$dfile: $!";
for my $i (1 .. $count) {
    my $dense = $i % 2;
    # sizes from 100 bytes to 20 KB, evenly spread in their logarithm
    my $target = int(100 * 200 ** frac());
    my $prog = '';
    while (length($prog) < $target) {
        my $room = $target - length($prog);
        $prog .= $dense ? dfunction($room, 1500) : ifunction($room, 600);
    }
    my $style = $dense ? 'dense' : 'indented';
    print $p "$i\t$style\t", copyfield($prog), "\n";
    print $d "$i\t$style\t", copyfield(document(length($prog), $dense)), "\n";
}
close($p) or die;
close($d) or die;
PERL
}

# made once for each version of the generator and count (about 35 s)
sl_key=$(sed -n "/^sl_generate() {/,/^PERL\$/p" "${BASH_SOURCE[0]}" | cksum | cut -d " " -f 1)-$sl_count
sl_pfile="$sl_out/stateless/programs-$sl_key.tsv"
sl_dfile="$sl_out/stateless/docs-$sl_key.tsv"
if [ ! -s "$sl_pfile" ] || [ ! -s "$sl_dfile" ]; then
    note "stateless: generating $sl_count programs and documents"
    rm -f "$sl_out"/stateless/programs-*.tsv "$sl_out"/stateless/docs-*.tsv
    sl_generate "$sl_count" "$sl_pfile.tmp" "$sl_dfile.tmp"
    mv "$sl_pfile.tmp" "$sl_pfile"; mv "$sl_dfile.tmp" "$sl_dfile"
fi
q -f "$sl_here/stateless.sql" >/dev/null
q -c "\\copy programs (id, style, source) FROM '$sl_pfile'" \
  -c "\\copy docs FROM '$sl_dfile'" -c 'VACUUM ANALYZE programs, docs' >/dev/null
# each program's node count, for the generate_series side of trees; the
# table rewritten afterwards, so that it is as compact as a fresh load
q -c "UPDATE programs p SET nodes = t.n FROM (SELECT q.id, count(*)::integer AS n
        FROM programs q, parse_tree(q.source) GROUP BY q.id) AS t WHERE t.id = p.id" \
  -c 'VACUUM FULL programs' -c 'VACUUM ANALYZE programs' >/dev/null

read -r sl_pbytes sl_dbytes sl_rejected sl_invalid sl_dense sl_min sl_max <<<"$(q -F ' ' -c "
    SELECT (SELECT sum(octet_length(source)) FROM programs),
           (SELECT sum(octet_length(doc)) FROM docs),
           (SELECT count(*) FROM programs WHERE parse_check(source) IS NOT NULL),
           (SELECT count(*) FROM docs WHERE doc::json IS NULL),
           (SELECT count(*) FROM programs WHERE style = 'dense'),
           (SELECT min(octet_length(source)) FROM programs),
           (SELECT max(octet_length(source)) FROM programs)")"
[ "$sl_pbytes" = "$sl_dbytes" ] || { note "documents are $sl_dbytes bytes, programs $sl_pbytes"; exit 1; }
[ "$sl_rejected" = 0 ] || { note "$sl_rejected generated programs rejected"; exit 1; }
note "stateless: $sl_count programs ($sl_dense dense), $sl_pbytes bytes, $sl_min to $sl_max bytes each"
# STATELESS_LOAD_ONLY=1: the tables alone, for another script's figures (bench/ab.sh)
if [ "${STATELESS_LOAD_ONLY:-0}" = 1 ]; then return 0 2>/dev/null || exit 0; fi

# one statement in a fresh backend after the settings; prints its milliseconds
sl_serial='SET max_parallel_workers_per_gather = 0;'
sl_parallel='SET max_parallel_workers_per_gather = 4; SET parallel_setup_cost = 0;
    SET parallel_tuple_cost = 0; SET min_parallel_table_scan_size = 0;'
sl_time() {
    local t
    t=$(q -c "$1" -c '\timing on' -c "$2" | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' | tail -n 1)
    [ -n "$t" ] || { note "no time for: $2"; return 1; }
    echo "$t"
}
sl_rate() { awk -v n="$1" -v ms="$2" 'BEGIN { printf "%.1f\n", n / (ms / 1000) }'; }

# the statements of each figure, over the whole table ('') or one layout
sl_where() { [ -z "$1" ] || echo " AND style = '$1'"; }
# (the layout's rows come from a subquery: in a plain WHERE the planner
# would call parse_check, or the cast, before it compares the layout)
sl_from() { if [ -z "$2" ]; then echo "$1"; else echo "(SELECT * FROM $1 WHERE style = '$2' OFFSET 0) AS $1"; fi; }
sl_check() { echo "SELECT count(*) FROM $(sl_from programs "$1") WHERE parse_check(source) IS NULL"; }
sl_json() { echo "SELECT count(*) FROM $(sl_from docs "$1") WHERE doc::json IS NOT NULL"; }
sl_trees() { echo "SELECT count(*), sum(depth) FROM programs, parse_tree(source) WHERE true$(sl_where "$1")"; }
sl_treejson() { echo "SELECT sum(pg_column_size(parse_tree_json(source))) FROM programs WHERE true$(sl_where "$1")"; }
sl_jsonb() { echo "SELECT sum(pg_column_size(doc::jsonb)) FROM docs WHERE true$(sl_where "$1")"; }
# the 8 columns derived from generate_series, aggregated as the bench's
# extract comparison does (bench_series in setup.sql): for each program as
# many rows as its tree has nodes, over the same programs as sl_trees
sl_rowcols="SELECT i - 1 AS id, -1 AS version, -1 AS refversion,
               (CASE WHEN i % 3 = 0 THEN 'a' ELSE '-' END)::char(1) AS op,
               CASE WHEN i % 3 = 0 THEN 'w' || i ELSE '--' END AS content,
               CASE WHEN i % 3 = 0 THEN 'ID' ELSE 'stmt' END AS nodename,
               i AS nextsibling, i - 2 AS parent"
sl_series() { echo "SELECT count(*), sum(row.id + parent), max(length(content)) FROM programs, LATERAL (
        $sl_rowcols FROM generate_series(1, programs.nodes) AS g(i)) AS row WHERE true$(sl_where "$1")"; }
# n rows of the same in one call
sl_series1() { echo "SELECT count(*), sum(id + parent), max(length(content)) FROM (
        $sl_rowcols FROM generate_series(1, $1) AS g(i)) AS row"; }

# figure side1 set1 sql1 amount1 side2 set2 sql2 amount2: the two sides
# alternating for the rounds, after one untimed run of each
sl_figure() {
    local r side ms
    sl_time "$3" "$4" >/dev/null; sl_time "$7" "$8" >/dev/null
    for r in $(seq 1 "$sl_rounds"); do
        for side in $(order "$r" 1 2); do
            if [ "$side" = 1 ]; then
                ms=$(sl_time "$3" "$4"); echo "$1 $2 $r $(sl_rate "$5" "$ms")"
            else
                ms=$(sl_time "$7" "$8"); echo "$1 $6 $r $(sl_rate "$9" "$ms")"
            fi >>"$sl_samples"
        done
    done
}
# what a figure's statement returns first (its count or sum), untimed
sl_amount() { q -c "$sl_serial" -c "$1" | cut -d '|' -f 1; }

sl_styles=("" dense indented)
sl_name() { echo "$1${2:+/$2}"; }

if sl_want validate; then
    note "stateless validate: $sl_rounds rounds, whole table, dense, indented"
    for s in "${sl_styles[@]}"; do
        n=$(q -c "SELECT sum(octet_length(source)) FROM programs WHERE true$(sl_where "$s")")
        sl_figure "$(sl_name validate "$s")" quarvel "$sl_serial" "$(sl_check "$s")" "$n" \
            json "$sl_serial" "$(sl_json "$s")" "$n"
    done
fi

if sl_want trees; then
    note "stateless trees: $sl_rounds rounds, whole table, dense, indented"
    for s in "${sl_styles[@]}"; do
        n=$(sl_amount "$(sl_trees "$s")")
        m=$(sl_amount "$(sl_series "$s")")
        [ "$n" = "$m" ] || { note "parse_tree made $n rows, the generate_series side $m"; exit 1; }
        note "  ${s:-all}: $n rows"
        sl_figure "$(sl_name trees "$s")" quarvel "$sl_serial" "$(sl_trees "$s")" "$n" \
            series "$sl_serial" "$(sl_series "$s")" "$n"
    done
    n=$(sl_amount "$(sl_trees '')")
    note "  all, against one generate_series call"
    sl_figure trees/onecall quarvel "$sl_serial" "$(sl_trees '')" "$n" \
        series "$sl_serial" "$(sl_series1 "$n")" "$n"
fi

if sl_want treejson; then
    note "stateless treejson: $sl_rounds rounds, whole table, dense, indented"
    for s in "${sl_styles[@]}"; do
        n=$(sl_amount "$(sl_treejson "$s")"); m=$(sl_amount "$(sl_jsonb "$s")")
        note "  ${s:-all}: parse_tree_json makes $n bytes of jsonb, ::jsonb $m from $(q -c \
            "SELECT sum(octet_length(source)) FROM programs WHERE true$(sl_where "$s")") bytes of text"
        sl_figure "$(sl_name treejson "$s")" quarvel "$sl_serial" "$(sl_treejson "$s")" "$n" \
            jsonb "$sl_serial" "$(sl_jsonb "$s")" "$m"
    done
fi

if sl_want parallel; then
    sl_plan=$(q -c "$sl_parallel" -c "EXPLAIN (ANALYZE, COSTS OFF) $(sl_trees '')")
    sl_launched=$(sed -n 's/.*Workers Launched: \([0-9]*\).*/\1/p' <<<"$sl_plan")
    [ "${sl_launched:-0}" = 4 ] || { note "the parallel plan launched ${sl_launched:-no} workers:"; note "$sl_plan"; exit 1; }
    n=$(sl_amount "$(sl_trees '')")
    note "stateless parallel: $sl_rounds rounds, 4 workers launched, $(nproc) cores"
    sl_figure parallel workers4 "$sl_parallel" "$(sl_trees '')" "$n" \
        workers0 "$sl_serial" "$(sl_trees '')" "$n"
fi

# ---- the summary of these figures: medians, ratio of medians, paired ratio
awk -v md="$sl_out/stateless.md" -v cores="$(nproc)" -v when="$(date -u '+%Y-%m-%d %H:%M UTC')" '
function med(list,    n, i, j, t, v) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n == 0 ? -1 : n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function paired(f, a, b,    r, list) {
    for (r = 1; r <= maxrun; r++)
        if ((f, a, r) in at && (f, b, r) in at) list = list " " at[f, a, r] / at[f, b, r]
    return med(list)
}
function fig(f, a, la, b, lb, scale, unit, goal,    x, y, ratio, met) {
    x = med(vals[f, a]); y = med(vals[f, b])
    if (x < 0 || y < 0) return
    ratio = x / y; met = goal == "-" ? "-" : ratio >= goal ? "yes" : "**no**"
    printf("%-10s %-24s %-24s ratio %6.3f  paired %5.3f  goal %s %s\n", f,
           la " " sprintf("%.2f", x / scale) unit, lb " " sprintf("%.2f", y / scale) unit,
           ratio, paired(f, a, b), goal == "-" ? "none" : ">= " goal, met == "yes" ? "met" : met == "-" ? "-" : "NOT MET")
    printf("| %s | %s: %.2f%s | %s: %.2f%s | %.3f | %.3f | %s | %s |\n", f, la, x / scale, unit,
           lb, y / scale, unit, ratio, paired(f, a, b), goal == "-" ? "—" : "≥ " goal,
           met == "-" ? "—" : met) >> md
}
$1 ~ /^(validate|trees|treejson|parallel)(\/(dense|indented|onecall))?$/ {
    vals[$1, $2] = vals[$1, $2] " " $4; at[$1, $2, $3] = $4; if ($3 > maxrun) maxrun = $3
}
END {
    print "| figure | quarvel (median) | against (median) | ratio | paired | goal | met |" > md
    print "|---|---|---|---|---|---|---|" >> md
    split(",/dense,/indented", styles, ",")
    for (k = 1; k <= 3; k++)
        fig("validate" styles[k], "quarvel", "parse_check", "json", "::json", 1e6, " MB/s", "0.6")
    for (k = 1; k <= 3; k++)
        fig("trees" styles[k], "quarvel", "parse_tree", "series", "generate_series", 1e6, " M rows/s", "0.7")
    fig("trees/onecall", "quarvel", "parse_tree", "series", "generate_series (1 call)", 1e6, " M rows/s", "-")
    for (k = 1; k <= 3; k++)
        fig("treejson" styles[k], "quarvel", "parse_tree_json", "jsonb", "::jsonb", 1e6, " MB/s", "1")
    fig("parallel", "workers4", "4 workers", "workers0", "no workers", 1e6, " M rows/s",
        cores >= 6 ? "3" : "0")
    printf("(%d cores)\n", cores)
    printf("\n(%s, %d cores by nproc, %d rounds)\n", when, cores, maxrun) >> md
}' "$sl_samples"
