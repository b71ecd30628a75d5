# Errors that stop a call midway leave the module where it was: a cancel or
# a statement timeout during the parse of a large text, a cancel inside a
# long token, a row set that fails in the middle (read one row at a time,
# or made whole in FROM), a result column that cannot take a value, and
# genLexerStream with a fixed-length second argument.  After each, the
# collected text or the parsed tree is intact.  Two large trees alive at
# once (one still walked while the next is made) are both delivered whole.
#
# The time from the cancel to the error is printed (note) for the record;
# the test allows a generous 2 s so that a slow machine does not fail it.
use strict;
use warnings;
use DBI;
use DBD::Pg qw(:async);
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use Test::More;
use Time::HiRes qw(time sleep);

require_env(qw(PGHOST QUARVEL_SERVER_OUT));
my $out_file = $ENV{QUARVEL_SERVER_OUT};

my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
fresh_database($admin, 'quarvel_reliability');
my $dbh = connect_db('quarvel_reliability');
my $ctl = connect_db('quarvel_reliability');
# A result column's typmod is not kept (varchar(3) is varchar): a domain
# with a check is what rejects the longer texts.
$dbh->do('CREATE DOMAIN short_text AS text CHECK (length(VALUE) <= 3)');
for my $f ([ int => 'integer' ], [ short => 'short_text' ])
{
	# extract under declarations whose content column cannot take every text
	$dbh->do(qq{CREATE FUNCTION extract_$f->[0]() RETURNS TABLE (id int, version int, refversion int,
		op char(1), content $f->[1], nodename text, nextsibling int, parent int)
		AS '\$libdir/quarvel', 'extract' LANGUAGE C VOLATILE});
}
my $pid = $dbh->{pg_pid};

sub append { $dbh->selectrow_array(q{SELECT genLexerStream(?::text, ''::text) IS NOT NULL}, undef, $_[0]) }
sub parse_text { scalar $dbh->selectrow_array('SELECT parse()') }

# count, first and last id, roots, and whether ids fall by one
sub tree_summary
{
	my ($function) = @_;
	$function //= '"extract"()';
	return $dbh->selectrow_hashref(qq{
		SELECT count(*) AS n, max(id) AS top, min(id) AS bottom,
		       count(*) FILTER (WHERE parent = -1) AS roots,
		       bool_and(nodename = 'START') FILTER (WHERE parent = -1) AS root_is_start,
		       count(*) FILTER (WHERE parent <> -1 AND parent <= id) AS bad_parents
		FROM $function});
}

# Whether a tree is waiting: its rows are read (and so dropped) if it is;
# with none, "extract"() fails and leaves the collected text alone.
sub tree_waiting
{
	my $n = eval { scalar $dbh->selectrow_array('SELECT count(*) FROM "extract"()') };
	return 1 if defined $n;
	die $@ unless $dbh->state eq '0A000';
	return 0;
}

# The known program and its tree, as a list of "id nodename content parent".
my $known = q{int scale(int n;) { log('start'); int k = 2;; loop tick(1); end; return n * k / limit(10); };};
sub known_tree_ok
{
	my ($name) = @_;
	append($known);
	is(parse_text(), 'OK', "$name: the known program is accepted");
	my $rows = $dbh->selectall_arrayref('SELECT id, nodename, parent FROM "extract"()');
	is(scalar @$rows, 44, "$name: the known program has 44 nodes");
	is_deeply([ map { $_->[0] } @$rows ], [ reverse 0 .. 43 ], "$name: ids 43 down to 0");
	is("$rows->[0][1] $rows->[0][2] $rows->[-1][1] $rows->[-1][2]", 'START -1 INT 1', "$name: root and first leaf");
}

# A valid program of about 30 MB: 3000 functions of 8 calls with
# 1250-digit constants; 59 nodes a function and the root.
my $digits = '7' x 1250;
my $body = join ' ', map { "g($digits);" } 1 .. 8;
my $big = join ' ', map { "int f$_(int n;) { $body return n; };" } 1 .. 3000;
my $big_nodes = 1 + 3000 * 59;

sub big_tree_ok
{
	my ($name) = @_;
	my $t = tree_summary();
	is($t->{n}, $big_nodes, "$name: complete tree");
	is($t->{top}, $big_nodes - 1, "$name: from the newest node");
	is($t->{bottom}, 0, "$name: down to node 0");
	is($t->{roots}, 1, "$name: one root");
	ok($t->{root_is_start}, "$name: rooted at START");
	is($t->{bad_parents}, 0, "$name: every parent above its child");
}

# Sends parse(), stops it with $stop->() after $delay seconds, and returns
# (error state, seconds from the stop to the error) or ('' , undef) if the
# parse finished first.
sub stopped_parse
{
	my ($delay, $stop) = @_;
	$dbh->do('SELECT parse()', { pg_async => PG_ASYNC });
	sleep $delay;
	my $stopped = $stop->();
	my $ok = eval { $dbh->pg_result; 1 };
	my $latency = time - $stopped;
	return ('', undef) if $ok;
	return ($dbh->state, $latency);
}

my @stops = (
	[ 'pg_cancel_backend', sub { $ctl->do("SELECT pg_cancel_backend($pid)"); return time } ],
	# the timeout is armed when parse() starts: stop time = start + timeout
	[ 'statement_timeout', undef ],
);
for my $case (@stops)
{
	my ($name, $stop) = @$case;
	subtest "$name during the parse of a 30 MB text" => sub {
		my ($state, $latency);
		for my $delay (0.03, 0.01, 0.06, 0.02, 0.1)
		{
			append($big);
			if ($stop)
			{
				($state, $latency) = stopped_parse($delay, $stop);
			}
			else
			{
				my $ms = int($delay * 1000);
				$dbh->do("SET statement_timeout = $ms");
				my $start = time;
				my $ok = eval { parse_text(); 1 };
				my $end = time;
				$state = $ok ? '' : $dbh->state;
				$latency = $end - $start - $ms / 1000;
				$dbh->do('RESET statement_timeout');
			}
			# the parse won the race: drop its tree, try an earlier stop
			if (!$state)
			{
				tree_summary();
				next;
			}
			# a stop that lands after the run is through, while the statement
			# is still ending, fails the statement with the tree already
			# made: that run won the race too
			last unless tree_waiting();
			note "the stop came after the run was through; another delay";
			$state = '';
		}
		is($state, '57014', 'the parse is stopped with query_canceled');
		note sprintf('%s: %.1f ms from the stop to the error', $name, 1000 * $latency) if defined $latency;
		cmp_ok($latency, '<', 2, 'promptly (the real figure is in the note)');

		# the text is still collected, without the "." of the stopped run
		my $mark = file_size($out_file);
		is(parse_text(), 'OK', 'a retried parse accepts the text');
		my $echo = read_from($out_file, $mark, length($big) + 16);
		is(length($echo) > length($big) && substr($echo, 0, length($big) + 1), "$big ", 'the echo of the retry is the text');
		like(substr($echo, length($big)), qr/^ \.new fndef\n/, 'followed by exactly one " ."');
		big_tree_ok('after the stop');
	};
}

subtest 'cancel inside a long token: the scanner is rebuilt' => sub {
	# a 2 MB identifier makes the scanner grow its buffer and is read in
	# small blocks, each a chance to cancel (longer ones take too long: the
	# scan of one token grows with the square of its length)
	my $long = 'int f(int n;) { g(1); return ' . ('a' x (2 << 20)) . '; };';
	# how long a whole parse of it takes, to aim the cancel inside it
	append($long);
	my $start = time;
	is(parse_text(), 'OK', 'the text is accepted');
	my $whole = time - $start;
	tree_summary();
	my $state;
	for my $part (0.25, 0.1, 0.5, 0.05)
	{
		append($long);
		($state) = stopped_parse($whole * $part, $stops[0][1]);
		last if $state;
		tree_summary();
	}
	is($state, '57014', 'cancelled');
	is(parse_text(), 'OK', 'a retried parse accepts the text');
	my $rows = $dbh->selectall_arrayref('SELECT id, nodename, length(content) FROM "extract"() WHERE nodename = $$ID$$');
	is_deeply([ map { $_->[2] } @$rows ], [ 253, 1, 1, 1 ], 'the long identifier is delivered cut at 253 bytes');
	known_tree_ok('next cycle');
};

subtest 'cancel in the middle of a row set' => sub {
	append($big);
	is(parse_text(), 'OK', 'parsed');
	# one row every millisecond: the timeout stops the walk part-way
	$dbh->do('SET statement_timeout = 300');
	my $ok = eval {
		$dbh->do('SELECT (e).id, pg_sleep(0.001) FROM (SELECT "extract"() AS e OFFSET 0) s');
		1;
	};
	my $state = $dbh->state;
	$dbh->do('RESET statement_timeout');
	ok(!$ok, 'the walk is stopped');
	is($state, '57014', 'with query_canceled');
	my $t = tree_summary();
	cmp_ok($t->{top}, '<', $big_nodes - 1, 'the next row set starts where the stopped one was');
	is($t->{n}, $t->{top} + 1, 'and runs down to node 0 without a gap');
	is($t->{bottom}, 0, 'to node 0');
	known_tree_ok('next cycle');
};

subtest 'a column that cannot take the value leaves the tree in place' => sub {
	append($known);
	is(parse_text(), 'OK', 'parsed');
	ok(!eval { $dbh->do('SELECT * FROM extract_int()'); 1 }, 'content as integer fails');
	is($dbh->state, '22P02', 'at the first row ("--" is no integer)');
	my $t = tree_summary();
	is("$t->{n} $t->{top} $t->{bottom}", '44 43 0', 'the whole tree is still delivered');

	append($known);
	is(parse_text(), 'OK', 'parsed again');
	ok(!eval { $dbh->do('SELECT * FROM extract_short()'); 1 }, 'content as a domain of at most 3 bytes fails');
	is($dbh->state, '23514', 'at the first longer text');
	my $rows = $dbh->selectall_arrayref('SELECT id, content FROM "extract"()');
	ok(length($rows->[0][1]) > 3, 'the next row set starts at the node that failed');
	is_deeply([ map { $_->[0] } @$rows ], [ reverse 0 .. $rows->[0][0] ], 'and runs down to node 0');
	is($rows->[0][1], 'limit', 'the newest node with a longer text');
};

# A program of six million nodes within the parser's stack limit: 2000
# functions of 500 calls.  Its rows take a good part of a second to make.
my $calls = join ' ', map { "g($_);" } 1 .. 500;
my $many = join ' ', map { "int f$_(int n;) { $calls return n; };" } 1 .. 2000;
my $many_nodes = 1 + 2000 * (11 + 500 * 6);

subtest 'a row set in FROM stopped part-way' => sub {
	# in FROM the rows are all made in the call, before the server reads
	# one: a timeout lands while they are made
	my ($state, $t);
	for my $ms (150, 50, 400, 15)
	{
		append($many);
		die 'the program is rejected' unless parse_text() eq 'OK';
		$dbh->do("SET statement_timeout = $ms");
		my $ok = eval { $dbh->do('SELECT count(*) FROM "extract"()'); 1 };
		$state = $ok ? '' : $dbh->state;
		$dbh->do('RESET statement_timeout');
		next if $ok;
		# a stop after the last row was made finds no tree left
		$t = eval { tree_summary() };
		last if $t;
		die $@ unless $dbh->state eq '0A000';
		note "the stop came after the last row; a shorter timeout";
	}
	is($state, '57014', 'the row set is stopped with query_canceled');
	ok($t, 'the tree is still there');
	cmp_ok($t->{top}, '<', $many_nodes - 1, 'the next row set starts where the stopped one was');
	is($t->{n}, $t->{top} + 1, 'and runs down to node 0 without a gap');
	is($t->{bottom}, 0, 'to node 0');
	is($t->{bad_parents}, 0, 'every parent above its child');
	known_tree_ok('next cycle');
};

subtest 'two large trees at once: one walked by a cursor while the next is parsed' => sub {
	append($big);
	is(parse_text(), 'OK', 'the first is parsed');
	$dbh->begin_work;
	$dbh->do('DECLARE walk NO SCROLL CURSOR FOR SELECT (e).id, (e).parent FROM (SELECT "extract"() AS e OFFSET 0) s');
	my $rows = $dbh->selectall_arrayref('FETCH 1000 FROM walk');
	# a new text drops the first tree from the module; the walk keeps it
	append($many);
	is(parse_text(), 'OK', 'the next is parsed while the first is walked');
	push @$rows, @{ $dbh->selectall_arrayref('FETCH ALL FROM walk') };
	$dbh->commit;
	is_deeply([ map { $_->[0] } @$rows ], [ reverse 0 .. $big_nodes - 1 ], 'the walk delivers the whole first tree');
	is(scalar(grep { $_->[1] != -1 && $_->[1] <= $_->[0] } @$rows), 0, 'every parent of it above its child');
	my $t = tree_summary();
	is("$t->{n} $t->{top} $t->{bottom} $t->{roots} $t->{bad_parents}", ($many_nodes) . ' ' . ($many_nodes - 1) . ' 0 1 0',
		'then the whole next tree');
	append($many);
	is(parse_text(), 'OK', 'and the next once the first is gone');
	$t = tree_summary();
	is("$t->{n} $t->{top} $t->{bottom} $t->{roots} $t->{bad_parents}", ($many_nodes) . ' ' . ($many_nodes - 1) . ' 0 1 0',
		'whole');
	known_tree_ok('next cycle');
};

# genLexerStream with a fixed-length second argument, in each module state
my @fixed = ('1', q{'(1,2)'::point}, q{'abc'::name}, 'now()', q{'x'::"char"});
subtest 'genLexerStream with a fixed-length second argument changes nothing' => sub {
	for my $arg (@fixed)
	{
		# idle: still idle
		my $failed = !eval { $dbh->do("SELECT genLexerStream('int', $arg)"); 1 };
		ok($failed && $dbh->state eq '42804', "idle, $arg: datatype_mismatch");
		is(parse_text(), 'FAILED', "idle, $arg: still no text");

		# collecting: the text stays as it was
		append('int f(int n;) {');
		ok(!eval { $dbh->do("SELECT genLexerStream('@@@', $arg)"); 1 }, "collecting, $arg: fails");
		append('g(1); return n; };');
		my $mark = file_size($out_file);
		is(parse_text(), 'OK', "collecting, $arg: the text without the rejected piece");
		is(read_from($out_file, $mark, 36), 'int f(int n;) { g(1); return n; }; .', "collecting, $arg: echo");

		# parsed: the tree is still there
		ok(!eval { $dbh->do("SELECT genLexerStream('int', $arg)"); 1 }, "parsed, $arg: fails");
		my $t = tree_summary();
		is("$t->{n} $t->{top}", '18 17', "parsed, $arg: the whole tree is still delivered");
	}
};

$dbh->disconnect;
$ctl->disconnect;
$admin->do('DROP DATABASE quarvel_reliability');
$admin->disconnect;
done_testing();
