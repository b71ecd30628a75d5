#!/usr/bin/env bash
# parse_check over the stateless benchmark's 20,000 programs against ::json
# validation of arrays of small objects, one JSON text per program and of
# exactly its size in bytes, read from a table:
#
#   [{"id":17,"name":"gamma812","k":40,"ok":true,"v":1.5,"tags":["x","tick"]},...]
#
# (the objects' fields vary; the last object's name is lengthened or cut so
# that the text has the program's size, with no blank in it).  Run against a
# throwaway cluster:
#
#   BENCH_OUT=bench/out/objects scripts/test-private.sh -- bench/objects.sh
#
# Each side is a plain statement in a fresh backend, timed by psql, the
# sides alternating, the first swapping from round to round, no parallel
# workers:
#   SELECT count(*) FROM programs WHERE parse_check(source) IS NULL
#   SELECT count(*) FROM objdocs WHERE (j::json) IS NOT NULL
# Rates in source bytes per second; min / median / max of each side, the
# ratio of the medians and the median of the per-round ratios (goal 0.6).
# Samples go to $BENCH_OUT/objects-samples.txt, the summary to
# $BENCH_OUT/objects.md.
#
# Environment: BENCH_OUT (required), BENCH_ROUNDS (default 5),
# OBJECTS_STYLES (default "all": the whole table; add "dense indented" for
# the programs of each layout against their texts).
set -euo pipefail
ob_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${BENCH_OUT:?}"
mkdir -p "$BENCH_OUT"
BENCH_OUT=$(cd "$BENCH_OUT" && pwd)

# the programs table and the timing helpers of the stateless figures,
# none of its own figures run
STATELESS_FIGURES=" " . "$ob_here/lib/stateless.sh"
sl_samples="$BENCH_OUT/objects-samples.txt"
: >"$sl_samples"

# one JSON text of each program's size, made from the sizes in the table
note "objects: making one array of small objects for each program"
q -c "\\copy (SELECT id, style, octet_length(source) FROM programs ORDER BY id) TO STDOUT" |
perl -e '
use strict;
use warnings;
my $seed = 20270104;
sub rnd {
    my $n = shift;
    $seed = ($seed * 1103515245 + 12345) % 2147483648;
    return int($seed / 65536) % $n;
}
my @words = qw(alpha beta gamma delta epsilon zeta eta theta iota kappa lambda);
my @tags = qw(x tick y node io fast z);
sub name { $words[rnd(scalar @words)] . rnd(1000) }
# the values of an object but its name, drawn once; its text with any name
sub draw {
    my @tag = map { "\"" . $tags[rnd(scalar @tags)] . "\"" } 1 .. 1 + rnd(3);
    return [rnd(1000), rnd(100), rnd(2) ? "true" : "false", rnd(10), rnd(10), join(",", @tag)];
}
sub object {
    my ($v, $name) = @_;
    return sprintf(q({"id":%d,"name":"%s","k":%d,"ok":%s,"v":%d.%d,"tags":[%s]}), $v->[0], $name, @$v[1 .. 5]);
}
while (my $line = <STDIN>) {
    chomp $line;
    my ($id, $style, $size) = split /\t/, $line;
    my @items;
    my $length = 1;			# "[" and "]", less the first separator
    my $v;
    while (1) {
        $v = draw();
        my $o = object($v, name());
        last if $length + 1 + length($o) > $size;
        push @items, $o;
        $length += 1 + length($o);
    }
    die "program $id: $size bytes, too short for one object\n" unless @items;
    # the room left: one more object whose name fills it, or else the last
    # object a longer name
    my $room = $size - $length;
    my $bare = length(object($v, ""));
    if ($room >= 1 + $bare) {
        push @items, object($v, "n" x ($room - 1 - $bare));
    } else {
        my $pad = "m" x $room;
        $items[-1] =~ s/"name":"/"name":"$pad/;
    }
    my $text = "[" . join(",", @items) . "]";
    die "object text of $id: " . length($text) . " bytes, not $size\n" unless length($text) == $size;
    print "$id\t$style\t$text\n";
}' >"$BENCH_OUT/objdocs.tsv"
q -c "SET client_min_messages = warning" -c "DROP TABLE IF EXISTS objdocs" \
  -c "CREATE TABLE objdocs (id integer PRIMARY KEY, style text NOT NULL, j text NOT NULL)" \
  -c "\\copy objdocs FROM '$BENCH_OUT/objdocs.tsv'" -c "VACUUM ANALYZE objdocs" >/dev/null

read -r ob_pbytes ob_jbytes ob_invalid ob_other <<<"$(q -F ' ' -c "
    SELECT (SELECT sum(octet_length(source)) FROM programs),
           (SELECT sum(octet_length(j)) FROM objdocs),
           (SELECT count(*) FROM objdocs WHERE j::json IS NULL),
           (SELECT count(*) FROM programs p JOIN objdocs o USING (id)
             WHERE octet_length(p.source) <> octet_length(o.j))")"
[ "$ob_pbytes" = "$ob_jbytes" ] && [ "$ob_other" = 0 ] ||
    { note "object texts are $ob_jbytes bytes, programs $ob_pbytes ($ob_other of other sizes)"; exit 1; }
[ "$ob_invalid" = 0 ] || { note "$ob_invalid object texts invalid"; exit 1; }
note "objects: $(q -c "SELECT count(*) FROM objdocs") texts, $ob_jbytes bytes, as the programs;" \
    "$(q -c "SELECT pg_total_relation_size('programs') / 1000000") MB of programs," \
    "$(q -c "SELECT pg_total_relation_size('objdocs') / 1000000") MB of objects (with TOAST)"
note "  e.g. $(q -c "SELECT left(j, 160) FROM objdocs WHERE id = 1")"

ob_check() { echo "SELECT count(*) FROM $(sl_from programs "$1") WHERE parse_check(source) IS NULL"; }
ob_json() { echo "SELECT count(*) FROM $(sl_from objdocs "$1") WHERE (j::json) IS NOT NULL"; }
note "objects: $sl_rounds rounds, $(nproc) cores, load $(cut -d ' ' -f 1-3 /proc/loadavg)"
for s in ${OBJECTS_STYLES:-all}; do
    [ "$s" = all ] && s=
    n=$(q -c "SELECT sum(octet_length(source)) FROM programs WHERE true$(sl_where "$s")")
    sl_figure "$(sl_name objects "$s")" quarvel "$sl_serial" "$(ob_check "$s")" "$n" \
        json "$sl_serial" "$(ob_json "$s")" "$n"
done
note "objects: done, load $(cut -d ' ' -f 1-3 /proc/loadavg)"

# the summary: min / median / max of each side, ratio of the medians,
# median of the per-round ratios
awk -v md="$BENCH_OUT/objects.md" -v cores="$(nproc)" -v when="$(date -u '+%Y-%m-%d %H:%M UTC')" \
    -f "$ob_here/lib/median.awk" -f <(cat <<'AWK'
function side(f, s,    v, n) {
    n = sorted(vals[f, s], v)
    m[f, s] = med(v, n)
    return sprintf("%.1f / %.1f / %.1f MB/s", v[1] / 1e6, m[f, s] / 1e6, v[n] / 1e6)
}
{
    vals[$1, $2] = vals[$1, $2] " " $4; at[$1, $2, $3] = $4; if ($3 > maxrun) maxrun = $3
    if (!($1 in seen)) { seen[$1] = 1; figs[++nfigs] = $1 }
}
END {
    print "| figure | parse_check min / median / max | ::json of small objects | ratio | paired (min–max) | goal | met |" > md
    print "|---|---|---|---|---|---|---|" >> md
    for (k = 1; k <= nfigs; k++) {
        f = figs[k]
        x = side(f, "quarvel"); y = side(f, "json")
        list = ""
        for (r = 1; r <= maxrun; r++)
            if ((f, "quarvel", r) in at && (f, "json", r) in at) list = list " " at[f, "quarvel", r] / at[f, "json", r]
        n = sorted(list, pr)
        ratio = m[f, "quarvel"] / m[f, "json"]
        printf("%-18s %s against %s  ratio %.3f  paired %.3f (%.3f–%.3f)  goal >= 0.6 %s\n", f, x, y,
               ratio, med(pr, n), pr[1], pr[n], ratio >= 0.6 ? "met" : "NOT MET")
        printf("| %s | %s | %s | %.3f | %.3f (%.3f–%.3f) | ≥ 0.6 | %s |\n", f, x, y, ratio, med(pr, n),
               pr[1], pr[n], ratio >= 0.6 ? "yes" : "**no**") >> md
    }
    printf("\n(%s, %d cores by nproc, %d rounds)\n", when, cores, maxrun) >> md
}
AWK
) "$sl_samples"
cat "$BENCH_OUT/objects.md"
