# parse_diagnostics against the server that scripts/with-cluster.sh
# started: it writes nothing to the server's output, a cancel stops a long
# call, and memory stays flat over many calls.
#
# Works in a database of its own, dropped at the end.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use Test::More;

plan skip_all => 'PGHOST not set (run under scripts/with-cluster.sh)' unless $ENV{PGHOST};

my $db = 'quarvel_diagnostics';
my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
fresh_database($admin, $db);

SKIP: {
	skip 'QUARVEL_SERVER_OUT and QUARVEL_SERVER_ERR not set', 3
		unless $ENV{QUARVEL_SERVER_OUT} && $ENV{QUARVEL_SERVER_ERR};
	my $dbh = connect_db($db);
	my $rows = q{SELECT count(*) FROM parse_diagnostics(?)};

	subtest 'nothing written, for every kind of text' => sub {
		for my $src (q{int f(int x;) { g('hi'); return x * 2; };}, 'int f(int x;) { g(1); return y / 0; };',
			'int f', '', "int f(int x;) { g(1) h; return x; }; x y; int f(int x;) { g(1); return x; };",
			deep_program('statements', 4996), deep_program('functions', 4995),
			"int f(int x;) { g(1); return x; }; #\@\r\$!~")
		{
			my ($out, $err, $n) = streams_of(sub { $dbh->selectrow_array($rows, undef, $src) });
			is($out . $err, '', 'nothing written for ' . substr($src, 0, 40));
			cmp_ok($n, '>=', 0, 'rows for ' . substr($src, 0, 40));
		}
	};

	subtest 'a cancel stops a long call, and the backend goes on' => sub {
		# built by the statement itself (random() keeps the planner from
		# computing it in advance): functions of 1,000 statements, each with
		# an unused variable and an error, a call of some hundred milliseconds
		# against a statement timeout of 100 ms
		my $long = sub {
			"repeat('int f(int n;) { int k = 1;; ' || repeat('g(1); h(2) 3; ', 500) || 'return n * m / 0;};', "
				. "$_[0] + (random() * 0)::int)" };
		for my $case ([ 'accepted', "SELECT count(*) FROM parse_diagnostics(replace(" . $long->(1500) . ", ' 3;', ';'))" ],
			[ 'with errors', 'SELECT count(*) FROM parse_diagnostics(' . $long->(600) . ')' ])
		{
			my ($name, $sql) = @$case;
			cancel_stops($dbh, $name, $sql);
			is(scalar $dbh->selectrow_array(q{SELECT rule FROM parse_diagnostics('int f(int x;) {g(1);return y;};') WHERE n = 2}),
				'undefined-name', "$name: the next call works");
		}
		my ($contexts) = $dbh->selectrow_array(q{SELECT count(*) FROM pg_backend_memory_contexts WHERE name LIKE 'quarvel%'});
		is($contexts, 0, 'no cancelled call leaves its memory context behind');
	};

	subtest 'memory: 100,000 calls in one backend' => sub {
		my $mem = connect_db($db);
		my $pid = $mem->{pg_pid};
		plan skip_all => "cannot read /proc/$pid/status" unless -r "/proc/$pid/status";
		# 1,000 calls a statement over accepted programs, programs with
		# warnings, with several syntax errors, a long token and stray bytes:
		# the names change with g, the sizes do not
		my $batch = q{SELECT sum(n) FROM (
			SELECT (SELECT count(*) + coalesce(sum(length(message) + cardinality(expected)), 0)
			        FROM parse_diagnostics(s)) AS n
			FROM (SELECT CASE g % 10
			          WHEN 0 THEN 'int f' || g || '(int x;) { g(' || g || '); return x * 2; };'
			          WHEN 1 THEN 'int f' || g || '(int x;) { int k;; return y / 0; }; int f' || g || '(int x;) { g(1); return x; };'
			          WHEN 3 THEN 'int f' || g || '(int x;) { loop g(1) 2; end; return x y; }; x y z;'
			          WHEN 4 THEN 'int f' || g
			          WHEN 2 THEN 'int f(int x;) { g(1); return ' || repeat('z', 20000 + g % 1000) || '; };'
			          ELSE 'int f(int x;) { g(1); return x; }; #@' || g END AS s
			      FROM generate_series($1::int, $1::int + 999) g) p) q};
		my $sth = $mem->prepare($batch);
		memory_holds(pid => $pid, calls => 1000, run => sub { $sth->execute(1_000_000 + 1000 * $_[0]) });
		my ($contexts) = $mem->selectrow_array(q{SELECT count(*) FROM pg_backend_memory_contexts WHERE name LIKE 'quarvel%'});
		is($contexts, 0, 'no call leaves its memory context behind');
		$sth->finish;
		$mem->disconnect;
	};
	$dbh->disconnect;
}

$admin->do("DROP DATABASE $db");
$admin->disconnect;
done_testing();
