# The figures of bench/diagnostics.sh, against the server of with-cluster.sh:
# parse_diagnostics and quarvel-tree --lint over programs with an error in
# every statement, each call on a fresh backend, the text read from a table.
# For each case: the time, the backend's peak RssAnon (polled every 10 ms)
# and VmHWM, and the time from a pg_cancel_backend, a statement_timeout or
# a pg_terminate_backend to the call's end (the client's answer: the
# server has cleaned up then, its temporary files deleted), at 10%, 50%
# and 90% of the call.
# Reads the backend's /proc status, so it runs as root or as the server's
# user.
#
#   BENCH_SIZES="10 100"  sizes of the texts in MB (5871 functions make 100 MB)
#   BENCH_ROUNDS=3        rounds of each figure
#   BENCH_LINT_MB=20      size of the file --lint checks (0: skip)
#   QUARVEL_TREE=PATH     the client
use strict;
use warnings;
use DBI;
use DBD::Pg qw(:async);
use Time::HiRes qw(time sleep);
use File::Temp qw(tempdir);

my @sizes = split ' ', ($ENV{BENCH_SIZES} // '10 100');
my $rounds = $ENV{BENCH_ROUNDS} // 3;
my $lint_mb = $ENV{BENCH_LINT_MB} // 20;
my $client = $ENV{QUARVEL_TREE} // './quarvel-tree';

sub connect_db
{
	my $dbh = DBI->connect('dbi:Pg:', undef, undef,
		{ AutoCommit => 1, RaiseError => 1, PrintError => 0, pg_server_prepare => 0 });
	$dbh->do('SET client_min_messages = warning');
	return $dbh;
}

# kB figures of process pid
sub status
{
	my ($pid) = @_;
	my %m;
	open my $fh, '<', "/proc/$pid/status" or return \%m;
	while (<$fh>) { $m{$1} = $2 if /^(VmHWM|RssAnon):\s+(\d+) kB/ }
	return \%m;
}

sub spread
{
	my @v = sort { $a <=> $b } grep { defined } @_;
	return '-' unless @v;
	return sprintf('%s / %s / %s', map { defined $_ ? $_ : '-' } $v[0], $v[ int(@v / 2) ], $v[-1]);
}

my $admin = connect_db();
$admin->do('CREATE EXTENSION IF NOT EXISTS quarvel');
$admin->do('DROP TABLE IF EXISTS hostile');
$admin->do('CREATE TABLE hostile (mb int PRIMARY KEY, src text)');
for my $mb (@sizes)
{
	my $functions = int(5871 * $mb / 100);
	$admin->do(qq{INSERT INTO hostile SELECT $mb, string_agg('int f'||i||'(int x;) { '||repeat('g(1; ',3400)||' return x; };', E'\n')
		FROM generate_series(0, $functions - 1) i});
}

my $sql = 'SELECT count(*) FROM hostile, parse_diagnostics(src) WHERE mb = ';

# Runs the statement on a fresh backend; what it took and how it ended.
# stop: undef, or [seconds, how] with how 'cancel', 'timeout' or 'terminate'.
sub run_call
{
	my ($mb, $stop) = @_;
	my $dbh = connect_db();
	my $pid = $dbh->{pg_pid};
	$dbh->do("SET statement_timeout = '" . int(1000 * $stop->[0]) . "ms'") if $stop && $stop->[1] eq 'timeout';
	my $peak = 0;
	my $start = time;
	$dbh->do("$sql$mb", { pg_async => PG_ASYNC });
	my $fired;
	until ($dbh->pg_ready)
	{
		my $s = status($pid);
		$peak = $s->{RssAnon} if ($s->{RssAnon} // 0) > $peak;
		if ($stop && !defined $fired && time - $start >= $stop->[0])
		{
			$fired = time;
			$admin->do("SELECT pg_cancel_backend($pid)") if $stop->[1] eq 'cancel';
			$admin->do("SELECT pg_terminate_backend($pid)") if $stop->[1] eq 'terminate';
			$fired = $start + $stop->[0] if $stop->[1] eq 'timeout';
		}
		sleep 0.01;
	}
	my $hwm = status($pid)->{VmHWM};
	my $error;
	eval { $dbh->pg_result; 1 } or $error = $dbh->state || 'lost';
	my $end = time;
	$fired = $start + $stop->[0] if $stop && $stop->[1] eq 'timeout';
	$dbh->disconnect if $dbh->ping;
	return { seconds => $end - $start, peak_mb => int($peak / 1024), hwm_mb => int(($hwm // 0) / 1024),
		latency_ms => defined $fired ? int(1000 * ($end - $fired)) : undef, error => $error };
}

# the rows of the whole call, once
sub count_rows
{
	my ($mb) = @_;
	my $dbh = connect_db();
	my $n = eval { ($dbh->selectrow_array("$sql$mb"))[0] } // 'error ' . ($dbh->state // '');
	$dbh->disconnect if $dbh->ping;
	return $n;
}

printf "parse_diagnostics over texts with an error in every statement (fresh backends, %d rounds; min / median / max)\n",
	$rounds;
for my $mb (@sizes)
{
	my @r = map { run_call($mb) } 1 .. $rounds;
	my $rows = $r[0]{error} ? "error $r[0]{error}" : count_rows($mb);
	printf "  %3d MB: %s rows; time %s s; peak RssAnon %s MB; VmHWM %s MB%s\n", $mb, $rows,
		spread(map { sprintf '%.2f', $_->{seconds} } @r), spread(map { $_->{peak_mb} } @r),
		spread(map { $_->{hwm_mb} } @r), (grep { $_->{error} } @r) ? ' (errors: ' . join(',', map { $_->{error} // 'none' } @r) . ')' : '';
	my $whole = (sort { $a <=> $b } map { $_->{seconds} } @r)[ int(@r / 2) ];
	for my $how (qw(cancel timeout terminate))
	{
		my @lat;
		my @at = map { sprintf '%.2f', $whole * $_ } 0.1, 0.5, 0.9;
		for my $at (@at)
		{
			for (1 .. $rounds)
			{
				my $c = run_call($mb, [ $at, $how ]);
				push @lat, $c->{latency_ms};
			}
		}
		printf "         %-9s at %s s: latency %s ms\n", $how, join('/', @at), spread(@lat);
	}
}

if ($lint_mb)
{
	my $dir = tempdir(CLEANUP => 1);
	my $file = "$dir/broken.c";
	my $functions = int(5871 * $lint_mb / 100);
	open my $fh, '>', $file or die "$file: $!";
	print $fh "int f$_(int x;) { " . ('g(1; ' x 3400) . " return x; };\n" for 0 .. $functions - 1;
	close $fh;
	my (@t, @peak, @client_kb, $lines);
	for (1 .. $rounds)
	{
		local $ENV{PGAPPNAME} = 'diagnostics-bench-lint';
		my $start = time;
		my $child = fork // die "fork: $!";
		if (!$child)
		{
			open STDOUT, '>', "$dir/out" or die;
			open STDERR, '>', "$dir/time" or die;
			exec '/usr/bin/time', '-f', '%M', $client, '--lint', $file or die "exec: $!";
		}
		my $peak = 0;
		my $backend;
		while (waitpid($child, 1) == 0)
		{
			($backend) = $admin->selectrow_array(q{SELECT pid FROM pg_stat_activity WHERE application_name = 'diagnostics-bench-lint'})
				unless $backend;
			if ($backend)
			{
				my $s = status($backend);
				$peak = $s->{RssAnon} if ($s->{RssAnon} // 0) > $peak;
			}
			sleep 0.01;
		}
		push @t, sprintf '%.2f', time - $start;
		push @peak, int($peak / 1024);
		open my $tf, '<', "$dir/time" or die;
		my @tl = <$tf>;
		push @client_kb, int(($tl[-1] =~ /(\d+)/)[0] / 1024);
		$lines = `wc -l < $dir/out` + 0;
	}
	printf "quarvel-tree --lint of a %d MB file: %d lines; time %s s; backend peak RssAnon %s MB; client max RSS %s MB\n",
		$lint_mb, $lines, spread(@t), spread(@peak), spread(@client_kb);
}
