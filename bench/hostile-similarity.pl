#!/usr/bin/perl
# The similarity functions on hostile inputs, at full size: how long each
# call runs, the backend's peak RssAnon while it runs, and how long after a
# cancel, a statement_timeout or pg_terminate_backend the call ends.  Run
# against a throwaway cluster (the statements need a superuser for
# pg_terminate_backend and the raised limit):
#
#   scripts/test-private.sh -- perl bench/hostile-similarity.pl [CASE...]
#
# Each case is set up once (its inputs in tables, so that the timed
# statement reads them as a user's query would), then run in a fresh
# backend each way: to its end (time, peak), and stopped after a second by
# pg_cancel_backend, by statement_timeout and by pg_terminate_backend (the
# latency from the stop to the call's end).  One line a run on standard
# output: case, way, milliseconds, peak RssAnon in MB, latency in ms and
# how the call ended (ok, or the SQLSTATE).
#
# Environment: HOSTILE_WHOLE_LIMIT (seconds a run to its end may take before
# it is cancelled and reported as "> N s"; default 120), HOSTILE_WAYS (the
# ways to run, e.g. "run,cancel"; default all), HOSTILE_ROUNDS (how many
# times each; default 1).
use strict;
use warnings;
use DBI;
use DBD::Pg qw(:async);
use FindBin;
use Time::HiRes qw(time sleep);

my $limit = $ENV{HOSTILE_WHOLE_LIMIT} // 120;
my $gen = "$FindBin::Bin/gen.pl";

sub connect_db
{
	my $dbh = DBI->connect('dbi:Pg:', undef, undef,
		{ AutoCommit => 1, RaiseError => 1, PrintError => 0 });
	$dbh->do('SET client_min_messages = warning');
	return $dbh;
}

sub program_of
{
	my ($bytes) = @_;
	open my $fh, '-|', 'perl', $gen, 'program', $bytes or die "gen.pl: $!";
	local $/;
	my $text = <$fh>;
	close $fh;
	return $text;
}

sub rss_anon_kb
{
	my ($pid) = @_;
	open my $fh, '<', "/proc/$pid/status" or return 0;
	while (<$fh>) { return $1 if /^RssAnon:\s+(\d+) kB/ }
	return 0;
}

my $admin = connect_db();
$admin->do('CREATE EXTENSION IF NOT EXISTS quarvel');

# the inputs, each made once: programs, an indexed table with a query of
# a million keys, an array of 20 million unsorted values
sub programs
{
	$admin->do(q{CREATE TABLE IF NOT EXISTS hostile_program (name text PRIMARY KEY, source text)});
	# 1,000 functions of 170 alike statements, 2,500 of 1,600, 2,400 long
	# functions of 2,200 calls (a function list and a body nest in the
	# parser's stack: these fit), and a dense program of gen.pl
	$admin->do(q{INSERT INTO hostile_program VALUES
		('alike-1mb', repeat('int f(int x;) { ' || repeat('g(1); ', 170) || 'return x; }; ', 1000)),
		('alike-24mb', repeat('int f(int x;) { ' || repeat('g(1); ', 1600) || 'return x; }; ', 2500)),
		('long-100mb', repeat('int f(int x;) { ' || repeat('readRecord(12345); ', 2200) || 'return x; }; ', 2400))
		ON CONFLICT DO NOTHING});
	$admin->do('INSERT INTO hostile_program VALUES ($1, $2) ON CONFLICT DO NOTHING', undef,
		'dense-1mb', program_of(1_000_000));
}

sub indexed
{
	$admin->do(q{CREATE TABLE IF NOT EXISTS hostile_indexed AS
		SELECT i AS id, parse_shingles(format('int f%s(int x;) { call%s(1); call%s(2); loop g%s(3); end; return x; };',
			i, i % 97, i % 89, i % 83)) AS shingles FROM generate_series(1, 20000) i});
	$admin->do(q{CREATE INDEX IF NOT EXISTS hostile_indexed_shingles ON hostile_indexed USING gin (shingles shingle_ops)});
	$admin->do(q{CREATE TABLE IF NOT EXISTS hostile_query AS
		SELECT array_agg(i) AS q FROM generate_series(-500000, 499999) i});
	$admin->do('ANALYZE hostile_indexed');
}

sub unsorted
{
	$admin->do(q{CREATE TABLE IF NOT EXISTS hostile_array AS
		SELECT array_agg(((i::bigint * 2654435761) % 2000000000)::int) AS a FROM generate_series(1, 20000000) i});
}

# name => [setup statements, the statement, the ways it is run, the
# seconds after which it is stopped (default 1)]
my @all = qw(run cancel timeout terminate);
my %cases = (
	'fragments-1mb' => [ \&programs,
		q{SELECT count(*) FROM hostile_program, similar_fragments(source, source) WHERE name = 'alike-1mb'}, \@all ],
	'fragments-dense-1mb' => [ \&programs,
		q{SELECT count(*) FROM hostile_program, similar_fragments(source, source) WHERE name = 'dense-1mb'}, ['run'] ],
	'fragments-repeated-24mb' => [ \&programs,
		q{SELECT count(*) FROM hostile_program, similar_fragments(source, source) WHERE name = 'alike-24mb'}, \@all ],
	'similarity-unsorted-20m' => [ \&unsorted,
		q{SELECT shingle_similarity(a, a) FROM hostile_array}, \@all ],
	'similarity-unsorted-20m-limit-raised' => [ \&unsorted,
		q{SET quarvel.max_shingles = 1000000; SELECT shingle_similarity(a[1:1000000], a[1:1000000]) FROM hostile_array}, \@all ],
	'index-query-1m-keys' => [ \&indexed,
		q{SET enable_seqscan = off; SELECT count(*) FROM hostile_indexed, hostile_query WHERE shingles %~ q}, \@all ],
	'index-query-30k-keys' => [ \&indexed,
		q{SET enable_seqscan = off; SELECT count(*) FROM hostile_indexed, hostile_query WHERE shingles %~ q[1:30000]}, \@all ],
	'index-query-100k-keys' => [ \&indexed,
		q{SET enable_seqscan = off; SELECT count(*) FROM hostile_indexed, hostile_query WHERE shingles %~ q[1:100000]}, \@all ],
	'index-query-100k-keys-limit-raised' => [ \&indexed,
		q{SET enable_seqscan = off; SET quarvel.max_shingles = 1000000; SELECT count(*) FROM hostile_indexed, hostile_query WHERE shingles %~ q[1:100000]}, \@all ],
	'index-query-300k-keys-limit-raised' => [ \&indexed,
		q{SET enable_seqscan = off; SET quarvel.max_shingles = 1000000; SELECT count(*) FROM hostile_indexed, hostile_query WHERE shingles %~ q[1:300000]}, \@all ],
	'index-query-1m-keys-limit-raised' => [ \&indexed,
		q{SET enable_seqscan = off; SET quarvel.max_shingles = 1000000; SELECT count(*) FROM hostile_indexed, hostile_query WHERE shingles %~ q}, \@all ],
	'shingles-100mb' => [ \&programs,
		q{SELECT cardinality(parse_shingles(source)) FROM hostile_program WHERE name = 'long-100mb'}, \@all, 0.2 ],
	'shingles-dense-1mb' => [ \&programs,
		q{SELECT cardinality(parse_shingles(source)) FROM hostile_program WHERE name = 'dense-1mb'}, ['run'] ],
	'similarity-100mb' => [ \&programs,
		q{SELECT parse_similarity(source, source) FROM hostile_program WHERE name = 'long-100mb'}, \@all, 0.4 ],
);
my @order = qw(fragments-1mb fragments-dense-1mb fragments-repeated-24mb similarity-unsorted-20m similarity-unsorted-20m-limit-raised
	index-query-30k-keys index-query-100k-keys index-query-100k-keys-limit-raised index-query-300k-keys-limit-raised index-query-1m-keys
	index-query-1m-keys-limit-raised shingles-100mb shingles-dense-1mb similarity-100mb);
my @chosen = @ARGV ? @ARGV : @order;

$| = 1;
print "# case\tway\tms\tpeak RssAnon MB\tlatency ms\tended\n";
for my $name (@chosen)
{
	my $case = $cases{$name} or die "no case $name";
	my ($setup, $sql, $ways, $after) = @$case;
	$after //= 1;
	$setup->();
	my @ways = $ENV{HOSTILE_WAYS} ? grep { my $w = $_; grep { $_ eq $w } @$ways } split /,/, $ENV{HOSTILE_WAYS} : @$ways;
	for my $way (map { (@ways) } 1 .. ($ENV{HOSTILE_ROUNDS} // 1))
	{
		my $dbh = connect_db();
		my ($pid) = $dbh->selectrow_array('SELECT pg_backend_pid()');
		my $base = rss_anon_kb($pid);
		my $peak = $base;
		$dbh->do('SET statement_timeout = ' . ($way eq 'timeout' ? int(1000 * $after) : 0));
		my $start = time;
		my $stop_at = $way eq 'run' ? $start + $limit : $start + $after;
		my ($stopped, $escalated);
		$dbh->do($sql, { pg_async => PG_ASYNC });
		until (eval { $dbh->pg_ready } // 1)
		{
			my $rss = rss_anon_kb($pid);
			$peak = $rss if $rss > $peak;
			if (!defined $stopped && time >= $stop_at)
			{
				$stopped = time;
				if ($way eq 'terminate')
				{
					$admin->do('SELECT pg_terminate_backend(?)', undef, $pid);
				}
				elsif ($way ne 'timeout')
				{
					$admin->do('SELECT pg_cancel_backend(?)', undef, $pid);
				}
			}
			if (defined $stopped && !$escalated && time > $stopped + 30)
			{
				# ignored for half a minute: ended by pg_terminate_backend
				$escalated = 1;
				$admin->do('SELECT pg_terminate_backend(?)', undef, $pid);
			}
			sleep 0.005;
		}
		my $ended = eval { $dbh->pg_result; 1 } ? 'ok' : ($dbh->state || 'gone');
		$ended .= ' (terminated after 30 s ignored)' if $escalated;
		my $end = time;
		$stopped = $start + $after if $way eq 'timeout' && $ended eq '57014';
		my $ms = 1000 * ($end - $start);
		my $latency = defined $stopped && $ended ne 'ok' ? sprintf('%.0f', 1000 * ($end - $stopped)) : '-';
		$ms = sprintf('> %d s', $limit) if $way eq 'run' && defined $stopped;
		printf "%s\t%s\t%s\t%.0f\t%s\t%s\n", $name, $way, $ms =~ /^>/ ? $ms : sprintf('%.0f', $ms),
			($peak - $base) / 1024, $latency, $ended;
		eval { $dbh->disconnect };
	}
}
