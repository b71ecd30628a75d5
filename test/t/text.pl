# quarvel-tree's program text formats against the server that
# scripts/with-cluster.sh started: --format=tokens, --format=source and
# --check-format, their output and exit codes, and what they say to a
# database whose extension is older than 1.3.
#
# Works in databases of its own, dropped at the end.
use strict;
use warnings;
use File::Temp qw(tempdir);
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use Test::More;
use Time::HiRes qw(time);

require_env(qw(PGHOST QUARVEL_SERVER_OUT QUARVEL_SERVER_ERR));

my $root = "$FindBin::Bin/../..";
my $client = "$root/quarvel-tree";
-x $client or BAIL_OUT("$client is not built (run make)");

my $db = 'quarvel_text';
my $old_db = 'quarvel_text_old';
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
	my $path = "$dir/$name";
	open my $fh, '>:raw', $path or die "$path: $!";
	print $fh $content;
	close $fh;
	return $path;
}

# Runs the client; returns its standard output, standard error and exit code.
sub client
{
	my ($args, %opt) = @_;
	return client_run($client, $opt{db} // $db, $args, %opt);
}

my $worked = "$root/examples/worked.qv";
my $scale = "$root/examples/scale.qv";

my $scale_canonical = <<'QV';
int scale(int n;) {
    log('start');
    int k = 2;;
    loop
        tick(1);
    end;
    return n * k / limit(10);
};

void main(float x = 5;) {
    run(0);
    return x;
};
QV
my $worked_canonical = <<'QV';
int f(int x;) {
    g('hi');
    return x * 2;
};
QV

my $canonical = write_file('canonical.qv', $scale_canonical);
my $rejected = write_file('rejected.qv', "int f(int x;) {\n    return x;\n};\n");
my $strays = write_file('strays.qv', "int f(int x;) { g(1); # return x; };\n\t@ \r\n");
my $missing = "$dir/missing.qv";

# ---- --format=tokens
{
	my ($out, $err, $code) = client([ '--format=tokens', $worked ]);
	my @lines = split /\n/, $out;
	is($lines[0], "n\tkind\ttext\tposition", 'tokens: the header line');
	is(scalar @lines, 21, 'tokens: the 20 tokens of the worked example');
	is_deeply([ @lines[ 1, 2, 11, 16, 20 ] ],
		[ "1\tint\tint\t1:1-1:3", "2\tID\tf\t1:5-1:5", "11\tSTRCONST\t'hi'\t1:19-1:22",
		  "16\t*\t*\t1:35-1:35", "20\t;\t;\t1:41-1:41" ],
		'tokens: kinds, texts and positions');
	is($err, '', 'tokens: nothing on standard error');
	is($code, 0, 'tokens: exit 0');
}
{
	# stray bytes and a carriage return come as strays, escaped like rows;
	# a rejected text has its tokens too
	my ($out, $err, $code) = client([ '--format=tokens', $strays, $rejected ]);
	like($out, qr/\A== \Q$strays\E\nn\tkind\ttext\tposition\n/, 'tokens of several files: a header line per file');
	like($out, qr/^14\tstray\t#\t1:23-1:23\n/m, 'tokens: a stray byte');
	like($out, qr/^21\tstray\t\\r\t2:4-2:4\n/m, 'tokens: a carriage return, escaped');
	like($out, qr/^== \Q$rejected\E\n(?:.*\n){9}9\treturn\treturn\t2:5-2:10\n/m, 'tokens of a rejected program');
	is($code, 0, 'tokens of any text: exit 0');
}

# ---- --format=source
{
	my ($out, $err, $code) = client([ '--format=source', $scale ]);
	is($out, $scale_canonical, 'source: the canonical layout of the scale example');
	is($code, 0, 'source: exit 0');

	my $copy = write_file('copy.qv', $out);
	($out, $err, $code) = client([ '--format=source', $copy ]);
	is($out, $scale_canonical, 'source of the layout: the same text');

	($out, $err, $code) = client([ '--format=source', $strays ]);
	is($out, "int f(int x;) {\n    g(1);\n    return x;\n};\n", 'source: stray bytes dropped');
	is($code, 0, 'source with stray bytes: exit 0');
}
{
	my ($out, $err, $code) = client([ '--format', 'source', $worked, $rejected, $scale ]);
	is($out, "== $worked\n$worked_canonical== $scale\n$scale_canonical",
		'source of several files: each after its header, none for the rejected one');
	is($err, "quarvel-tree: $rejected: parse FAILED: syntax error at line 2, column 5: unexpected \"return\"\n",
		'source: the rejected file and why on standard error');
	is($code, 1, 'source with a rejected file: exit 1');
}

# ---- --check-format
my @check = (
	# what, files, standard output, standard error, exit code
	[ 'a canonical file', [$canonical], '', qr/\A\z/, 0 ],
	[ 'files not canonical', [ $worked, $canonical, $scale ], "$worked\n$scale\n", qr/\A\z/, 1 ],
	[ 'a rejected file', [ $canonical, $rejected ], '',
	  qr/\Aquarvel-tree: \Q$rejected\E: parse FAILED: syntax error at line 2, column 5: unexpected "return"\n\z/, 1 ],
	[ 'an unreadable file', [ $missing, $canonical, $worked ], "$worked\n",
	  qr/\Aquarvel-tree: cannot open \Q$missing\E: No such file or directory\n\z/, 2 ],
	[ 'standard input', ['-'], "-\n", qr/\A\z/, 1, "int f(int x;) {g(1);return x;};" ],
);
for my $case (@check)
{
	my ($what, $files, $out_want, $err_want, $code_want, $stdin) = @$case;
	my ($out, $err, $code) = client([ '--check-format', @$files ], stdin => $stdin);
	is($out, $out_want, "check-format, $what: the files listed");
	like($err, $err_want, "check-format, $what: standard error");
	is($code, $code_want, "check-format, $what: exit $code_want");
}

# ---- usage and an older extension
{
	my ($out, $err, $code) = client([ '--format=text', $worked ]);
	like($err, qr/unknown format "text" \(tree, rows, dot, json, html, tokens, source, jsonl or sarif\)/, 'an unknown format lists the new ones');
	is($code, 2, 'an unknown format: exit 2');

	for my $option ('--format=tokens', '--format=source', '--check-format')
	{
		($out, $err, $code) = client([ $option, $worked, $scale ], db => $old_db);
		like($err, qr/\Aquarvel-tree: \Q$option\E needs version 1\.3 of the extension \(.*\): run ALTER EXTENSION quarvel UPDATE; in database "$old_db"\n\z/,
			"$option against 1.1: says to update the extension, once");
		is($out, '', "$option against 1.1: no output");
		is($code, 2, "$option against 1.1: exit 2");
	}
	($out, $err, $code) = client([$worked], db => $old_db);
	is($code, 0, 'the tree against 1.1 still works');
}

# ---- the functions themselves: quiet, cancellable, memory flat
{
	my $dbh = connect_db($db);
	my $all = q{SELECT (SELECT count(*) FROM parse_tokens(s)), format_program(s), parse_fingerprint(s),
		(SELECT count(*) FROM parse_functions(s)) FROM (VALUES (?::text)) AS v(s)};

	subtest 'nothing written, no error, for every kind of text' => sub {
		for my $src (q{int f(int x;) { g('hi'); return x * 2; };}, 'int f(int x;) { g(x); return x; };', 'int f', '',
			deep_program('statements', 4996), "int f(int x;) { g(1); return x; }; #\@\r\$!~")
		{
			my ($out, $err, @row) = streams_of(sub { $dbh->selectrow_array($all, undef, $src) });
			is($out . $err, '', 'nothing written for ' . substr($src, 0, 40));
		}
		# bytes above 127, which no UTF8 database would take, are strays
		fresh_database($admin, 'quarvel_text_bytes', options => q{ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'});
		my $bytes = connect_db('quarvel_text_bytes');
		my ($out, $err, @row) = streams_of(sub {
			$bytes->selectrow_array($all, undef, "int f(int x;) { g(1); return x\xff\x80; }; \x01\x7f") });
		is($out . $err, '', 'high bytes: nothing written');
		is_deeply(\@row, [ 22, "int f(int x;) {\n    g(1);\n    return x;\n};\n", '0a6529ecacad5269f31fcb0d2bf67f2e', 1 ],
			'high bytes: four strays, dropped from the layout and the fingerprint');
		$bytes->disconnect;
		$admin->do('DROP DATABASE quarvel_text_bytes');
	};

	subtest 'a cancel stops a long call, and the backend goes on' => sub {
		# each program is built by the statement itself (random() keeps the
		# planner from computing it in advance)
		# (functions of 1,000 statements, or as given: enough of them for a
		# call of some hundred milliseconds; the statement timeout is 100 ms;
		# twice the functions and the statements of one stay within the
		# parser's stack of 10,000)
		my $long = sub {
			my ($functions, $statements) = (@_, 1000);
			"repeat('int f(int n;) {' || repeat('g(1);', $statements) || 'return n * m / k;};', $functions + (random() * 0)::int)";
		};
		for my $case ([ 'parse_tokens', 'SELECT count(*) FROM parse_tokens(' . $long->(1000) . ')' ],
			[ 'format_program', 'SELECT length(format_program(' . $long->(1500) . '))' ],
			[ 'parse_fingerprint', 'SELECT parse_fingerprint(' . $long->(2400, 2400) . ')' ],
			[ 'parse_functions', 'SELECT count(*) FROM parse_functions(' . $long->(3500) . ')' ])
		{
			my ($name, $sql) = @$case;
			cancel_stops($dbh, $name, $sql);
			is(scalar $dbh->selectrow_array(q{SELECT format_program('int f(int x;) {g(1);return x;};')}),
				"int f(int x;) {\n    g(1);\n    return x;\n};\n", "$name: the next call works");
		}
	};

	subtest 'memory: 100,000 calls in one backend' => sub {
		my $mem = connect_db($db);
		my $pid = $mem->{pg_pid};
		plan skip_all => "cannot read /proc/$pid/status" unless -r "/proc/$pid/status";
		# 1,000 calls a statement, of all four functions, over accepted,
		# rejected, long-token and stray-byte programs: the names change
		# with g, the sizes (the long token's among them) do not
		my $batch = q{SELECT sum(n) FROM (
			SELECT (SELECT count(*) FROM parse_tokens(s)) + coalesce(length(format_program(s)), 0)
			       + coalesce(length(parse_fingerprint(s)), 0)
			       + (SELECT coalesce(sum(cardinality(calls)), 0) FROM parse_functions(s)) AS n
			FROM (SELECT CASE g % 10
			          WHEN 0 THEN 'int f' || g || '(int x;) { g(' || g || '); return x * 2; };'
			          WHEN 1 THEN 'int f' || g || '(int x;) { g(x); return x; };'
			          WHEN 3 THEN 'int f' || g || '(int x;) { loop g(1); end; return x; };'
			          WHEN 4 THEN 'int f' || g
			          WHEN 2 THEN 'int f(int x;) { g(1); return ' || repeat('z', 20000 + g % 1000) || '; };'
			          ELSE 'int f(int x;) { g(1); return x; }; #@' || g END AS s
			      FROM generate_series($1::int, $1::int + 249) g) p) q};
		batch_memory_holds($mem, $pid, $batch, calls => 1000, contexts => 'quarvel%');
	};
	$dbh->disconnect;
}

$admin->do("DROP DATABASE $db");
$admin->do("DROP DATABASE $old_db");
$admin->disconnect;
done_testing();
