# parse_diff and parse_mapping on a table of version pairs: each case's
# actions as expected, its rows applied to the old tree give the new tree
# (the applier of lib/QuarvelDiff.pm), each version diffed with itself gives
# no rows; the pairs parse_mapping gives; the memory bound, a cancel, and
# nothing written to the server's streams.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use QuarvelDiff;
use Test::More;

require_env(qw(PGHOST));

my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
fresh_database($admin, 'quarvel_diff');
my $dbh = connect_db('quarvel_diff');

my $base = <<'P';
int f(int x;) {
    g(1);
    h(2);
    k(3);
    return x * 2;
};

void main(int argc;) {
    loop
        tick(1);
        tock(2);
    end;
    return 0;
};
P
sub edit { my ($from, $to) = @_; (my $s = $base) =~ s/\Q$from\E/$to/ or die "no $from"; return $s }

# name, old, new, the actions expected (action nodename, in order of n)
my @cases = (
	[ 'identical', $base, $base, '' ],
	[ 're-laid', $base, join(' ', split /\s+/, $base), '' ],
	[ 'a constant changed', $base, edit('h(2)', 'h(7)'), 'update INTCONST' ],
	[ 'a callee renamed', $base, edit('h(2)', 'q(2)'), 'update ID' ],
	[ 'a type keyword changed', $base, edit('int f', 'float f'), 'update FLOAT' ],
	[ 'an operator changed', $base, edit('x * 2', 'x / 2'), 'update expr' ],
	[ 'a statement inserted at the start of a body', $base, edit("g(1);", "z(9);\n    g(1);"), 'insert stmt' ],
	[ 'a statement inserted in the middle of a body', $base, edit("h(2);", "z(9);\n    h(2);"), 'insert stmt' ],
	[ 'a statement inserted at the end of a body', $base, edit("k(3);", "k(3);\n    z(9);"), 'insert stmt' ],
	[ 'a statement inserted at the start of a loop', $base, edit("tick(1);", "z(9);\n tick(1);"), 'insert stmt' ],
	[ 'a statement inserted in the middle of a loop', $base, edit("tock(2);", "z(9);\n tock(2);"), 'insert stmt' ],
	[ 'a statement inserted at the end of a loop', $base, edit("tock(2);", "tock(2);\n z(9);"), 'insert stmt' ],
	[ 'a statement deleted', $base, edit("h(2);\n", ''), 'delete stmt' ],
	[ 'a statement moved in its body', $base, edit("g(1);\n    h(2);", "h(2);\n    g(1);"), 'move stmt' ],
	[ 'a statement moved into the loop', $base, edit("k(3);\n", '') =~ s/tock\(2\);/tock(2);\n k(3);/r, 'move stmt' ],
	[ 'a function added', $base, $base . "int extra(int y;) { show('new'); return y / 3; };\n", 'insert fndef' ],
	[ 'a function removed', $base . "int extra(int y;) { show('new'); return y / 3; };\n", $base, 'delete fndef' ],
	[ 'a function added and another removed', $base . "int old(int y;) { show('gone'); return y / 3; };\n",
		$base . "void fresh(float z;) { loop beep(1); end; int w = 4;; return 'z'; };\n", 'insert fndef delete fndef' ],
	[ 'a renamed copy', $base, do { (my $s = $base) =~ s/\bx\b/n/g; $s =~ s/\bargc\b/count/g; $s },
		'update ID update ID update ID' ],
	[ 'functions reordered', "int a(int x;) { g(1); return x; };\nint b(int x;) { g(2); return x; };\nint c(int x;) { g(3); return x; };\n",
		"int c(int x;) { g(3); return x; };\nint a(int x;) { g(1); return x; };\nint b(int x;) { g(2); return x; };\n", 'move fndef' ],
	[ 'functions reversed', "int a(int x;) { g(1); return x; };\nint b(int x;) { g(2); return x; };\nint c(int x;) { g(3); return x; };\n",
		"int c(int x;) { g(3); return x; };\nint b(int x;) { g(2); return x; };\nint a(int x;) { g(1); return x; };\n", 'move fndef move fndef' ],
	[ 'a declaration given a value', $base, edit('int f(int x;)', 'int f(int x = 4;)'), 'insert const' ],
	[ 'a rejected new side', $base, edit('k(3);', 'k(3)'), undef ],
	[ 'a rejected old side', edit('return 0;', 'return 0'), $base, undef ],
	[ 'both sides rejected', edit('k(3);', 'k(3'), edit('g(1);', 'g(1'), undef ],
	[ 'an empty old side', '', $base, undef ],
	[ 'empty sides', '', '', '' ],
);

for my $c (@cases)
{
	my ($name, $old, $new, $expected) = @$c;
	my ($problem, $rows) = diff_applies($dbh, $old, $new);
	is($problem, '', "$name: the rows applied to the old tree give the new one");
	is(join(' ', map { "$_->{action} $_->{nodename}" } @$rows), $expected, "$name: the actions") if defined $expected;
	for my $side ($old, $new)
	{
		my ($self) = $dbh->selectrow_array(q{SELECT count(*) FROM parse_diff(?, ?)}, undef, $side, $side);
		is($self, 0, "$name: a version diffed with itself gives no rows") if $side eq $old || $old ne $new;
	}
}

subtest 'at the parser\'s limits: deep expressions and loops, many functions' => sub {
	my $deep = 'void f(int x;){g(1);return 1' . ('*x' x 4994) . ';};';
	my $loops = 'void f(int x;){' . ('loop ' x 2000) . 'g(1);' . ('end;' x 2000) . 'return 1;};';
	my $many = 'void f(int x;){g(1);return 1;};' x 4994;
	for my $c ([ 'the first of 4995 operands', $deep, $deep =~ s/return 1/return 2/r, 1 ],
		[ 'every operator of 4995 operands', $deep, $deep =~ s/\*/\//gr, 4994 ],
		[ 'a call inside 2000 loops', $loops, $loops =~ s/g\(1\)/g(2)/r, 1 ],
		[ 'every one of 4994 like functions', $many, $many =~ s/g\(1\)/g(2)/gr, 4994 ],
		[ 'the last of 4994 like functions replaced', $many, ('void f(int x;){g(1);return 1;};' x 4993) . 'int z(int y;){h(3);return y;};', 2 ])
	{
		my ($name, $old, $new, $rows) = @$c;
		my ($problem, $got) = diff_applies($dbh, $old, $new);
		is($problem, '', "$name: the rows apply");
		is(scalar @$got, $rows, "$name: $rows rows");
	}
};

subtest 'one inserted statement is one row that stands for the statement and its link' => sub {
	my $new = edit("h(2);", "z(9);\n    h(2);");
	my ($problem, $rows) = diff_applies($dbh, $base, $new);
	my $r = $rows->[0];
	my ($size) = $dbh->selectrow_array(q{SELECT descendants + 1 FROM parse_tree(?) WHERE id = ?}, undef, $new, $r->{new_id});
	is($r->{nodes}, $size + 1, 'nodes: the statement\'s subtree and one link');
	is($r->{new_content}, 'z(9)', 'the statement\'s text');
	is_deeply([ @$r{qw(new_start_line new_start_col new_end_line new_end_col)} ], [ 3, 5, 3, 8 ], 'its place in the new text');
	my ($parent) = $dbh->selectrow_array(q{SELECT p.nodename || ' ' || c.field FROM parse_tree(?) c JOIN parse_tree(?) p ON p.id = c.parent WHERE c.id = ?},
		undef, $new, $new, $r->{new_parent});
	is($parent, 'fndef body', 'new_parent: the body, the list\'s first link');
	is($r->{new_place}, 1, 'new_place: its place among the statements');
};

subtest 'the mapping: the matched pairs, each node once, kinds alike' => sub {
	my $new = edit("h(2);", "z(9);\n    h(2);");
	my $bad = $dbh->selectall_arrayref(q{
		SELECT m.old_id, m.new_id FROM parse_mapping($1, $2) m
		JOIN parse_tree($1) o ON o.id = m.old_id JOIN parse_tree($2) n ON n.id = m.new_id
		WHERE o.nodename <> n.nodename}, undef, $base, $new);
	is_deeply($bad, [], 'pairs are of one kind');
	my ($pairs, $olds, $news) = $dbh->selectrow_array(
		q{SELECT count(*), count(DISTINCT old_id), count(DISTINCT new_id) FROM parse_mapping($1, $2)}, undef, $base, $new);
	is($olds, $pairs, 'each old node once');
	is($news, $pairs, 'each new node once');
	my ($old_nodes) = $dbh->selectrow_array(q{SELECT count(*) FROM parse_tree(?)}, undef, $base);
	is($pairs, $old_nodes, 'every old node is matched when one statement was inserted');
	my ($same) = $dbh->selectrow_array(q{SELECT bool_and(old_id = new_id) AND count(*) = (SELECT count(*) FROM parse_tree($1)) FROM parse_mapping($1, $1)}, undef, $base);
	ok($same, 'a version with itself: every node with itself');
};

subtest 'bounded, cancellable, quiet' => sub {
	# 100 functions of 600 statements (the parser's stack holds 4995 of either)
	my $big = ('int f(int x;) {' . ('g(1); h(2); int y = 3;;' x 200) . 'return x; };') x 100;
	my $changed = $big =~ s/h\(2\)/h(5)/gr;
	$dbh->do(q{SET quarvel.diff_memory = '2MB'});
	my $ok = eval { $dbh->selectrow_array(q{SELECT count(*) FROM parse_diff(?, ?)}, undef, $big, $changed); 1 };
	is($dbh->state, '54000', 'past quarvel.diff_memory: 54000');
	like($dbh->errstr, qr/HINT:\s+A superuser may raise quarvel.diff_memory/, 'with a hint');
	$dbh->do(q{RESET quarvel.diff_memory});
	my ($contexts) = $dbh->selectrow_array(q{SELECT count(*) FROM pg_backend_memory_contexts WHERE name LIKE 'quarvel diff%'});
	is($contexts, 0, 'no diff context is left after the error');
	cancel_stops($dbh, 'parse_diff of two large versions',
		qq{SELECT count(*) FROM parse_diff(repeat('int f(int x;) {' || repeat('g(1); h(2); int y = 3;;', 600) || 'return x; };', 400),
		                                   repeat('int f(int x;) {' || repeat('g(1); h(5); int y = 3;;', 600) || 'return x; };', 400))},
		q{SELECT count(*) FROM parse_diff('int f(int x;) { g(1); return x; };', 'int f(int x;) { g(2); return x; };')}, 1);
	my ($out, $err, $n) = streams_of(sub { $dbh->selectrow_array(q{SELECT count(*) FROM parse_diff(?, ?)}, undef, $base, edit('k(3)', 'k(4')) });
	is("$out$err", '', 'nothing written to the server\'s standard output or error');
	my ($count) = $dbh->selectrow_array(q{SELECT count(*) FROM parse_diff(?, ?)}, undef, $big, $changed);
	is($count, 20000, '100 like functions with every third statement changed: one update each');
};

subtest 'memory: calls in one backend leave nothing behind' => sub {
	my $mem = connect_db('quarvel_diff');
	my $pid = $mem->{pg_pid};
	plan skip_all => "cannot read /proc/$pid/status" unless -r "/proc/$pid/status";
	# 1,000 calls a statement, of both functions, over accepted and rejected
	# versions; every batch the same sizes (g has seven digits)
	my $batch = q{SELECT sum(n) FROM (
		SELECT (SELECT count(*) + coalesce(sum(length(coalesce(d.new_content, d.old_content))), 0)
		        FROM parse_diff(a, b) d) + (SELECT count(*) FROM parse_mapping(b, a)) AS n
		FROM (SELECT 'int f' || g || '(int x;) { g(' || g % 7 || '); loop h(1); end; return x * 2; };' AS a,
		             CASE g % 3 WHEN 0 THEN 'int f' || g || '(int y;) { loop h(1); end; g(2); return y * 2; };'
		                        WHEN 1 THEN 'int f' || g || '(int x;) { g(x); return x; };'
		                        ELSE 'void f' || g || '(int x;) { g(' || g % 7 || '); k(3); return x / 2; };' END AS b
		      FROM generate_series($1::int, $1::int + 499) g) p) q};
	batch_memory_holds($mem, $pid, $batch, calls => 1000, contexts => 'quarvel diff%');
};

done_testing();
