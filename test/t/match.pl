# quarvel-tree --match against the server that scripts/with-cluster.sh
# started: grep's lines and JSON lines for matches with captures, several
# files, a rejected program's forest, and the exit codes (0 matched, 1
# nothing matched, 2 an error: a bad pattern, version 1.1, bad usage).
# And parse_match and parse_matches on the server: they write nothing to
# its standard output or error, a cancel stops them within 100 ms wherever
# it comes, patterns with very many ways to match end with a result or
# SQLSTATE 54000 in bounded memory, and their memory goes with each call
# (windows of 16,000 calls after 20,000 to settle; the memory checks read
# the backend's /proc status, so they run as root or as the server's user).
#
# Works in databases of its own (1.2, and one at 1.1), dropped at the end.
use strict;
use warnings;
use File::Temp qw(tempdir);
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use IPC::Run qw(run);
use JSON::PP;
use Test::More;
use Time::HiRes qw(time sleep);
use DBD::Pg qw(:async);

require_env(qw(PGHOST QUARVEL_SERVER_OUT QUARVEL_SERVER_ERR));

my $root = "$FindBin::Bin/../..";
my $client = "$root/quarvel-tree";
-x $client or BAIL_OUT("$client is not built (run make)");

my $db = 'quarvel_match';
my $old_db = 'quarvel_match_old';
my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
fresh_database($admin, $db);
fresh_database($admin, $old_db, without_extension => 1);
{
	my $old = connect_db($old_db);
	$old->do(q{CREATE EXTENSION quarvel VERSION '1.1'});
	$old->disconnect;
}

my $dir = tempdir(CLEANUP => 1);

sub write_file
{
	my ($name, $content) = @_;
	open my $fh, '>:raw', "$dir/$name" or die "$dir/$name: $!";
	print $fh $content;
	close $fh;
	return "$dir/$name";
}

sub client
{
	my ($args, %opt) = @_;
	local %ENV = (%ENV, PGDATABASE => $opt{db} // $db);
	my ($in, $out, $err) = ('', '', '');
	run [ $client, @$args ], \$in, \$out, \$err;
	return ($out, $err, $? >> 8);
}

my $loops = write_file('loops.qv', <<'QV');
int f(int x;) {
  log(1);
  loop
    log(2);
    loop log(3); end;
  end;
  return x / 0;
};
QV
my $plain = write_file('plain.qv', "void g(int y;) { h(1); return y; };\n");
my $rejected = write_file('rejected.qv', "int f(int x;) {\n  loop log(7); end;\n  return x\n");

my $in_loop = '(loopStmt ... (fnCall callee: (ID "log")) @call)';

# grep's lines: FILE:LINE:COL: NODENAME TEXT, then each capture (and on
# standard error, what parse_check said of a rejected file)
my @cases = (
	[ 'calls of log inside loops, a line a match',
	  [ "--match=$in_loop", $loops ], 0,
	  "$loops:3:3: loopStmt loop log(2); loop log(3); end; end \@call=log(2)\n"
	  . "$loops:3:3: loopStmt loop log(2); loop log(3); end; end \@call=log(3)\n"
	  . "$loops:5:5: loopStmt loop log(3); end \@call=log(3)\n" ],
	[ 'several files, one without a match; --match PATTERN as two arguments',
	  [ '--match', '(fnCall callee: (ID) @f argument: (_) @a)', $plain, $loops ], 0,
	  "$plain:1:18: fnCall h(1) \@f=h \@a=1\n"
	  . "$loops:2:3: fnCall log(1) \@f=log \@a=1\n"
	  . "$loops:4:5: fnCall log(2) \@f=log \@a=2\n"
	  . "$loops:5:10: fnCall log(3) \@f=log \@a=3\n" ],
	[ 'an array capture: one @name a node',
	  [ '--match=(fndef name: (ID) @f body: (_ ... (fnCall)* @calls))', $loops ], 0,
	  "$loops:1:1: fndef int f(int x;) { log(1); loop log(2); loop log(3); end; end; return x / 0; } "
	  . "\@f=f \@calls=log(1) \@calls=log(2) \@calls=log(3)\n" ],
	[ 'a predicate',
	  [ '--match=(expr left: (_) right: (expr (const (INTCONST "0")))) @e (#operator? @e "/")', $loops ], 0,
	  "$loops:7:10: expr x / 0 \@e=x / 0\n" ],
	[ 'a rejected program is matched on its forest, and said so',
	  [ "--match=$in_loop", $rejected ], 0,
	  "$rejected:2:3: loopStmt loop log(7); end \@call=log(7)\n",
	  "quarvel-tree: $rejected: parse FAILED: syntax error at line 4, column 1: unexpected end of text; "
	  . "searching the partial forest\n" ],
	[ 'nothing matched: exit 1, no output',
	  [ "--match=$in_loop", $plain ], 1, '' ],
);
for my $case (@cases)
{
	my ($what, $args, $want_code, $want_out, $want_err) = @$case;
	my ($out, $err, $code) = client($args);
	is($out, $want_out, "$what: output");
	is($code, $want_code, "$what: exit $want_code");
	is($err, $want_err // '', "$what: " . ($want_err ? 'the rejection' : 'nothing') . ' on standard error');
}

# JSON lines: the match, its text and the server's captures
{
	my ($out, $err, $code) = client([ '--format=json', "--match=$in_loop", $loops, $plain ]);
	my @docs = map { decode_json($_) } split /\n/, $out;
	is(scalar @docs, 3, 'json: a line a match');
	is_deeply([ map { [ @$_{qw(file match line col end_line end_col nodename text)} ] } @docs ],
		[ [ $loops, 1, 3, 3, 6, 5, 'loopStmt', 'loop log(2); loop log(3); end; end' ],
		  [ $loops, 2, 3, 3, 6, 5, 'loopStmt', 'loop log(2); loop log(3); end; end' ],
		  [ $loops, 3, 5, 5, 5, 20, 'loopStmt', 'loop log(3); end' ] ],
		'json: file, match number, positions, nodename and text');
	is_deeply([ map { [ @{ $_->{captures}{call} }{qw(nodename start_line start_col end_col)} ] } @docs ],
		[ [ 'fnCall', 4, 5, 10 ], [ 'fnCall', 5, 10, 15 ], [ 'fnCall', 5, 10, 15 ] ],
		'json: the captures as parse_match returns them');
	is($code, 0, 'json: exit 0');
}

# errors: exit 2, a message on standard error, nothing matched printed after
my @errors = (
	[ 'a pattern that does not parse', [ '--match=(loopStmt', $loops ],
	  qr/^quarvel-tree: invalid pattern at column 10: expected a child pattern or "\)", found end of pattern$/m ],
	[ 'an unknown kind', [ '--match=(call)', $loops ], qr/unknown node kind "call"/ ],
	[ 'an unreadable file among readable ones', [ "--match=$in_loop", "$dir/none.qv", $loops ],
	  qr/none\.qv/ ],
	[ 'a database at 1.1', [ "--match=$in_loop", $loops ], qr/--match needs version 1\.2 of the extension/,
	  $old_db ],
	[ 'with --positions', [ '--positions', "--match=$in_loop", $loops ], qr/--match prints matches/ ],
	[ 'with --format=dot', [ '--format=dot', "--match=$in_loop", $loops ], qr/--match prints matches/ ],
);
for my $case (@errors)
{
	my ($what, $args, $want_err, $in_db) = @$case;
	my ($out, $err, $code) = client($args, db => $in_db);
	like($err, $want_err, "$what: the message");
	is($code, 2, "$what: exit 2");
}
{
	my ($out, $err, $code) = client([ "--match=$in_loop", "$dir/none.qv", $loops ]);
	like($out, qr/^\Q$loops\E:3:3: loopStmt/, 'an unreadable file: the other files are still searched');
}

# ---- the functions on the server
my $dbh = connect_db($db);

{
	my ($out, $err) = streams_of(sub {
		$dbh->selectall_arrayref(q{SELECT (SELECT count(*) FROM parse_match(s, p)), parse_matches(s, p)
			FROM (VALUES ('int f(int x;) { loop log(1); end; return x; };'), ('int f'), ('#@ x'), ('')) v(s),
			     (VALUES ('(loopStmt ... (fnCall) @c)'), ('(ID) @i (#match? @i "^[a-z]")'), ('[(INT) (void)]')) w(p)});
	});
	is($out, '', 'parse_match, parse_matches: nothing on the server\'s standard output');
	is($err, '', 'parse_match, parse_matches: nothing on its standard error (a rejected program is no error)');
}

# Runs sql on dbh without waiting; cancels it from ctl after $delay
# seconds (undef: never) and waits.  Returns (error state or '', seconds the
# call took, seconds from the cancel to the error, peak RssAnon in kB of the
# backend read every 10 ms when $watch is set).
sub timed_call
{
	my ($dbh, $ctl, $sql, $delay, $watch) = @_;
	my $pid = $dbh->{pg_pid};
	my $start = time;
	my ($cancelled, $peak) = (undef, 0);
	$dbh->do($sql, { pg_async => PG_ASYNC });
	until ($dbh->pg_ready)
	{
		if ($watch)
		{
			my $rss = rss_anon_kb($pid);
			$peak = $rss if $rss > $peak;
		}
		if (defined $delay && !defined $cancelled && time - $start >= $delay)
		{
			$ctl->do("SELECT pg_cancel_backend($pid)");
			$cancelled = time;
		}
		sleep($watch ? 0.01 : 0.001);
	}
	my $end = time;
	my $ok = eval { $dbh->pg_result; 1 };
	return ($ok ? '' : $dbh->state, $end - $start, defined $cancelled ? $end - $cancelled : undef, $peak);
}

subtest 'a cancel stops a long match at any point' => sub {
	# an accepted program of N functions of a loop of calls each, built by
	# the statement; N doubles until the call takes half a second (the
	# shorter of two runs) or N can grow no more, then the call is cancelled at a tenth, three
	# tenths and half of its time: the parse, the search and the rows each
	# get their turn
	my $ctl = connect_db($db);
	my $program = q{repeat('int f(int n;) { loop ' || repeat('g(1);', CALLS) || ' end; return n;};', N)};
	my @long = (
		[ 'parse_match', 1000, q{SELECT count(*) FROM parse_match(PROGRAM, '(loopStmt ... (fnCall) @c)')} ],
		[ 'parse_matches, searched to the end', 1500, q{SELECT parse_matches(PROGRAM, '(loopStmt (loopStmt))')} ],
		# each ID below two nodes below the function in as many ways as
		# there are such pairs of nodes: one match
		[ 'parse_match, many ways to one match', 40,
		  q{SELECT count(*) FROM parse_match(PROGRAM, '(fndef ... (_ ... (_ ... (ID) @i)))')} ],
	);
	for my $case (@long)
	{
		my ($name, $calls, $template) = @$case;
		my ($n, $sql, $whole) = (25);
		for (;;)
		{
			($sql = $template) =~ s/PROGRAM/$program/;
			$sql =~ s/CALLS/$calls/;
			$sql =~ s/\bN\b/$n/;
			my ($state, $again);
			($state, $whole) = timed_call($dbh, $ctl, $sql);
			is($state, '', "$name, $n functions: no error") or last;
			($state, $again) = timed_call($dbh, $ctl, $sql);
			$whole = $again if $again < $whole;
			# more functions than 3,200 nest deeper than the parser's stack
			last if $whole >= 0.5 || $n >= 25 * 2**7;
			$n *= 2;
		}
		# the parser's stack caps the program at 3,200 functions, which the
		# parser's states as code read in under half a second: a quarter is
		# still long enough to be stopped at a tenth of it
		cmp_ok($whole, '>=', 0.25, "$name: $n functions take a quarter of a second or more ($whole s)");
		(my $check = $program) =~ s/CALLS/$calls/;
		$check =~ s/\bN\b/$n/;
		my ($rejected) = $dbh->selectrow_array("SELECT parse_check($check)");
		is($rejected, undef, "$name: the program of $n functions is accepted");
		for my $part (0.1, 0.3, 0.5)
		{
			my ($state, $took, $latency) = timed_call($dbh, $ctl, $sql, $part * $whole);
			note sprintf('%s: %d functions, %.0f ms in whole, cancelled after %.0f ms, the error %.1f ms later',
				$name, $n, 1000 * $whole, 1000 * $part * $whole, 1000 * ($latency // 0));
			is($state, '57014', "$name: cancelled at $part of the call: query_canceled");
			cmp_ok($latency // 1e9, '<', 0.1, "$name: cancelled at $part of the call: the error within 100 ms");
		}
	}
	my ($n) = $dbh->selectrow_array(q{SELECT count(*) FROM parse_match('int f(int x;) { g(1); return x; };', '(fnCall)')});
	is($n, 1, 'the next call works');
	$ctl->disconnect;
};

subtest 'patterns with very many ways: a result or 54000, in bounded memory' => sub {
	my $pid = $dbh->{pg_pid};
	plan skip_all => "cannot read /proc/$pid/status" unless -r "/proc/$pid/status";
	my $ctl = connect_db($db);
	# 20 KB: functions of loops inside loops, calls, declarations, arithmetic
	my $program = '';
	for (my $i = 0; length $program < 20000; $i++)
	{
		$program .= "int f$i(int x;) {\n  g(1);\n  loop\n    h(3);\n    loop k($i); end;\n"
			. "  end;\n  int y = $i;;\n  return x * $i / f$i(2);\n};\n";
	}
	my ($nodes, $rejected) = $dbh->selectrow_array('SELECT count(*), parse_check(?) FROM parse_tree(?)',
		undef, $program, $program);
	note sprintf('the program: %d bytes, %d nodes', length $program, $nodes);
	is($rejected, undef, 'the program is accepted');
	(my $quoted = $program) =~ s/'/''/g;
	my @cases = (
		# every pair of nodes below every node
		[ 'two captures under ...', '(_ ... (_) @a ... (_) @b)', '54000' ],
		[ 'the same with #eq? between them', '(_ ... (_) @a ... (_) @b) (#eq? @a @b)', '54000' ],
		# one match a node, with every node below it twice
		[ 'two arrays under ...', '(_ ... (_)* @a ... (_)* @b)', '' ],
		[ '20,000 captures of one node', '(_) ' . join(' ', map { "\@c$_" } 1 .. 20000), '54000' ],
		[ 'one name captured 20,000 times', '(_) ' . join(' ', ('@c') x 20000), '54000' ],
	);
	open my $maps, '<', "/proc/$pid/maps" or die $!;
	my $asan = grep { /libasan/ } <$maps>;
	$dbh->do('SET statement_timeout = 60000');
	for my $case (@cases)
	{
		my ($name, $pattern, $want) = @$case;
		my $sql = "SELECT count(*) FROM parse_match('$quoted', '$pattern')";
		my $before = rss_anon_kb($pid);
		my ($state, $took, undef, $peak) = timed_call($dbh, $ctl, $sql, undef, 1);
		note sprintf('%s: %.2f s, %s, RssAnon %d kB before, peak %d kB', $name, $took,
			$state || 'rows', $before, $peak);
		is($state, $want, "$name: " . ($want ? "SQLSTATE $want" : 'a result'));
		SKIP: {
			skip 'the backend runs under AddressSanitizer', 1 if $asan;
			cmp_ok($peak - $before, '<', 64 * 1024, "$name: RssAnon grows by less than 64 MB");
		}
		next if $took < 0.3;
		my (undef, undef, $latency) = timed_call($dbh, $ctl, $sql, $took / 2);
		cmp_ok($latency // 1e9, '<', 0.1, "$name: a cancel halfway is an error within 100 ms");
	}
	$dbh->do('RESET statement_timeout');
	$ctl->disconnect;
};

subtest 'memory: calls in one backend leave nothing behind' => sub {
	my $mem = connect_db($db);
	my $pid = $mem->{pg_pid};
	plan skip_all => "cannot read /proc/$pid/status" unless -r "/proc/$pid/status";
	# 1,000 calls a statement, half of each function, over accepted and
	# rejected programs, with a constant pattern and one that changes with
	# g; every batch the same sizes (g has seven digits, the long name
	# 2,000 to 2,499 bytes)
	my $batch = q{SELECT sum(n) FROM (
		SELECT (SELECT count(*) + coalesce(sum(length(m.captures::text)), 0)
		        FROM parse_match(s, '(fndef name: (ID) @f ... (fnCall callee: (ID) @c)*) (#match? @f "^f")') m)
		       + parse_matches(s, p)::int AS n
		FROM (SELECT '(fnCall argument: (const (INTCONST "' || g % 7 || '")))' AS p, CASE g % 4
		          WHEN 0 THEN 'int f' || g || '(int x;) { loop g(' || g || '); end; return x * 2; };'
		          WHEN 1 THEN 'int f' || g || '(int x;) { g(x); return x; };'
		          WHEN 2 THEN 'int f' || g
		          ELSE 'int f(int x;) { g(' || g % 7 || '); return ' || repeat('z', 2000 + g % 500) || '; };' END AS s
		      FROM generate_series($1::int, $1::int + 499) g) p) q};
	batch_memory_holds($mem, $pid, $batch, calls => 1000, contexts => 'quarvel match%');
};
$dbh->disconnect;

$admin->do("DROP DATABASE $_") for $db, $old_db;
$admin->disconnect;

done_testing();
