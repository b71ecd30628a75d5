# quarvel-tree --match against the server that scripts/with-cluster.sh
# started: grep's lines and JSON lines for matches with captures, several
# files, a rejected program's forest, and the exit codes (0 matched, 1
# nothing matched, 2 an error: a bad pattern, version 1.1, bad usage).
# And parse_match and parse_matches on the server: they write nothing to
# its standard output or error, a cancel stops them, and their memory goes
# with each call (100,000 calls; the memory check reads the backend's /proc
# status, so it runs as root or as the server's user).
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
use Time::HiRes qw(time);

plan skip_all => 'PGHOST not set (run under scripts/with-cluster.sh)' unless $ENV{PGHOST};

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

SKIP: {
	my ($out_file, $err_file) = @ENV{qw(QUARVEL_SERVER_OUT QUARVEL_SERVER_ERR)};
	skip 'QUARVEL_SERVER_OUT and QUARVEL_SERVER_ERR not set', 2 unless $out_file && $err_file;
	my ($out, $err) = streams_of(sub {
		$dbh->selectall_arrayref(q{SELECT (SELECT count(*) FROM parse_match(s, p)), parse_matches(s, p)
			FROM (VALUES ('int f(int x;) { loop log(1); end; return x; };'), ('int f'), ('#@ x'), ('')) v(s),
			     (VALUES ('(loopStmt ... (fnCall) @c)'), ('(ID) @i (#match? @i "^[a-z]")'), ('[(INT) (void)]')) w(p)});
	});
	is($out, '', 'parse_match, parse_matches: nothing on the server\'s standard output');
	is($err, '', 'parse_match, parse_matches: nothing on its standard error (a rejected program is no error)');
}

subtest 'a cancel stops a long match' => sub {
	# a program of 400 functions of 1,000 calls each, built by the statement
	my $long = q{repeat('int f(int n;) { loop ' || repeat('g(1);', 1000) || ' end; return n;};', 400 + (random() * 0)::int)};
	(my $longer = $long) =~ s/400 \+/4000 +/;
	my @long = (
		[ 'parse_match', "SELECT count(*) FROM parse_match($long, '(loopStmt ... (fnCall) \@c)')" ],
		[ 'parse_matches, searched to the end', "SELECT parse_matches($longer, '(loopStmt (loopStmt))')" ],
	);
	for my $case (@long)
	{
		my ($name, $sql) = @$case;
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
		if ($whole < 0.3)
		{
			pass("$name: over in $whole s, nothing to stop");
			next;
		}
		ok(!$ok && $state eq '57014', "$name: stopped with query_canceled");
		cmp_ok($stopped, '<', 0.1 + ($whole - 0.1) / 2, "$name: well before the call would have ended");
	}
	my ($n) = $dbh->selectrow_array(q{SELECT count(*) FROM parse_match('int f(int x;) { g(1); return x; };', '(fnCall)')});
	is($n, 1, 'the next call works');
};

subtest 'memory: 100,000 calls in one backend' => sub {
	my $mem = connect_db($db);
	my $pid = $mem->{pg_pid};
	plan skip_all => "cannot read /proc/$pid/status" unless -r "/proc/$pid/status";
	my $anon = sub { rss_anon_kb($pid) };
	# 1,000 calls a statement, half of each function, over accepted and
	# rejected programs, with a constant pattern and one that changes with g
	my $batch = q{SELECT sum(n) FROM (
		SELECT (SELECT count(*) + coalesce(sum(length(m.captures::text)), 0)
		        FROM parse_match(s, '(fndef name: (ID) @f ... (fnCall callee: (ID) @c)*) (#match? @f "^f")') m)
		       + parse_matches(s, p)::int AS n
		FROM (SELECT '(fnCall argument: (const (INTCONST "' || g % 7 || '")))' AS p, CASE g % 4
		          WHEN 0 THEN 'int f' || g || '(int x;) { loop g(' || g || '); end; return x * 2; };'
		          WHEN 1 THEN 'int f' || g || '(int x;) { g(x); return x; };'
		          WHEN 2 THEN 'int f' || g
		          ELSE 'int f(int x;) { g(' || g % 7 || '); return ' || repeat('z', 2000 + g) || '; };' END AS s
		      FROM generate_series($1::int, $1::int + 499) g) p) q};
	my $sth = $mem->prepare($batch);
	my $run = sub { $sth->execute($_ * 1000) for 1 .. $_[0] };
	$run->(1);
	my $before = $anon->();
	my $start = time;
	$run->(100);
	my $seconds = time - $start;
	my $after = $anon->();
	note sprintf('RssAnon %d kB after 1,000 calls, %d kB after 100,000 more (%.1f s)', $before, $after, $seconds);
	SKIP: {
		open my $maps, '<', "/proc/$pid/maps" or die $!;
		skip 'the backend runs under AddressSanitizer', 1 if grep { /libasan/ } <$maps>;
		cmp_ok($after - $before, '<=', 1024, 'RssAnon grows by at most 1 MB');
	}
	my ($contexts) = $mem->selectrow_array(q{SELECT count(*) FROM pg_backend_memory_contexts WHERE name LIKE 'quarvel match%'});
	is($contexts, 0, 'no call leaves its memory context behind');
	$sth->finish;
	$mem->disconnect;
};
$dbh->disconnect;

$admin->do("DROP DATABASE $_") for $db, $old_db;
$admin->disconnect;

done_testing();
