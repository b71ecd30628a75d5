# parse_diagnostics and quarvel-tree --lint over hostile texts, as a user
# without privileges could send them: each call ends with its rows, its
# backend's memory stays within a bound, and a cancel, a statement timeout
# and a pg_terminate_backend end it promptly wherever it stands (in the
# recovering parse, the rules or the row forming).  The texts are a few MB
# so that the suite stays short; bench/diagnostics.sh runs the long versions
# (100 MB) and says what each figure is.  The bounds are generous, so that a
# loaded machine does not fail them: the figures are in the notes.
use strict;
use warnings;
use DBI;
use DBD::Pg qw(:async);
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use Test::More;
use Time::HiRes qw(time sleep);
use File::Temp qw(tempdir);

require_env('PGHOST');

my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
fresh_database($admin, 'quarvel_hostile');
my $setup = connect_db('quarvel_hostile');
$setup->do('CREATE TABLE hostile (name text PRIMARY KEY, src text, rows bigint)');

# name, the text, its rows
my $errors = 3400;
my @cases = (
	# an error in every statement, many functions (the shape that grew a
	# backend past 20 GB at 100 MB)
	[ 'an error in every statement', join("\n", map { "int f$_(int x;) { " . ('g(1; ' x $errors) . ' return x; };' } 0 .. 299),
	  300 * $errors ],
	# the rules past the grammar, many findings in every function (within
	# the parser's stack: 10,000 entries for the functions, the statements
	# and the operands together)
	[ 'unused variables', join(' ', map { "int f$_(int x;) { " . join(' ', map { "int v$_;;" } 1 .. 2490) . ' return x; };' } 1 .. 200),
	  200 * 2490 ],
	[ 'undefined names', join(' ', map { "int f$_(int x;) { g(1); return " . join('*', ('a') x 2490) . '; };' } 1 .. 200),
	  200 * 2491 ],
	# 200,000 definitions of one name: duplicate-function, and the stack's limit every 4994 functions
	[ 'functions of one name', 'int f(int x;) { return x; }; ' x 200_000, undef ],
	# a stray byte between broken heads and closing braces
	[ 'stray bytes and broken heads', '# int ( ; } ' x 400_000, undef ],
);
my $insert = $setup->prepare('INSERT INTO hostile VALUES (?, ?, ?)');
$insert->execute(@$_) for @cases;
$setup->do('UPDATE hostile SET rows = (SELECT count(*) FROM parse_diagnostics(src)) WHERE rows IS NULL');

# Runs the call over case name on a fresh backend; stop: undef, or [delay,
# how].  Returns the seconds it took, the backend's peak RssAnon growth in
# MB (polled every 10 ms), the rows or the error's SQLSTATE, and the seconds
# from the stop to the end.
sub call
{
	my ($name, $stop) = @_;
	my $dbh = connect_db('quarvel_hostile');
	my $pid = $dbh->{pg_pid};
	my $sql = 'SELECT count(*) FROM hostile, parse_diagnostics(src) WHERE name = ' . $dbh->quote($name);
	$dbh->do("SET statement_timeout = " . int(1000 * $stop->[0])) if $stop && $stop->[1] eq 'timeout';
	my $base = rss_anon_kb($pid);
	my ($peak, $fired) = ($base);
	my $start = time;
	my $sth = $dbh->prepare($sql, { pg_async => PG_ASYNC });
	$sth->execute;
	until ($dbh->pg_ready)
	{
		my $now = rss_anon_kb($pid);
		$peak = $now if $now > $peak;
		if ($stop && !$fired && time - $start >= $stop->[0])
		{
			$fired = time;
			$admin->do("SELECT pg_cancel_backend($pid)") if $stop->[1] eq 'cancel';
			$admin->do("SELECT pg_terminate_backend($pid)") if $stop->[1] eq 'terminate';
		}
		sleep 0.01;
	}
	my $rows = eval { $dbh->pg_result; ($sth->fetchrow_array)[0] } // $dbh->state;
	my $end = time;
	$fired = $start + $stop->[0] if $stop && $stop->[1] eq 'timeout';
	$sth->finish;
	$dbh->disconnect if $dbh->ping;
	return ($end - $start, ($peak - $base) / 1024, $rows, $fired ? $end - $fired : undef);
}

my $memory_bound = 400;
my $latency_bound = 0.5;
for my $case (@cases)
{
	my $name = $case->[0];
	my ($rows) = $setup->selectrow_array('SELECT rows FROM hostile WHERE name = ?', undef, $name);
	subtest $name => sub {
		my ($seconds, $mb, $got) = call($name);
		note sprintf('%.1f MB of text: %s rows in %.2f s, RssAnon grew %.0f MB', length($case->[1]) / 2**20, $got,
			$seconds, $mb);
		is($got, $rows, 'the call ends with its rows');
		is($got, $case->[2], 'as many as the text has problems') if defined $case->[2];
		cmp_ok($mb, '<', $memory_bound, "the backend grows by less than $memory_bound MB");
		cmp_ok($seconds, '<', 60, 'within a minute');
		for my $how (qw(cancel timeout terminate))
		{
			for my $at (0.2, 0.5, 0.8)
			{
				my (undef, undef, $state, $latency) = call($name, [ $at * $seconds, $how ]);
				if ($state eq $got)
				{
					note "$how at $at of the call: the call had ended";
					next;
				}
				note sprintf('%s at %.0f%% of the call: %s after %.0f ms', $how, 100 * $at, $state, 1000 * $latency);
				like($state, $how eq 'terminate' ? qr/^(57P01|08006|S8006|08000)$/ : qr/^57014$/,
					"$how at $at of the call: stopped");
				cmp_ok($latency, '<', $latency_bound, "$how at $at of the call: ended within $latency_bound s");
			}
		}
	};
}

subtest 'quarvel-tree --lint of a broken file' => sub {
	my $client = "$FindBin::Bin/../../quarvel-tree";
	my $dir = tempdir(CLEANUP => 1);
	my $file = "$dir/broken.c";
	open my $fh, '>', $file or die "$file: $!";
	print $fh "int f$_(int x;) { " . ('g(1; ' x $errors) . " return x; };\n" for 0 .. 99;
	close $fh;
	local $ENV{PGAPPNAME} = 'quarvel-hostile-lint';
	local $ENV{PGDATABASE} = 'quarvel_hostile';
	my $child = fork // die "fork: $!";
	if (!$child)
	{
		open STDOUT, '>', "$dir/out" or die;
		open STDERR, '>', "$dir/err" or die;
		exec '/usr/bin/time', '-f', 'maxrss %M', '-o', "$dir/time", $client, '--lint', $file or die "exec: $!";
	}
	my ($backend, $base, $peak);
	while (waitpid($child, 1) == 0)
	{
		($backend) = $admin->selectrow_array(
			q{SELECT pid FROM pg_stat_activity WHERE application_name = 'quarvel-hostile-lint'}) unless $backend;
		if ($backend)
		{
			my $now = eval { rss_anon_kb($backend) } // 0;
			$base //= $now;
			$peak = $now if $now > ($peak // 0);
		}
		sleep 0.01;
	}
	is($? >> 8, 1, 'the run reports errors (exit status 1)');
	open my $out, '<', "$dir/out" or die;
	my $lines = 0;
	$lines++ while <$out>;
	is($lines, 100 * $errors, 'a line for every problem');
	my ($client_kb) = `cat $dir/time` =~ /maxrss (\d+)/;
	note sprintf('%d MB file: client max RSS %d MB, backend RssAnon grew %.0f MB', (-s $file) >> 20,
		$client_kb / 1024, (($peak // 0) - ($base // 0)) / 1024);
	cmp_ok($client_kb / 1024, '<', 100, 'the client stays under 100 MB');
	cmp_ok((($peak // 0) - ($base // 0)) / 1024, '<', $memory_bound, "the backend grows by less than $memory_bound MB");
};

done_testing();
