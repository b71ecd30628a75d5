# The similarity functions against inputs a user could write to stall or
# swell a backend, scaled so that the test stays short (the full sizes are
# in bench/hostile-similarity.pl): arrays past quarvel.max_shingles refused
# with 54000 wherever they enter (the functions, the operator, the index's
# keys and a query through it), the setting a superuser's, another user's
# indexed query untouched by an array refused; and the long calls (the
# fragments of two long, repetitive programs, the normaliser and the sort of
# a long unsorted array, every pair and the clusters of programs alike in
# every shingle, an index scan with a query at the limit) ended
# within a generous bound by a cancel, a statement_timeout and
# pg_terminate_backend, in bounded memory.
#
# Works in a database of its own, dropped at the end.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use DBD::Pg qw(:async);
use Test::More;
use Time::HiRes qw(time sleep);

require_env('PGHOST');

my $db = 'quarvel_similar_hostile';
my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
fresh_database($admin, $db);
my $dbh = connect_db($db);
# (the module defines its settings when a call first loads it)
my $limit = $dbh->selectrow_array(q{SELECT shingle_similarity('{}', '{}'), current_setting('quarvel.max_shingles')});
$limit = $dbh->selectrow_array('SHOW quarvel.max_shingles');

# the values 1..n of an integer[], in an order that is not sorted
my $unsorted = sub { "(SELECT array_agg(((i::bigint * 7919) % $_[0])::int) FROM generate_series(1, $_[0]) i)" };

subtest 'arrays past quarvel.max_shingles are refused with 54000' => sub {
	$dbh->do('CREATE TABLE hs_indexed (id integer, shingles integer[])');
	$dbh->do('CREATE INDEX ON hs_indexed USING gin (shingles shingle_ops)');
	$dbh->do(q{INSERT INTO hs_indexed SELECT i, parse_shingles(format('int f(int x;) { g%s(1); h%s(2); return x; };', i, i % 7))
		FROM generate_series(1, 200) i});
	my $long = $unsorted->($limit + 1);
	my $fits = $unsorted->($limit);
	# a program of many functions with callees of their own: more shingles than the limit
	my $program = q{(SELECT string_agg(format('int f%s(int x;) { %s return x; };', i,
		(SELECT string_agg(format('c%sx%s(1);', i, j), ' ') FROM generate_series(1, 40) j)), ' ')
		FROM generate_series(1, 3000) i)};
	for my $case (
		[ 'shingle_similarity', "SELECT shingle_similarity($long, '{1}')" ],
		[ 'shingle_similarity, second argument', "SELECT shingle_similarity('{1}', $long)" ],
		[ 'the operator', "SELECT '{1}'::integer[] %~ $long" ],
		[ 'an indexed query', "SET enable_seqscan = off; SELECT count(*) FROM hs_indexed WHERE shingles %~ $long" ],
		[ 'the index\'s keys', "INSERT INTO hs_indexed VALUES (0, $long)" ],
		[ 'parse_shingles', "SELECT cardinality(parse_shingles($program))" ])
	{
		my ($name, $sql) = @$case;
		my $ok = eval { $dbh->do($sql); 1 };
		my ($error, $state) = ($dbh->errstr // '', $dbh->state);
		$dbh->do('RESET enable_seqscan');
		ok(!$ok && $state eq '54000' && $error =~ /shingle array too long/, "$name: 54000")
			or diag "$state $error";
	}
	is($dbh->selectrow_array("SELECT shingle_similarity($fits, $fits)"), 1, 'an array at the limit is taken');
	is($dbh->selectrow_array(q{SELECT count(*) FROM hs_indexed WHERE id = 0}), 0, 'the refused row is not in the table');

	# the setting is a superuser's: a user may not raise it for a session
	$admin->do('DROP ROLE IF EXISTS hs_user');
	$admin->do('CREATE ROLE hs_user LOGIN');
	$dbh->do('GRANT SELECT, INSERT ON hs_indexed TO hs_user');
	my $user = DBI->connect("dbi:Pg:dbname=$db", 'hs_user', undef, { AutoCommit => 1, RaiseError => 0, PrintError => 0 });
	# set before the module is loaded, the value goes when it loads
	$user->do('SET client_min_messages = error');
	$user->do('SET quarvel.max_shingles = 10000000');
	is($user->selectrow_array(q{SELECT shingle_similarity('{}', '{}'), current_setting('quarvel.max_shingles')}), 0,
		'the module loads');
	is($user->selectrow_array('SHOW quarvel.max_shingles'), $limit, "a user's setting made before the module loaded is dropped");
	ok(!$user->do('SET quarvel.max_shingles = 10000000') && $user->state eq '42501', 'a user may not raise the limit')
		or diag $user->state . ' ' . ($user->errstr // '');
	ok(!$user->do("INSERT INTO hs_indexed VALUES (0, $long)") && $user->state eq '54000',
		"a user's long array is refused at the other's index");
	is($dbh->selectrow_array(q{SET enable_seqscan = off; SELECT count(*) FROM hs_indexed WHERE shingles %~ '{1}'}), 0,
		"the table's owner queries it as before");
	$dbh->do('RESET enable_seqscan');
	$user->disconnect;
	$dbh->do('REVOKE ALL ON hs_indexed FROM hs_user');
	$admin->do('DROP ROLE hs_user');
};

# Runs sql in a fresh backend to its end (unless no_whole), then three times more, each ended
# after stop seconds by a cancel, a statement_timeout and
# pg_terminate_backend: each must end within bound seconds of the stop with
# 57014 (or a lost connection), the whole call having run longer; the
# backend's RssAnon must stay under peak_mb above its start.
sub stops_promptly
{
	my ($name, $sql, %opt) = @_;
	my ($stop, $bound, $peak_mb) = ($opt{stop} // 0.3, $opt{bound} // 1, $opt{peak_mb});
	for my $way ($opt{no_whole} ? () : 'whole', qw(cancel timeout terminate))
	{
		my $conn = connect_db($db);
		$conn->do($opt{setup}) if $opt{setup};
		my $pid = $conn->{pg_pid};
		my $base = rss_anon_kb($pid);
		my $peak = $base;
		$conn->do('SET statement_timeout = ' . ($way eq 'timeout' ? int(1000 * $stop) : 0));
		my $start = time;
		my $stopped;
		$conn->do($sql, { pg_async => PG_ASYNC });
		until (eval { $conn->pg_ready } // 1)
		{
			my $rss = eval { rss_anon_kb($pid) } // 0;
			$peak = $rss if $rss > $peak;
			if (!defined $stopped && $way ne 'whole' && time >= $start + $stop)
			{
				$stopped = time;
				$admin->do($way eq 'terminate' ? 'SELECT pg_terminate_backend(?)' : 'SELECT pg_cancel_backend(?)',
					undef, $pid) unless $way eq 'timeout';
			}
			last if time > $start + 120;
			sleep 0.002;
		}
		my $ok = eval { $conn->pg_result; 1 };
		my $end = time;
		my $state = $conn->state // '';
		if ($way eq 'whole')
		{
			ok($ok, "$name: ends with its result") or diag $conn->errstr;
			note sprintf('%s: %.0f ms, RssAnon up to %.0f MB above the start', $name, 1000 * ($end - $start),
				($peak - $base) / 1024);
			cmp_ok($end - $start, '>', $stop * 1.5, "$name: runs long enough to be stopped");
			cmp_ok(($peak - $base) / 1024, '<', $peak_mb, "$name: RssAnon stays under $peak_mb MB") if $peak_mb;
		}
		else
		{
			$stopped //= $start + $stop;
			note sprintf('%s, %s: ended %.0f ms after the stop', $name, $way, 1000 * ($end - $stopped));
			ok(!$ok && ($way eq 'terminate' || $state eq '57014'), "$name, $way: stopped") or diag $conn->errstr;
			cmp_ok($end - $stopped, '<', $bound, "$name, $way: ended within $bound s of the stop");
		}
		eval { $conn->disconnect };
	}
}

subtest 'long calls end promptly when stopped, in bounded memory' => sub {
	# functions of alike statements: every function of one meets every
	# function of the other
	my $alike = sub { "repeat('int f(int x;) { ' || repeat('g(1); ', $_[1]) || 'return x; }; ', $_[0] + (random() * 0)::int)" };
	stops_promptly('similar_fragments, 6 MB of alike functions',
		'SELECT count(*) FROM similar_fragments(' . $alike->(1000, 1000) . ', ' . $alike->(1000, 1000) . ')',
		peak_mb => 1500);
	stops_promptly('parse_shingles, 60 MB of one long function a time',
		"SELECT cardinality(parse_shingles(repeat('int f(int x;) { ' || repeat('readRecord(12345); ', 2000) || 'return x; }; ', 1600 + (random() * 0)::int)))",
		peak_mb => 1500, stop => 0.15);
	# 8,000 programs alike in every shingle: 32 million pairs, each a
	# candidate through every list it is probed by; the pairs go into the
	# result, which spills to disk, and are not held
	$dbh->do('CREATE TABLE hs_same AS SELECT i AS id, (SELECT array_agg(v) FROM generate_series(1, 40) v) AS shingles
		FROM generate_series(1, 8000) i');
	for my $call ("similar_pairs('SELECT id, shingles FROM hs_same')", "similar_pairs('SELECT id, shingles FROM hs_same', 0)",
		"similar_clusters('SELECT id, shingles FROM hs_same')")
	{
		stops_promptly("$call, 32 million pairs", "SELECT count(*) FROM $call", peak_mb => 200);
	}
	$dbh->do('CREATE TABLE hs_array AS SELECT ' . $unsorted->(8_000_000) . ' AS a');
	stops_promptly('shingle_similarity, 8 million unsorted values',
		'SELECT shingle_similarity(a, a) FROM hs_array',
		setup => 'SET quarvel.max_shingles = 10000000', peak_mb => 500, stop => 0.2);
};

subtest 'an index scan with a query at the limit' => sub {
	$dbh->do(q{CREATE TABLE hs_many AS SELECT i AS id,
		parse_shingles(format('int f%s(int x;) { call%s(1); call%s(2); loop g%s(3); end; return x; };', i, i % 97, i % 89, i % 83)) AS shingles
		FROM generate_series(1, 5000) i});
	$dbh->do('CREATE INDEX ON hs_many USING gin (shingles shingle_ops)');
	$dbh->do('ANALYZE hs_many');
	my $query = "(SELECT array_agg(i) FROM generate_series(1, $limit) i)";
	my $start = time;
	my ($n) = $dbh->selectrow_array("SET enable_seqscan = off; SELECT count(*) FROM hs_many WHERE shingles %~ $query");
	my $took = time - $start;
	$dbh->do('RESET enable_seqscan');
	note sprintf('%d keys: %.0f ms', $limit, 1000 * $took);
	is($n, 0, 'the query at the limit is answered');
	cmp_ok($took, '<', 10, 'within a generous bound');
	# raised a hundredfold, the scan grows long, and a stop still ends it
	stops_promptly('an indexed query of 1,000,000 keys',
		'SELECT count(*) FROM hs_many WHERE shingles %~ (SELECT array_agg(i) FROM generate_series(1, 1000000) i)',
		setup => 'SET quarvel.max_shingles = 1000000; SET enable_seqscan = off', stop => 1, no_whole => 1);
};

my ($contexts) = $dbh->selectrow_array(q{SELECT count(*) FROM pg_backend_memory_contexts WHERE name LIKE 'quarvel%'});
is($contexts, 0, 'no call leaves a memory context behind');
$dbh->disconnect;
$admin->do("DROP DATABASE $db");
done_testing();
