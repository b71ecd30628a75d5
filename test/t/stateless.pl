# The functions of one program text on a real server: they write nothing
# to the server's standard output or error, a rejected program is no error,
# a cancel stops them and the backend goes on, their memory goes with each
# call; the settings quarvel.max_text_size and quarvel.echo; and the update
# of an installed 1.0 to 1.1.
#
# Runs against the cluster of scripts/with-cluster.sh (QUARVEL_SERVER_OUT
# and QUARVEL_SERVER_ERR are the server's captured streams).  The memory
# check reads the backend's /proc status, so it runs as root or as the
# server's user.
use strict;
use warnings;
use DBI;
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use Test::More;
use Time::HiRes qw(time);

require_env(qw(PGHOST QUARVEL_SERVER_OUT QUARVEL_SERVER_ERR));
my ($out_file, $err_file) = @ENV{qw(QUARVEL_SERVER_OUT QUARVEL_SERVER_ERR)};

my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
fresh_database($admin, 'quarvel_stateless');
fresh_database($admin, 'quarvel_stateless_bytes', options => q{ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'});
# version 1.1's declarations, which the module serves as 1.1 did (1.2's
# functions: test/t/match.pl)
for my $db ('quarvel_stateless', 'quarvel_stateless_bytes')
{
	my $d = connect_db($db);
	$d->do(q{DROP EXTENSION quarvel});
	$d->do(q{CREATE EXTENSION quarvel VERSION '1.1'});
	$d->disconnect;
}
my $dbh = connect_db('quarvel_stateless');

sub append { $_[0]->selectrow_array(q{SELECT genLexerStream(?::text, ''::text) IS NOT NULL}, undef, $_[1]) }
sub parse_text { scalar $_[0]->selectrow_array('SELECT parse()') }
sub cycle_rows { $_[0]->selectall_arrayref('SELECT * FROM "extract"()') }

my $worked = q{int f(int x;) { g('hi'); return x * 2; };};
my $stack = deep_program('statements', 4996);
my @programs = (
	[ 'accepted', $worked ],
	[ 'rejected at a token', 'int f(int x;) { g(x); return x; };' ],
	[ 'rejected at the end', 'int f' ],
	[ 'empty', '' ],
	[ 'stack limit', $stack ],
	[ 'stack limit, accepted', deep_program('statements', 4995) ],
	[ 'stray bytes', "int f(int x;) { g(1); return x; }; #\@\r\$!~" ],
	[ 'stray bytes in a rejected program', "int f(int x;) { g('1a'); return x; }; #\@" ],
	[ 'a second end mark', 'int f(int x;) { g(1); return x; }; .' ],
);

subtest 'nothing written, no error, for every kind of program' => sub {
	for my $p (@programs)
	{
		my ($name, $src) = @$p;
		my ($out, $err, $rows, $check, $json) = streams_of(sub {
			my ($n) = $dbh->selectrow_array('SELECT count(*) FROM parse_tree(?)', undef, $src);
			my ($c) = $dbh->selectrow_array('SELECT parse_check(?)', undef, $src);
			my ($j) = $dbh->selectrow_array(q{SELECT parse_tree_json(?)->>'result'}, undef, $src);
			return ($n, $c, $j);
		});
		is($out, '', "$name: standard output");
		is($err, '', "$name: standard error");
		is($json, defined $check ? 'FAILED' : 'OK', "$name: parse_check and parse_tree_json agree");
		ok($name =~ /^(accepted|stack limit, accepted|stray bytes)$/ ? !defined $check : defined $check,
			"$name: " . ($check // 'accepted'));
	}
	# bytes above 127 and 0xFF, which no UTF8 database would take
	my $bytes = connect_db('quarvel_stateless_bytes');
	my $sth = $bytes->prepare('SELECT parse_check(?::text), (SELECT count(*) FROM parse_tree(?::text))');
	my $text = "int f(int x;) { g(1); return x\xff\x80; }; \x01\x7f";
	my ($out, $err, $check, $n) = streams_of(sub {
		$sth->bind_param(1, $text);
		$sth->bind_param(2, $text);
		$sth->execute;
		return $sth->fetchrow_array;
	});
	$sth->finish;
	is($out . $err, '', 'high bytes: nothing written');
	ok(!defined $check && $n == 18, 'high bytes: accepted, 18 nodes');
	$bytes->disconnect;
};

subtest 'a rejected program writes no log line' => sub {
	# the server logs every error (log_min_messages = warning); a rejection is none
	my ($out, $err) = streams_of(sub {
		$dbh->selectall_arrayref(q{SELECT parse_check(s), parse_tree_json(s), (SELECT count(*) FROM parse_tree(s))
			FROM (VALUES ('int f'), ('x'), (?)) v(s)}, undef, $stack);
	});
	is($err, '', 'no ERROR and no diagnostic in the server log');
	is($out, '', 'nothing on standard output');
};

subtest 'the cycle between stateless calls: same echo, same rows' => sub {
	append($dbh, 'int f(int x;) {');
	my ($o1, $e1) = streams_of(sub {
		$dbh->selectrow_array(q{SELECT parse_check('#@ int'), (SELECT count(*) FROM parse_tree('int g(int y;) { h(1); return y; }; #')),
			parse_tree_json('@@')});
	});
	append($dbh, "g('hi'); return x * 2; };");
	my ($out, $err, $answer) = streams_of(sub { parse_text($dbh) });
	is($o1 . $e1, '', 'the calls wrote nothing');
	is($answer, 'OK', 'the cycle accepts its text');
	is($out, "int f(int x;) { g('hi'); return x * 2; }; .new fndef\nnew fndeflst\nnew tu\n",
		'the echo is the text of the two pieces, nothing else');
	is($err, '', 'no diagnostic');
	my ($o2, $e2) = streams_of(sub { $dbh->selectrow_array(q{SELECT parse_check('x')}) });
	is($o2 . $e2, '', 'a call between parse and "extract" writes nothing');
	my $rows = cycle_rows($dbh);
	my $expected = $dbh->selectall_arrayref(
		'SELECT id, version, refversion, op, content, nodename, nextsibling, parent FROM parse_tree(?)', undef, $worked);
	is_deeply($rows, $expected, 'the rows of the text');
};

subtest 'a cancel stops a long call, and the backend goes on' => sub {
	# each program is built by the statement itself (random() keeps the
	# planner from computing it in advance)
	my @long = (
		[ 'parse_check', q{SELECT parse_check(repeat('int f(int n;) {' || repeat('g(12345678901234567890123);', 2400) || 'return n;};', 2400 + (random() * 0)::int))} ],
		[ 'parse_tree', q{SELECT count(*) FROM parse_tree(repeat('int f(int n;) {' || repeat('g(1);', 1000) || 'return n;};', 1000 + (random() * 0)::int))} ],
		# the size of the document, not its text: the server's conversion to
		# text is not the function and does not stop for a cancel; 200
		# functions come near the largest tree a jsonb holds
		[ 'parse_tree_json', q{SELECT pg_column_size(parse_tree_json(repeat('int f(int n;) {' || repeat('g(1);', 1000) || 'return n;};', 200 + (random() * 0)::int)))} ],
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
		ok(!$ok, "$name: stopped");
		is($state, '57014', "$name: with query_canceled");
		note sprintf('%s: %.0f ms in whole, stopped after %.0f ms (timeout 100 ms)', $name, 1000 * $whole, 1000 * $stopped);
		cmp_ok($stopped, '<', 0.1 + ($whole - 0.1) / 2, "$name: well before the call would have ended");
		my ($check) = $dbh->selectrow_array(q{SELECT parse_check('int f(int x;) { g(1); return x; };')});
		ok(!defined $check, "$name: the next call works");
		my ($n) = $dbh->selectrow_array(q{SELECT count(*) FROM parse_tree('int f(int x;) { g(1); return x; };')});
		is($n, 18, "$name: the next tree is whole");
	}
	append($dbh, $worked);
	is(parse_text($dbh), 'OK', 'the cycle works after the cancels');
	is(scalar @{ cycle_rows($dbh) }, 22, 'with its 22 rows');
};

subtest 'memory: 100,000 calls in one backend' => sub {
	# a backend of its own: the cancels above leave a large heap behind
	my $mem = connect_db('quarvel_stateless');
	my $pid = $mem->{pg_pid};
	plan skip_all => "cannot read /proc/$pid/status" unless -r "/proc/$pid/status";
	# 1,000 calls a statement, of all three functions, over accepted,
	# rejected, long-token and stray-byte programs: the names change with
	# g, the sizes (the long token's among them) do not
	my $batch = q{SELECT sum(n) FROM (
		SELECT (SELECT count(*) FROM parse_tree(s)) + coalesce(length(parse_check(s)), 0)
		       + length(parse_tree_json(s)->>'result') AS n
		FROM (SELECT CASE g % 10
		          WHEN 0 THEN 'int f' || g || '(int x;) { g(' || g || '); return x * 2; };'
		          WHEN 1 THEN 'int f' || g || '(int x;) { g(x); return x; };'
		          WHEN 3 THEN 'int f' || g || '(int x;) { g(1); return x; };'
		          WHEN 4 THEN 'int f' || g
		          WHEN 2 THEN 'int f(int x;) { g(1); return ' || repeat('z', 20000 + g % 1000) || '; };'
		          ELSE 'int f(int x;) { g(1); return x; }; #@' || g END AS s
		      FROM generate_series($1::int, $1::int + 333) g) p) q};
	batch_memory_holds($mem, $pid, $batch, calls => 1002, contexts => 'quarvel tree%');
};

subtest 'settings are for superusers only' => sub {
	$admin->do('DROP ROLE IF EXISTS quarvel_plain');
	$admin->do('CREATE ROLE quarvel_plain LOGIN');
	my $plain = DBI->connect('dbi:Pg:dbname=quarvel_stateless', 'quarvel_plain', undef,
		{ AutoCommit => 1, RaiseError => 1, PrintError => 0, pg_server_prepare => 0 });
	$plain->do('SET client_min_messages = error');
	# set before the module is loaded: refused when it loads
	$plain->do('SET quarvel.echo = off');
	$plain->selectrow_array(q{SELECT parse_check('x')});
	my ($echo) = $plain->selectrow_array('SHOW quarvel.echo');
	is($echo, 'on', 'a placeholder set before the module loaded is not taken');
	for my $setting ([ 'quarvel.max_text_size', q{'1MB'} ], [ 'quarvel.echo', 'off' ])
	{
		ok(!eval { $plain->do("SET $setting->[0] = $setting->[1]"); 1 }, "SET $setting->[0] refused");
		is($plain->state, '42501', "$setting->[0]: insufficient_privilege");
	}
	# and its cycle still echoes
	append($plain, $worked);
	my ($out) = streams_of(sub { parse_text($plain) });
	like($out, qr/^\Q$worked\E \.new fndef\n/, 'the echo is still on for that session');
	cycle_rows($plain);
	$plain->disconnect;
	$admin->do('DROP ROLE quarvel_plain');
};

subtest 'quarvel.max_text_size' => sub {
	my $s = connect_db('quarvel_stateless');
	$s->do('SET quarvel.max_text_size = 100');
	my $first = 'int f(int x;) { g(1);' . (' ' x 28);   # 49 bytes and its blank
	my $second = 'int k;; ' . (' ' x 41);              # to exactly 100
	ok(append($s, $first), 'a piece within the limit');
	ok(append($s, $second), 'a piece up to exactly the limit');
	ok(!eval { append($s, 'x'); 1 }, 'one byte more is refused');
	is($s->state, '54000', 'program_limit_exceeded');
	ok(!eval { append($s, 'return x; };' x 20); 1 }, 'a long piece is refused');
	is($s->state, '54000', 'program_limit_exceeded');
	$s->do('RESET quarvel.max_text_size');
	append($s, 'return x; };');
	my ($out, undef, $answer) = streams_of(sub { parse_text($s) });
	is($answer, 'OK', 'the text without the refused pieces is accepted');
	is($out, "$first $second return x; }; .new fndef\nnew fndeflst\nnew tu\n", 'the echo has exactly the accepted pieces');
	my $text = "$first $second return x; };";
	my $expected = $s->selectall_arrayref(
		'SELECT id, version, refversion, op, content, nodename, nextsibling, parent FROM parse_tree(?)', undef, $text);
	is_deeply(cycle_rows($s), $expected, 'the tree of the accepted pieces');
	# a text is one value of at most 1 GB: the setting goes no higher
	$s->do(q{SET quarvel.max_text_size = '1GB'});
	for my $above (q{'1025MB'}, 1024 * 1024 * 1024 + 1, 2147483647)
	{
		ok(!eval { $s->do("SET quarvel.max_text_size = $above"); 1 }, "$above is refused");
		is($s->state, '22023', "$above: invalid_parameter_value");
	}
	is(scalar $s->selectrow_array('SHOW quarvel.max_text_size'), '1GB', 'the setting stays at 1GB');
	# a refused first piece leaves the module idle
	$s->do('SET quarvel.max_text_size = 10');
	ok(!eval { append($s, 'int f(int x;) {'); 1 }, 'a first piece past the limit is refused');
	is(parse_text($s), 'FAILED', 'nothing was collected');
	$s->disconnect;
};

subtest 'quarvel.echo = off: nothing written, the same answers and rows' => sub {
	my $s = connect_db('quarvel_stateless');
	my @texts = ($worked, "int f(int x;) { g(1); return x; }; #\@\r", 'int main', $stack);
	my (%on, %off);
	for my $mode ('on', 'off')
	{
		$s->do("SET quarvel.echo = $mode");
		for my $t (@texts)
		{
			append($s, $t);
			my ($out, $err, $answer) = streams_of(sub { parse_text($s) });
			my $rows = cycle_rows($s);
			my $r = $mode eq 'on' ? \%on : \%off;
			$r->{$t} = [ $answer, $rows, $out, $err ];
		}
	}
	for my $t (@texts)
	{
		my $name = length($t) > 40 ? substr($t, 0, 40) . '...' : $t;
		is($off{$t}[2], '', "off, $name: standard output");
		is($off{$t}[3], '', "off, $name: standard error");
		isnt($on{$t}[2] . $on{$t}[3], '', "on, $name: the run wrote");
		is($off{$t}[0], $on{$t}[0], "$name: same answer ($on{$t}[0])");
		is_deeply($off{$t}[1], $on{$t}[1], "$name: same rows");
	}
	like($on{'int main'}[3], qr/^bla bla syntax error\n$/, 'on: the diagnostic');
	$s->disconnect;
};

subtest 'the "quarvel text" memory context lives while collecting' => sub {
	my $s = connect_db('quarvel_stateless');
	my $count = sub {
		scalar $s->selectrow_array(q{SELECT count(*) FROM pg_backend_memory_contexts WHERE name = 'quarvel text'});
	};
	$s->selectrow_array(q{SELECT parse_check('x')});
	is($count->(), 0, 'idle: none');
	append($s, 'int f(int x;) {');
	is($count->(), 1, 'collecting: one');
	$s->selectrow_array(q{SELECT count(*) FROM parse_tree('int f(int x;) { g(1); return x; };')});
	is($count->(), 1, 'a stateless call leaves it');
	append($s, 'g(1); return x; };');
	is(parse_text($s), 'OK', 'parsed');
	cycle_rows($s);
	is($count->(), 0, 'idle again: none');
	$s->disconnect;
};

subtest 'ALTER EXTENSION UPDATE from 1.0 gives what a fresh install has' => sub {
	fresh_database($admin, 'quarvel_update', without_extension => 1);
	my $u = connect_db('quarvel_update');
	$u->do(q{CREATE EXTENSION quarvel VERSION '1.0'});
	my $members = q{SELECT pg_describe_object(classid, objid, objsubid) AS object
		FROM pg_depend WHERE refclassid = 'pg_extension'::regclass AND deptype = 'e'
		  AND refobjid = (SELECT oid FROM pg_extension WHERE extname = 'quarvel') ORDER BY 1};
	my $functions = q{SELECT proname, pg_get_function_arguments(oid), pg_get_function_result(oid),
		provolatile, proparallel, proisstrict, proretset, prorows, prosrc, probin
		FROM pg_proc WHERE pronamespace = 'public'::regnamespace ORDER BY proname};
	my $old = $u->selectcol_arrayref($members);
	ok(!grep({ /parse_/ } @$old), '1.0 has no parse_ functions');
	$u->do(q{ALTER EXTENSION quarvel UPDATE TO '1.1'});
	is(scalar $u->selectrow_array(q{SELECT extversion FROM pg_extension WHERE extname = 'quarvel'}), '1.1', 'now 1.1');
	my $fresh = connect_db('quarvel_stateless');
	is_deeply($u->selectcol_arrayref($members), $fresh->selectcol_arrayref($members), 'the same members as a fresh install');
	is_deeply($u->selectall_arrayref($functions), $fresh->selectall_arrayref($functions), 'the same function definitions');
	is_deeply($u->selectall_arrayref(q{SELECT * FROM parse_tree($1)}, undef, $worked),
		$fresh->selectall_arrayref(q{SELECT * FROM parse_tree($1)}, undef, $worked), 'the same tree');
	is(scalar $u->selectrow_array(q{SELECT parse_check('int f')}),
		'syntax error at line 1, column 6: unexpected end of text', 'parse_check works');
	$fresh->disconnect;
	$u->disconnect;
	$admin->do('DROP DATABASE quarvel_update');
};

$dbh->disconnect;
$admin->do('DROP DATABASE quarvel_stateless');
$admin->do('DROP DATABASE quarvel_stateless_bytes');
$admin->disconnect;
done_testing();
