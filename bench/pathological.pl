#!/usr/bin/perl
# The patterns whose matching once grew a backend without bound, timed on a
# generated program (bench/gen.pl program BYTES): for each, in a fresh
# backend, the time parse_match takes and how it ends (rows, or the error's
# SQLSTATE), the backend's peak RssAnon while it runs (read every 10 ms from
# /proc), and the time from a cancel sent after --cancel-after seconds to
# the error.  A backend whose RssAnon passes --kill-mb is killed (SIGKILL;
# the cluster restarts), so that a run of an unbounded matcher cannot take
# the machine's memory.  Run against a throwaway cluster, as the server's
# user or root (it reads the backend's /proc status):
#
#   scripts/test-private.sh -- bench/pathological.pl [--bytes 20000]
#       [--timeout 30] [--cancel-after 1] [--kill-mb 4096] [--captures 20000]
use strict;
use warnings;
use DBI;
use DBD::Pg qw(:async);
use FindBin;
use Getopt::Long;
use POSIX qw(:sys_wait_h);
use Time::HiRes qw(time sleep);

my ($bytes, $timeout, $cancel_after, $kill_mb, $captures) = (20000, 30, 1, 4096, 20000);
GetOptions('bytes=i' => \$bytes, 'timeout=i' => \$timeout, 'cancel-after=f' => \$cancel_after,
	'kill-mb=i' => \$kill_mb, 'captures=i' => \$captures) or die "bad options\n";

my $program = qx{perl "$FindBin::Bin/gen.pl" program $bytes};
my @patterns = (
	'(_ ... (_) @a ... (_) @b)',
	'(_ ... (_)* @a ... (_)* @b)',
	'(_) ' . join(' ', map { "\@c$_" } 1 .. $captures),
	'(_) ' . join(' ', ('@c') x $captures),
	'(_ ... (_) @a ... (_) @b) (#eq? @a @b)',
);

sub connect_db
{
	my $dbh;
	# after a killed backend the cluster takes a moment to restart
	for my $try (1 .. 100)
	{
		$dbh = DBI->connect('dbi:Pg:', undef, undef,
			{ AutoCommit => 1, RaiseError => 0, PrintError => 0 }) and last;
		sleep 0.1;
	}
	$dbh or die $DBI::errstr;
	$dbh->do('SET client_min_messages = warning');
	$dbh->do('CREATE EXTENSION IF NOT EXISTS quarvel');
	return $dbh;
}

sub rss_anon_kb
{
	my ($pid) = @_;
	open my $fh, '<', "/proc/$pid/status" or return 0;
	while (<$fh>) { return $1 if /^RssAnon:\s+(\d+) kB/ }
	return 0;
}

# Runs sql in a fresh backend, a cancel sent after $cancel (undef: none);
# returns seconds, the outcome, the peak RssAnon in MB and the seconds from
# the cancel to the error.
sub run_one
{
	my ($sql, $cancel) = @_;
	my $dbh = connect_db();
	my $control = connect_db();
	my $pid = $dbh->{pg_pid};
	$dbh->do("SET statement_timeout = '${timeout}s'");
	my $start = time;
	$dbh->do($sql, { pg_async => PG_ASYNC }) or die $dbh->errstr;
	my ($peak, $cancelled, $killed) = (0, undef, 0);
	until ($dbh->pg_ready)
	{
		my $rss = rss_anon_kb($pid);
		$peak = $rss if $rss > $peak;
		if ($rss > $kill_mb * 1024 && !$killed)
		{
			kill 'KILL', $pid;
			$killed = 1;
		}
		if (defined $cancel && !defined $cancelled && time - $start >= $cancel)
		{
			$cancelled = time;
			$control->selectrow_array("SELECT pg_cancel_backend($pid)");
		}
		sleep 0.01;
	}
	my $end = time;
	my $rows = $dbh->pg_result;
	my $state = $dbh->state;
	my $outcome = $killed ? 'killed' : defined $rows && $state eq '' ? 'ok' : "ERROR $state";
	$dbh->disconnect;
	$control->disconnect;
	return ($end - $start, $outcome, $peak / 1024, $cancelled ? $end - $cancelled : undef);
}

(my $quoted = $program) =~ s/'/''/g;
{
	my $dbh = connect_db();
	my ($nodes) = $dbh->selectrow_array("SELECT count(*) FROM parse_tree('$quoted')");
	printf "program: %d bytes, %d nodes\n", length $program, $nodes;
	$dbh->disconnect;
}
for my $pattern (@patterns)
{
	(my $p = $pattern) =~ s/'/''/g;
	my $sql = "SELECT count(*) FROM parse_match('$quoted', '$p')";
	my $shown = length $pattern > 60 ? substr($pattern, 0, 40) . '...' . substr($pattern, -12) : $pattern;
	my ($seconds, $outcome, $peak) = run_one($sql);
	printf "%-60s %8.2f s  %-12s peak RssAnon %8.1f MB\n", $shown, $seconds, $outcome, $peak;
	if ($seconds > $cancel_after + 0.2)
	{
		my ($s, $o, $pk, $latency) = run_one($sql, $cancel_after);
		printf "%-60s cancel after %.1f s: %s %.0f ms later (peak %.1f MB)\n", '', $cancel_after, $o,
			1000 * $latency, $pk;
	}
}
