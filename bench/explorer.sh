#!/usr/bin/env bash
# How long the explorer page (quarvel-tree --format=html) takes to open in
# headless chromium: a 1 MB program's page against the worked example's
# (the browser's and the page's fixed cost), the two sides alternating, each
# sample a fresh chromium process with a throwaway profile.  A sample is
# what the page measures itself (#selftest&measure): from the start of the
# navigation to the first source lines and outline rows laid out, so the
# file read, the HTML and JSON parse, the model and the first drawing; then
# the time a click on an outline row (the deepest node) and a click in the
# source (the middle line) take, layout included.  The wall time of the
# chromium process and the time quarvel-tree takes to write the page are
# shown beside.
#
#   scripts/test-private.sh -- bench/explorer.sh      (or scripts/with-cluster.sh
#                                                      after scripts/build.sh)
#
# Environment: BENCH_ROUNDS (default 7), BENCH_OUT (default bench/out).
# Not part of the tests: the figures are times, never pass/fail.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${BENCH_ROUNDS:-7}
out=${BENCH_OUT:-$PWD/bench/out}/explorer
mkdir -p "$out"
chmod 755 "$out"
: "${PGHOST:?run under scripts/with-cluster.sh or scripts/test-private.sh --}"

db=quarvel_bench_explorer
psql -X -q -v ON_ERROR_STOP=1 -c "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db"
psql -X -q -v ON_ERROR_STOP=1 -d $db -c 'CREATE EXTENSION quarvel'
trap 'psql -X -q -c "DROP DATABASE IF EXISTS $db" >/dev/null 2>&1 || true' EXIT

perl bench/gen.pl program 1000000 >"$out/big.qv"
cp examples/worked.qv "$out/small.qv"
for side in big small; do
    start=$(date +%s.%N)
    PGDATABASE=$db ./quarvel-tree --format=html --selftest "$out/$side.qv" >"$out/$side.html"
    end=$(date +%s.%N)
    echo "write $side $(echo "($end - $start) * 1000" | bc -l)" >"$out/write-$side.txt"
done
# the deepest node and the middle line of the big program, for the clicks
deep=$(psql -X -At -d $db -v ON_ERROR_STOP=1 <<SQL
\\set src \`cat $out/big.qv\`
SELECT id FROM parse_tree(:'src') ORDER BY depth DESC, id LIMIT 1;
SQL
)
mid=$(( $(wc -l <"$out/big.qv") / 2 ))

chromium_args=(--headless --disable-gpu --no-first-run --no-default-browser-check --disable-extensions
               --disable-background-networking --disable-sync --window-size=1200,800)
[ "$(id -u)" = 0 ] && chromium_args+=(--no-sandbox)

sample() {		# side round
    local side=$1 round=$2 profile url dom start end
    profile=$(mktemp -d)
    url="file://$out/$side.html#selftest&measure"
    [ "$side" = big ] && url+="&select=$deep&click=$mid:5"
    start=$(date +%s.%N)
    dom=$(chromium "${chromium_args[@]}" --user-data-dir="$profile" --dump-dom "$url" 2>"$out/chromium.err" ||
          { [ "$(id -u)" != 0 ] && grep -qi sandbox "$out/chromium.err" &&
            chromium "${chromium_args[@]}" --no-sandbox --user-data-dir="$profile" --dump-dom "$url" 2>>"$out/chromium.err"; })
    end=$(date +%s.%N)
    rm -rf "$profile"
    perl -MJSON::PP -e '
        my ($side, $round, $wall) = @ARGV;
        local $/; my $dom = <STDIN>;
        my ($j) = $dom =~ m{<pre id="selftest-result">([^<]*)</pre>} or die "no report\n";
        $j =~ s/&quot;/"/g; $j =~ s/&lt;/</g; $j =~ s/&gt;/>/g; $j =~ s/&amp;/&/g;
        my $r = decode_json($j);
        print "open $side $round $r->{ready}\n";
        print "wall $side $round $wall\n";
        print "select $side $round $r->{select}[0]{ms}\n" if @{ $r->{select} };
        print "click $side $round $r->{click}[0]{ms}\n" if @{ $r->{click} };
        print STDERR "$side: $r->{nodes} nodes, $r->{lines} lines\n" if $round == 1;
    ' "$side" "$round" "$(echo "($end - $start) * 1000" | bc -l)" <<<"$dom"
}

: >"$out/samples.txt"
for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) = 1 ]; then sides="big small"; else sides="small big"; fi
    for side in $sides; do sample "$side" "$round" >>"$out/samples.txt"; done
done

perl - "$out" "$rounds" "$(nproc)" "$(stat -c %s "$out/big.qv")" "$(stat -c %s "$out/big.html")" <<'PERL'
use strict;
use warnings;
my ($out, $rounds, $cores, $bytes, $page) = @ARGV;
my %s;
open my $fh, '<', "$out/samples.txt" or die;
while (<$fh>) { my ($f, $side, $r, $v) = split; push @{ $s{"$f $side"} }, $v }
for my $w (glob "$out/write-*.txt") { open my $x, '<', $w; my ($f, $side, $v) = split ' ', <$x>; $s{"$f $side"} = [$v] }
sub stats { my @v = sort { $a <=> $b } @{ $_[0] }; return ($v[0], $v[$#v / 2], $v[-1]) if @v % 2; return ($v[0], ($v[@v / 2 - 1] + $v[@v / 2]) / 2, $v[-1]) }
my @rows = (
    [ 'open: navigation to first layout', 'open' ],
    [ 'chromium process, start to exit', 'wall' ],
    [ 'click on the deepest node\'s row', 'select' ],
    [ 'click in the source, middle line', 'click' ],
    [ 'quarvel-tree writes the page', 'write' ],
);
my $md = "| figure (ms) | 1 MB program: min / median / max | worked example: min / median / max |\n|---|---|---|\n";
for my $row (@rows)
{
    my ($label, $f) = @$row;
    my @cells = map { my $v = $s{"$f $_"}; $v ? sprintf('%.0f / %.0f / %.0f', stats($v)) : '' } qw(big small);
    $md .= "| $label | $cells[0] | $cells[1] |\n";
}
my @big = stats($s{'open big'});
my @small = stats($s{'open small'});
$md .= sprintf("\nopen, 1 MB against the worked example: %.2fx of medians; goal: under 1000 ms, %s\n",
    $big[1] / $small[1], $big[1] < 1000 ? 'met' : 'not met');
$md .= sprintf("(%s, %d rounds, %d cores by nproc, %d bytes of source, a page of %d bytes, %s)\n",
    scalar gmtime, $rounds, $cores, $bytes, $page, `chromium --version 2>/dev/null` =~ s/\s+$//r);
open my $o, '>', "$out/explorer.md" or die;
print $o $md;
print $md;
PERL
