# parse_diagnostics against the server that scripts/with-cluster.sh
# started: it writes nothing to the server's output, a cancel stops a long
# call, and memory stays flat over many calls; and quarvel-tree --lint: its
# lines, JSON Lines and SARIF log, their exit codes, and the explorer page's
# problem list.
#
# The SARIF log is validated against the SARIF 2.1.0 JSON schema as the
# OASIS SARIF technical committee publishes it (test/sarif-schema-2.1.0.json:
# Schemata/sarif-schema-2.1.0.json of its repository oasis-tcs/sarif-spec,
# the schema of the 2.1.0 errata 01 OASIS Standard), with the validator of
# Debian's python3-jsonschema (Draft4Validator, the schema's draft), and
# checked for what GitHub code scanning requires of an upload.
#
# Works in databases of its own, dropped at the end.
use strict;
use warnings;
use File::Temp qw(tempdir);
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use IPC::Run qw(run);
use JSON::PP;
use Test::More;

require_env(qw(PGHOST QUARVEL_SERVER_OUT QUARVEL_SERVER_ERR));

my $db = 'quarvel_diagnostics';
my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
fresh_database($admin, $db);

{
	my $dbh = connect_db($db);
	my $rows = q{SELECT count(*) FROM parse_diagnostics(?)};

	subtest 'nothing written, for every kind of text' => sub {
		for my $src (q{int f(int x;) { g('hi'); return x * 2; };}, 'int f(int x;) { g(1); return y / 0; };',
			'int f', '', "int f(int x;) { g(1) h; return x; }; x y; int f(int x;) { g(1); return x; };",
			deep_program('statements', 4996), deep_program('functions', 4995),
			"int f(int x;) { g(1); return x; }; #\@\r\$!~")
		{
			my ($out, $err, $n) = streams_of(sub { $dbh->selectrow_array($rows, undef, $src) });
			is($out . $err, '', 'nothing written for ' . substr($src, 0, 40));
			cmp_ok($n, '>=', 0, 'rows for ' . substr($src, 0, 40));
		}
	};

	subtest 'a cancel stops a long call, and the backend goes on' => sub {
		# built by the statement itself (random() keeps the planner from
		# computing it in advance): functions of 1,000 statements, each with
		# an unused variable and an error, a call of some hundred milliseconds
		# against a statement timeout of 100 ms
		my $long = sub {
			"repeat('int f(int n;) { int k = 1;; ' || repeat('g(1); h(2) 3; ', 500) || 'return n * m / 0;};', "
				. "$_[0] + (random() * 0)::int)" };
		for my $case ([ 'accepted', "SELECT count(*) FROM parse_diagnostics(replace(" . $long->(1500) . ", ' 3;', ';'))" ],
			[ 'with errors', 'SELECT count(*) FROM parse_diagnostics(' . $long->(600) . ')' ])
		{
			my ($name, $sql) = @$case;
			cancel_stops($dbh, $name, $sql);
			is(scalar $dbh->selectrow_array(q{SELECT rule FROM parse_diagnostics('int f(int x;) {g(1);return y;};') WHERE n = 2}),
				'undefined-name', "$name: the next call works");
		}
		my ($contexts) = $dbh->selectrow_array(q{SELECT count(*) FROM pg_backend_memory_contexts WHERE name LIKE 'quarvel%'});
		is($contexts, 0, 'no cancelled call leaves its memory context behind');
	};

	subtest 'memory: 100,000 calls in one backend' => sub {
		my $mem = connect_db($db);
		my $pid = $mem->{pg_pid};
		plan skip_all => "cannot read /proc/$pid/status" unless -r "/proc/$pid/status";
		# 1,000 calls a statement over accepted programs, programs with
		# warnings, with several syntax errors, a long token and stray bytes:
		# the names change with g, the sizes do not
		my $batch = q{SELECT sum(n) FROM (
			SELECT (SELECT count(*) + coalesce(sum(length(message) + cardinality(expected)), 0)
			        FROM parse_diagnostics(s)) AS n
			FROM (SELECT CASE g % 10
			          WHEN 0 THEN 'int f' || g || '(int x;) { g(' || g || '); return x * 2; };'
			          WHEN 1 THEN 'int f' || g || '(int x;) { int k;; return y / 0; }; int f' || g || '(int x;) { g(1); return x; };'
			          WHEN 3 THEN 'int f' || g || '(int x;) { loop g(1) 2; end; return x y; }; x y z;'
			          WHEN 4 THEN 'int f' || g
			          WHEN 2 THEN 'int f(int x;) { g(1); return ' || repeat('z', 20000 + g % 1000) || '; };'
			          ELSE 'int f(int x;) { g(1); return x; }; #@' || g END AS s
			      FROM generate_series($1::int, $1::int + 999) g) p) q};
		batch_memory_holds($mem, $pid, $batch, calls => 1000, contexts => 'quarvel%');
	};
	$dbh->disconnect;
}

# ---- quarvel-tree --lint
my $root = "$FindBin::Bin/../..";
my $client = "$root/quarvel-tree";
-x $client or BAIL_OUT("$client is not built (run make)");
my $old_db = 'quarvel_diagnostics_old';
fresh_database($admin, $old_db, without_extension => 1);
{
	my $old = connect_db($old_db);
	$old->do(q{CREATE EXTENSION quarvel VERSION '1.3'});
	$old->disconnect;
}

my $dir = tempdir(CLEANUP => 1);
chdir $dir or die "$dir: $!";

sub write_file
{
	my ($name, $content) = @_;
	open my $fh, '>:raw', $name or die "$name: $!";
	print $fh $content;
	close $fh;
	return $name;
}

# Runs the client in the temporary directory; its standard output, standard error and exit code.
sub client
{
	my ($args, %opt) = @_;
	return client_run($client, $opt{db} // $db, $args, %opt);
}

mkdir 'src';
# a character of two bytes (UTF-8) before an error on line 6: its byte and code point columns differ
utf8::encode(my $e = "\x{e9}");
my $broken = write_file('src/broken.qv', "int twice(int n;) {\n    log('go')\n    return n * 2;\n};\n"
	. "int half(int x;) {\n    log('$e');\n    return x / 0;\n};\nint f(int x;) { g(1); return x; }");
my $warned = write_file('src/warned file.qv', "int f(int x;) {\n    int k = 1;;\n    return y / 0;\n};\n");
my $clean = write_file('clean.qv', "int f(int x;) { g(1); return x; };\n");

subtest 'lines: FILE:LINE:COL: SEVERITY: MESSAGE [RULE], and the exit codes' => sub {
	my ($out, $err, $code) = client([ '--lint', $broken, $warned, $clean ]);
	is($out, <<'LINES', 'one line a problem, in source order, files in the order given');
src/broken.qv:3:5: error: syntax error at line 3, column 5: unexpected "return"; expected ";" [syntax]
src/broken.qv:6:9: warning: stray characters "'\xc3\xa9'" start no token [stray-character]
src/broken.qv:6:13: error: syntax error at line 6, column 13: unexpected ")"; expected INTCONST or STRCONST [syntax]
src/broken.qv:7:16: warning: division by zero: "0" [division-by-zero]
src/broken.qv:9:34: error: syntax error at line 9, column 34: unexpected end of text; expected ";" [syntax]
src/warned file.qv:1:11: warning: parameter "x" is never used [unused-parameter]
src/warned file.qv:2:9: warning: variable "k" is never used [unused-variable]
src/warned file.qv:3:12: warning: "y" is not declared in function "f" [undefined-name]
src/warned file.qv:3:16: warning: division by zero: "0" [division-by-zero]
LINES
	is($err, '', 'nothing on standard error');
	is($code, 1, 'an error: exit 1');

	for my $case ([ 'no problem', [$clean], 0 ], [ 'warnings alone', [ $warned, $clean ], 0 ],
		[ 'warnings as errors', [ '--warnings-as-errors', $warned ], 1 ],
		[ 'no problem, warnings as errors', [ '--warnings-as-errors', $clean ], 0 ])
	{
		my ($name, $args, $want) = @$case;
		($out, $err, $code) = client([ '--lint', @$args ]);
		is($code, $want, "$name: exit $want");
	}

	($out, $err, $code) = client([ '--lint', 'missing.qv', $warned ]);
	is($code, 2, 'an unreadable file: exit 2');
	like($err, qr/\Aquarvel-tree: cannot open missing\.qv: /, 'an unreadable file: said so');
	like($out, qr/\Asrc\/warned file\.qv:1:11: /, 'an unreadable file: the other files are checked');

	($out, $err, $code) = client([ '--lint', '-' ], stdin => 'int f(int x;) { g(1); return x; ');
	is($out, "(standard input):1:33: error: syntax error at line 1, column 33: unexpected end of text; expected \"}\" [syntax]\n",
		'standard input');

	local $ENV{PGPORT} = 1;
	($out, $err, $code) = client([ '--lint', $clean ]);
	is($code, 2, 'no server: exit 2');
	like($err, qr/cannot connect to the server/, 'no server: said so');
};

subtest 'an extension older than 1.4, and options that do not go together' => sub {
	my ($out, $err, $code) = client([ '--lint', $clean ], db => $old_db);
	like($err, qr/--lint needs version 1\.4 of the extension.*ALTER EXTENSION quarvel UPDATE/, 'says to update');
	is($code, 2, 'exit 2');
	for my $case ([ '--format=sarif', $clean ], [ '--format=jsonl', $clean ], [ '--warnings-as-errors', $clean ],
		[ '--lint', '--positions', $clean ], [ '--lint', '--format=rows', $clean ],
		[ '--lint', '--match=(fnCall)', $clean ], [ '--lint', '--check-format', $clean ])
	{
		($out, $err, $code) = client($case);
		is($code, 2, "@$case: refused, exit 2");
		is($out, '', "@$case: no output");
	}
};

subtest 'JSON Lines: one object a problem' => sub {
	my ($out, $err, $code) = client([ '--lint', '--format=jsonl', $broken, $warned ]);
	is($code, 1, 'exit 1');
	my @lines = split /\n/, $out;
	is(scalar @lines, 9, 'a line a problem');
	my @objects = map { decode_json($_) } @lines;
	is_deeply($objects[0], { file => 'src/broken.qv', line => 3, col => 5, end_line => 3, end_col => 10,
		severity => 'error', rule => 'syntax', message => 'syntax error at line 3, column 5: unexpected "return"',
		expected => [';'] }, 'a syntax error, with what was expected');
	is_deeply($objects[5], { file => 'src/warned file.qv', line => 1, col => 11, end_line => 1, end_col => 11,
		severity => 'warning', rule => 'unused-parameter', message => 'parameter "x" is never used' },
		'a warning, without expected');
	is(scalar(grep { ref $_ eq 'HASH' && exists $_->{file} && exists $_->{rule} } @objects), 9, 'every line an object');
	($out, $err, $code) = client([ '--lint', '--format=jsonl', $clean ]);
	is($out, '', 'no problem: no line');
	is($code, 0, 'no problem: exit 0');
};

subtest 'SARIF: one log for all the files, valid against the schema, as code scanning reads it' => sub {
	my ($out, $err, $code) = client([ '--lint', '--format=sarif', $broken, $warned, $clean ]);
	is($code, 1, 'exit 1');
	is($err, '', 'nothing on standard error');
	write_file('log.sarif', $out);
	my $schema = "$root/test/sarif-schema-2.1.0.json";
	my ($vout, $verr) = ('', '');
	run [ 'python3', '-c', <<'PY', $schema, 'log.sarif' ], \'', \$vout, \$verr;
import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
log = json.load(open(sys.argv[2]))
errors = sorted(jsonschema.Draft4Validator(schema).iter_errors(log), key=str)
for e in errors:
    print(list(e.path), e.message)
print("valid" if not errors else "invalid")
PY
	is($vout, "valid\n", 'valid against the SARIF 2.1.0 schema (python3-jsonschema)') or diag $verr;

	my $log = decode_json($out);
	is($log->{version}, '2.1.0', 'version');
	like($log->{'$schema'}, qr/sarif-schema-2\.1\.0\.json\z/, '$schema');
	is(scalar @{ $log->{runs} }, 1, 'one run');
	my $run = $log->{runs}[0];
	my $driver = $run->{tool}{driver};
	is($driver->{name}, 'quarvel-tree', 'tool.driver.name');
	is($driver->{version}, '1.6', 'tool.driver.version: the extension\'s');
	is($run->{columnKind}, 'unicodeCodePoints', 'columnKind');
	my @ids = map { $_->{id} } @{ $driver->{rules} };
	is_deeply(\@ids, [qw(syntax nesting undefined-name unused-variable unused-parameter duplicate-declaration
		duplicate-function division-by-zero stray-character)], 'every rule, by its id');
	for my $r (@{ $driver->{rules} })
	{
		ok(length($r->{shortDescription}{text} // '') && length($r->{fullDescription}{text} // '')
			&& length($r->{help}{text} // '') && ($r->{defaultConfiguration}{level} // '') =~ /\A(error|warning)\z/,
			"rule $r->{id}: shortDescription, fullDescription, help and its default level");
	}
	my @results = @{ $run->{results} };
	is(scalar @results, 9, 'a result a problem');
	for my $r (@results)
	{
		my $loc = $r->{locations};
		ok(defined $r->{ruleId} && $driver->{rules}[ $r->{ruleIndex} ]{id} eq $r->{ruleId}
			&& $r->{level} =~ /\A(error|warning)\z/ && length($r->{message}{text} // '')
			&& @$loc == 1 && $loc->[0]{physicalLocation}{region}{startLine} >= 1,
			"result $r->{ruleId}: ruleId, level, message.text, one location with a region");
	}
	my @uris = map { $_->{locations}[0]{physicalLocation}{artifactLocation}{uri} } @results;
	is_deeply([ sort { $a cmp $b } keys %{ { map { $_ => 1 } @uris } } ], [ 'src/broken.qv', 'src/warned%20file.qv' ],
		'artifactLocation.uri: the names as given, relative, percent-encoded');
	is_deeply($results[0]{locations}[0]{physicalLocation}{region},
		{ startLine => 3, startColumn => 5, endLine => 3, endColumn => 11 },
		'region: endColumn is the column after the last character');
	is_deeply($results[3]{locations}[0]{physicalLocation}{region},
		{ startLine => 7, startColumn => 16, endLine => 7, endColumn => 17 }, 'a one-character region');
	is_deeply($results[2]{locations}[0]{physicalLocation}{region},
		{ startLine => 6, startColumn => 12, endLine => 6, endColumn => 13 },
		'columns in code points (byte column 13 after a character of two bytes)');
	is_deeply($results[4]{locations}[0]{physicalLocation}{region},
		{ startLine => 9, startColumn => 34, endLine => 9, endColumn => 34 }, 'the end of the text: an empty region');
	is($results[0]{message}{text}, 'syntax error at line 3, column 5: unexpected "return"; expected ";"',
		'message.text: a syntax error\'s with what was expected');
	is_deeply($run->{invocations}, [ { executionSuccessful => JSON::PP::true, exitCode => 1 } ], 'the invocation');

	($out, $err, $code) = client([ '--lint', '--format=sarif', $clean ]);
	is($code, 0, 'no problem: exit 0');
	is_deeply(decode_json($out)->{runs}[0]{results}, [], 'no problem: no result, and still a log');
};

subtest 'the explorer page lists the problems' => sub {
	my ($out, $err, $code) = client([ '--format=html', $warned, $clean ]);
	is($code, 0, 'exit 0: both accepted');
	my ($data) = $out =~ m{<script type="application/json" id="quarvel-data">(.*?)</script>}s;
	my $doc = decode_json($data);
	is_deeply($doc->{files}[0]{problems}[0], [ 1, 11, 1, 11, 'warning', 'unused-parameter', 'parameter "x" is never used' ],
		'a problem: its place, severity, rule and message');
	is(scalar @{ $doc->{files}[0]{problems} }, 4, 'every problem of the file');
	is_deeply($doc->{files}[1]{problems}, [], 'a clean file: none');
	($out, $err, $code) = client([ '--format=html', $clean ], db => $old_db);
	($data) = $out =~ m{<script type="application/json" id="quarvel-data">(.*?)</script>}s;
	is(decode_json($data)->{files}[0]{problems}, undef, 'an extension before 1.4: no list');
	is($code, 0, 'an extension before 1.4: the page still');
};

chdir $root;
$admin->do("DROP DATABASE $db");
$admin->do("DROP DATABASE $old_db");
$admin->disconnect;
done_testing();
