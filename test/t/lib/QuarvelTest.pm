# What the Perl test files share: connections to the throwaway cluster of
# scripts/with-cluster.sh, databases of their own on it, and what the
# server wrote to its captured standard output and error.
package QuarvelTest;

use strict;
use warnings;
use DBI;
use IPC::Run ();
use Exporter 'import';
use Test::More;
use Time::HiRes qw(time);

# A test that gives a child a terminal (IPC::Run's '2>pty>') gets it whether
# or not the kernel also lets the pty become the child's controlling
# terminal, which a session without one of its own (sudo, a container, a
# CI runner) may refuse: IO::Pty then warns "Error: could not connect pty
# as controlling terminal!" from the child, though the child writes to the
# pty all the same.  The line says nothing about the test: it is dropped.
# (The handler is copied into every child IPC::Run forks.)
my $warn = $SIG{__WARN__};
$SIG{__WARN__} = sub {
	return if $_[0] =~ /^Error: could not connect pty as controlling terminal!$/;
	$warn ? $warn->(@_) : print STDERR @_;
};

our @EXPORT = qw(require_env connect_db fresh_database file_size read_from streams_of rss_anon_kb memory_holds batch_memory_holds deep_program
	cancel_stops client_run);

# The environment scripts/with-cluster.sh sets for the tests (the cluster's
# PGHOST, the files of the server's captured streams): a test file run
# without the names it needs stops there and fails, so that a bare prove
# never passes having tested nothing.
sub require_env
{
	my @missing = grep { ($ENV{$_} // '') eq '' } @_;
	return unless @missing;
	BAIL_OUT(join(', ', @missing) . ' not set: run the Perl tests under scripts/with-cluster.sh'
		. ' (scripts/test-private.sh runs every suite)');
}

# A connection to database db, raising on every error.
sub connect_db
{
	my ($db) = @_;
	my $dbh = DBI->connect("dbi:Pg:dbname=$db", undef, undef,
		{ AutoCommit => 1, RaiseError => 1, PrintError => 0, pg_server_prepare => 0 });
	$dbh->do('SET client_min_messages = warning');
	return $dbh;
}

# Makes database db anew through the admin connection (options go after
# TEMPLATE template0, e.g. "ENCODING 'SQL_ASCII'"), with the extension
# created in it unless without_extension is set.
sub fresh_database
{
	my ($admin, $db, %opt) = @_;
	my $options = $opt{options} // q{ENCODING 'UTF8'};
	$admin->do("DROP DATABASE IF EXISTS $db");
	$admin->do("CREATE DATABASE $db TEMPLATE template0 $options");
	return if $opt{without_extension};
	my $dbh = connect_db($db);
	$dbh->do('CREATE EXTENSION quarvel');
	$dbh->disconnect;
}

sub file_size { return -s $_[0] // 0 }

# The programs at the parser's stack limits, as setup.sql's qv_deep: one
# function of n statements, n functions, or a return of n operands.  4995
# statements, 4994 functions and 4995 operands fit; one more does not.
sub deep_program
{
	my ($shape, $n) = @_;
	return 'void f(int x;){' . ('g(1);' x $n) . 'return 1;};' if $shape eq 'statements';
	return 'void f(int x;){g(1);return 1;};' x $n if $shape eq 'functions';
	return 'void f(int x;){g(1);return 1' . ('*1' x ($n - 1)) . ';};' if $shape eq 'operands';
	die "deep_program: no shape $shape";
}

# The resident anonymous memory of process pid, in kB (/proc/PID/status).
sub rss_anon_kb
{
	my ($pid) = @_;
	open my $fh, '<', "/proc/$pid/status" or die "/proc/$pid/status: $!";
	while (<$fh>) { return $1 if /^RssAnon:\s+(\d+) kB/ }
	die "no RssAnon in /proc/$pid/status";
}

# Tests that batches of calls leave no memory behind in backend pid.
# run->(i) runs batch i, the same inputs every time (names may differ, not
# sizes), calls calls in all.  After settle batches, in which the
# allocator reaches its working size, RssAnon is read at the ends of
# windows of window batches each.  A leak grows every window; the
# allocator settling later (a heap that takes a larger block once, a free
# list that fills) steps in one or two, by up to a megabyte.  So the
# median of the windows' growths must stay within bound bytes a call, well
# below what a leak of 16 bytes a call adds (32 or more with malloc's or
# palloc's chunk header).  Skipped under AddressSanitizer, whose
# quarantine keeps freed memory resident (scripts/asan.sh --leaks checks
# there).
sub memory_holds
{
	my (%opt) = @_;
	my ($pid, $run, $calls) = @opt{qw(pid run calls)};
	my ($settle, $windows, $window, $bound) = map { $opt{$_->[0]} // $_->[1] }
		([ settle => 20 ], [ windows => 5 ], [ window => 16 ], [ bound => 4 ]);
	my $batch = 0;
	$run->($batch++) for 1 .. $settle;
	my @readings = (rss_anon_kb($pid));
	for (1 .. $windows)
	{
		$run->($batch++) for 1 .. $window;
		push @readings, rss_anon_kb($pid);
	}
	my @growth = map { $readings[$_] - $readings[ $_ - 1 ] } 1 .. $windows;
	my $median = (sort { $a <=> $b } @growth)[ int($windows / 2) ];
	my $perCall = 1024 * $median / ($window * $calls);
	note sprintf('RssAnon after %d calls: %s kB; growth a window of %d calls: %s kB, median %.2f bytes a call',
		$settle * $calls, join(', ', @readings), $window * $calls, join(', ', @growth), $perCall);
	SKIP: {
		open my $maps, '<', "/proc/$pid/maps" or die "/proc/$pid/maps: $!";
		skip 'the backend runs under AddressSanitizer', 1 if grep { /libasan/ } <$maps>;
		cmp_ok($perCall, '<=', $bound, "RssAnon grows by at most $bound bytes a call");
	}
}

# memory_holds over a prepared batch statement of one integer parameter,
# run on dbh (the backend pid) with parameters that never repeat; then no
# memory context named like contexts may be left, and dbh is closed.
sub batch_memory_holds
{
	my ($dbh, $pid, $batch, %opt) = @_;
	my $sth = $dbh->prepare($batch);
	memory_holds(pid => $pid, calls => $opt{calls}, run => sub { $sth->execute(1_000_000 + 1000 * $_[0]) });
	my ($contexts) = $dbh->selectrow_array(
		q{SELECT count(*) FROM pg_backend_memory_contexts WHERE name LIKE $1}, undef, $opt{contexts});
	is($contexts, 0, 'no call leaves its memory context behind');
	$sth->finish;
	$dbh->disconnect;
}

# The bytes of file from offset on (length of them at most, if given).
sub read_from
{
	my ($file, $offset, $length) = @_;
	open my $fh, '<:raw', $file or die "$file: $!";
	seek $fh, $offset, 0;
	read $fh, my $data, $length // 1 << 30;
	return $data // '';
}

# Runs code and returns what the server's standard output and error
# (QUARVEL_SERVER_OUT, QUARVEL_SERVER_ERR) gained, then code's results.
sub streams_of
{
	my ($code) = @_;
	my ($out, $err) = @ENV{qw(QUARVEL_SERVER_OUT QUARVEL_SERVER_ERR)};
	my ($o, $e) = (file_size($out), file_size($err));
	my @result = $code->();
	return (read_from($out, $o), read_from($err, $e), @result);
}

# Tests that a statement timeout of 100 ms stops statement sql of dbh with
# query_canceled well before the whole call would end (timed first), and,
# given check, that the backend then answers check with expected.
sub cancel_stops
{
	my ($dbh, $name, $sql, $check, $expected) = @_;
	my $start = time;
	$dbh->selectrow_array($sql);
	my $whole = time - $start;
	$dbh->do('SET statement_timeout = 100');
	$start = time;
	my $ok = eval { $dbh->selectrow_array($sql); 1 };
	my $stopped = time - $start;
	my $state = $dbh->state;
	$dbh->do('RESET statement_timeout');
	note sprintf('%s: %.0f ms in whole, stopped after %.0f ms (timeout 100 ms)', $name, 1000 * $whole, 1000 * $stopped);
	ok(!$ok && $state eq '57014', "$name: stopped with query_canceled");
	cmp_ok($stopped, '<', 0.1 + ($whole - 0.1) / 2, "$name: well before the call would have ended");
	is(scalar $dbh->selectrow_array($check), $expected, "$name: the next call works") if defined $check;
}

# Runs the client program with args against database db (standard input:
# opt{stdin}); its standard output, standard error and exit code.
sub client_run
{
	my ($program, $db, $args, %opt) = @_;
	local %ENV = (%ENV, PGDATABASE => $db);
	my ($in, $out, $err) = ($opt{stdin} // '', '', '');
	IPC::Run::run([ $program, @$args ], \$in, \$out, \$err);
	return ($out, $err, $? >> 8);
}

1;
