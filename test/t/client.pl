# quarvel-tree, the command-line client, against the server that
# scripts/with-cluster.sh started: its tree, rows, dot and json output for
# accepted and rejected programs, several files on one connection, the
# progress line, and the errors it reports to its user.
#
# Works in a database of its own (and a second one without the extension),
# both dropped at the end.
use strict;
use warnings;
use DBI;
use File::Temp qw(tempdir);
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use IPC::Run qw(run);
use JSON::PP;
use Test::More;

require_env('PGHOST');

my $root = "$FindBin::Bin/../..";
my $client = "$root/quarvel-tree";
-x $client or BAIL_OUT("$client is not built (run make)");

my $db = 'quarvel_client';
my $noext_db = 'quarvel_client_noext';

my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
fresh_database($admin, $db);
fresh_database($admin, $noext_db, without_extension => 1);

my $dir = tempdir(CLEANUP => 1);
my $serial = 0;

sub write_file
{
	my ($content, $name) = @_;
	$name //= 'prog' . ++$serial . '.qv';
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
	local %ENV = (%ENV, PGDATABASE => $db, %{ $opt{env} // {} });
	my ($out, $err) = ('', '');
	my $in = $opt{stdin} // '';
	run [ $client, @$args ], \$in, \$out, \$err;
	return ($out, $err, $? >> 8);
}

my $worked = "$root/examples/worked.qv";
my $scale = "$root/examples/scale.qv";

my $worked_tree = <<'TREE';
START
  fndeflst
    fndef
      type
        INT int
      ID f
      varDecl
        type
          INT int
        ID x
      stmtLst
        stmt
          fnCall
            ID g
            const
              STRCONST 'hi'
      expr
        expr
          ID x
        expr
          const
            INTCONST 2
TREE

is(do { local $/; open my $fh, '<', $worked or die; <$fh> },
	"int f(int x;) { g('hi'); return x * 2; };\n", 'the worked example file');

{
	my ($out, $err, $code) = client([$worked]);
	is($out, $worked_tree, 'worked example: the outline');
	is($err, '', 'worked example: nothing on standard error');
	is($code, 0, 'worked example: exit 0');

	($out, $err, $code) = client(['-'], stdin => "int f(int x;) {\n g('hi');\n return x * 2;\n};\n");
	is($out, $worked_tree, 'standard input, one piece per line: the same outline');
	is($code, 0, 'standard input: exit 0');
}

# A rejected program: every node whose parent is -1 is a root, in ascending
# id order; the leaf "f", never adopted, still names the node before it.
my $rejected = write_file("int f(int x;) { g('hi'); return x * ; };\n");
my $rejected_forest = <<'TREE';
type
  INT int
  ID f
varDecl
  type
    INT int
  ID x
stmtLst
  stmt
    fnCall
      ID g
      const
        STRCONST 'hi'
expr
  ID x
TREE
{
	my ($out, $err, $code) = client([$rejected]);
	is($out, $rejected_forest, 'rejected program: the partial forest');
	like($err, qr/\Aquarvel-tree: \Q$rejected\E: parse FAILED[^\n]*\n\z/, 'rejected program: one line on standard error');
	is($code, 1, 'rejected program: exit 1');

	($out, $err, $code) = client([write_file('')]);
	is($out, '', 'empty file: no node');
	is($code, 1, 'empty file: rejected, exit 1');
}

# The rows: the header, then exactly what "extract"() returns for the same
# pieces, in the same order.
{
	my $dbh = connect_db($db);
	open my $fh, '<', $scale or die;
	my @lines = map { chomp; $_ } <$fh>;
	$dbh->selectrow_array(q{SELECT genLexerStream(?::text, ''::text)}, undef, $_) for @lines;
	is($dbh->selectrow_array('SELECT parse()'), 'OK', 'scale example accepted through DBI');
	my $server = join '', map { join("\t", @$_) . "\n" } @{ $dbh->selectall_arrayref('SELECT * FROM "extract"()') };
	$dbh->disconnect;

	my ($out, $err, $code) = client(['--format=rows', $scale]);
	my ($header, @rows) = split /^/, $out;
	is($header, "id\tversion\trefversion\top\tcontent\tnodename\tnextsibling\tparent\n", 'rows: the header line');
	is(join('', @rows), $server, 'rows: the rows of "extract"(), in its order');
	is($code, 0, 'rows: exit 0');

	($out) = client(['--format=rows', $worked]);
	is(scalar(() = $out =~ /\n/g), 23, 'rows: the worked example has a header and 22 rows');
}

# JSON: parse it back and check the shape of every node.  The scale
# example nests deeper than Perl's recursion warning threshold.
sub json_nodes
{
	no warnings 'recursion';
	my ($node, $list) = @_;
	push @$list, $node;
	json_nodes($_, $list) for @{ $node->{children} };
	return $list;
}

sub json_shape_ok
{
	my ($nodes, $what) = @_;
	my @bad = grep {
		my $n = $_;
		!(defined $n->{id} && defined $n->{nodename} && ref $n->{children} eq 'ARRAY'
			&& ($n->{op} eq 'a' ? defined $n->{content} : $n->{op} eq '-' && !exists $n->{content}))
	} @$nodes;
	is(scalar @bad, 0, "$what: every node has id, nodename, op, children, and content exactly on leaves");
}

my $json = JSON::PP->new->max_depth(100000);
{
	my ($out, $err, $code) = client(['--format=json', $worked]);
	my $doc = eval { $json->decode($out) };
	ok($doc, 'json: valid JSON') or diag($@);
	is($doc->{result}, 'OK', 'json: result OK');
	is($doc->{file}, $worked, 'json: the file name');
	my $nodes = json_nodes($doc->{tree}, []);
	is(scalar @$nodes, 22, 'json: 22 nodes in the tree');
	is_deeply([ sort { $a <=> $b } map { $_->{id} } @$nodes ], [ 0 .. 21 ], 'json: ids 0..21, each once');
	json_shape_ok($nodes, 'json');
	my $fndef = $doc->{tree}{children}[0]{children}[0];
	is_deeply([ map { $_->{nodename} } @{ $fndef->{children} } ], [qw(type ID varDecl stmtLst expr)],
		'json: the function definition\'s children in sibling order');
	is($fndef->{children}[1]{content}, 'f', 'json: the leaf content');

	($out, $err, $code) = client(['--format=json', $rejected]);
	$doc = eval { $json->decode($out) };
	is($doc->{result}, 'FAILED', 'json, rejected: result FAILED');
	is_deeply([ map { $_->{nodename} } @{ $doc->{forest} } ], [qw(type varDecl stmtLst expr)],
		'json, rejected: the forest\'s roots');
	is($code, 1, 'json, rejected: exit 1');

	# a file name with quotes, a backslash and a control character
	my $odd = write_file("int f(int x;) { g(1); return x; };\n", qq{a"b\\c\td.qv});
	($out) = client(['--format=json', $odd]);
	$doc = eval { $json->decode($out) };
	is($doc && $doc->{file}, $odd, 'json: the file name escaped and read back');
}

# --positions: the tree from parse_tree over the whole file, every node with
# the line and column of its first and last byte.
my $worked_positioned = <<'TREE';
START 1:1-1:41
  fndeflst 1:1-1:41
    fndef 1:1-1:40
      type 1:1-1:3
        INT int 1:1-1:3
      ID f 1:5-1:5
      varDecl 1:7-1:12
        type 1:7-1:9
          INT int 1:7-1:9
        ID x 1:11-1:11
      stmtLst 1:17-1:24
        stmt 1:17-1:23
          fnCall 1:17-1:23
            ID g 1:17-1:17
            const 1:19-1:22
              STRCONST 'hi' 1:19-1:22
      expr 1:33-1:37
        expr 1:33-1:33
          ID x 1:33-1:33
        expr 1:37-1:37
          const 1:37-1:37
            INTCONST 2 1:37-1:37
TREE

sub slurp
{
	my ($path) = @_;
	open my $fh, '<:raw', $path or die "$path: $!";
	local $/;
	return scalar(<$fh>) // '';
}

{
	my ($out, $err, $code) = client([ '--positions', $worked ]);
	is($out, $worked_positioned, 'positions: the outline of the worked example');
	is($err, '', 'positions: nothing on standard error');
	is($code, 0, 'positions: exit 0');

	# a program over several lines, its last line without a newline, a function
	# that ends on the line where the next begins
	my $lines = write_file("int f(int x;) {\n  g('hi');\n  return x * 2;\n}; void h(int y;) {\n\tk(1);\n  return y;\n};",
		'lines.qv');
	($out) = client([ '--positions', $lines ]);
	like($out, qr/^ *fndef 1:1-4:1\n.*^ *STRCONST 'hi' 2:5-2:8\n.*^ *fndef 4:4-7:1\n.*^ *ID k 5:2-5:2\n/ms,
		'positions: lines and byte columns on a program of several lines');

	# rows: the header with a position column; the rows are parse_tree's, and
	# their first eight columns those the cycle gives for the same file
	my $dbh = connect_db($db);
	for my $file ($scale, $lines, $rejected)
	{
		my $server = join '', map { join("\t", @$_) . "\n" } @{ $dbh->selectall_arrayref(
			q{SELECT id, version, refversion, op, content, nodename, nextsibling, parent,
			         format('%s:%s-%s:%s', start_line, start_col, end_line, end_col)
			  FROM parse_tree(?)}, undef, slurp($file)) };
		my ($rows, undef, $code) = client([ '--positions', '--format=rows', $file ]);
		my ($header, @rows) = split /^/, $rows;
		is($header, "id\tversion\trefversion\top\tcontent\tnodename\tnextsibling\tparent\tposition\n",
			"positions, rows of $file: the header line");
		is(join('', @rows), $server, "positions, rows of $file: parse_tree's rows, in its order");
		my ($cycle) = client([ '--format=rows', $file ]);
		s/\t[^\t]*$/\n/ for @rows;
		is($header . join('', @rows), $cycle =~ s/\tparent\n/\tparent\tposition\n/r,
			"positions, rows of $file: the first eight columns are the cycle's");
		is($code, $file eq $rejected ? 1 : 0, "positions, rows of $file: exit status");
	}

	# JSON: the document is parse_tree_json's for the same text, with the file
	# added: positions on every node, the error member for a rejected program
	my $stack = write_file("int f(int x;) {\n" . ("g(1);\n" x 4996) . "return x; };\n", 'stack.qv');
	my $late = write_file("int f(int x;) {\n  g(1);\n  return return x;\n};\n", 'late.qv');
	for my $case ([ $worked, 0 ], [ $scale, 0 ], [ $lines, 0 ], [ $rejected, 1 ], [ $late, 1 ],
		[ $stack, 1 ], [ write_file('', 'empty.qv'), 1 ])
	{
		my ($file, $want) = @$case;
		my ($out, $err, $code) = client([ '--positions', '--format=json', $file ]);
		my $doc = eval { $json->decode($out) };
		ok($doc, "positions, json of $file: valid JSON") or diag($@);
		my $server = $json->decode($dbh->selectrow_array('SELECT parse_tree_json(?)::text', undef, slurp($file)));
		is_deeply($doc, { file => $file, %$server }, "positions, json of $file: parse_tree_json's document and the file");
		is($code, $want, "positions, json of $file: exit $want");
		if ($want)
		{
			my $message = $server->{error}{message};
			is($err, "quarvel-tree: $file: parse FAILED: $message; printing the partial forest\n",
				"positions, json of $file: parse_check's message on standard error");
		}
	}
	is($json->decode((client([ '--positions', '--format=json', $late ]))[0])->{error}{message},
		'syntax error at line 3, column 10: unexpected "return"', 'positions: the error names line and column');
	like((client([ '--positions', $stack ]))[1], qr/parse FAILED: nesting deeper than the parser's stack at line \d+/,
		'positions: the stack limit in its own words');
	$dbh->disconnect;

	# without the option nothing of it shows
	($out) = client([ '--format=json', $worked ]);
	unlike($out, qr/start_line|"error"/, 'json without --positions: no positions');

	($out, $err, $code) = client([ '--positions', '--format=dot', $worked ]);
	is((render($out))[0], 0, 'positions, dot: dot accepts it');
	like($out, qr/^  n15 \[label="INTCONST\\n2\\n1:37-1:37"/m, 'positions, dot: the position as a label line');

	# the whole file is one text: a byte the database refuses fails the file
	($out, $err, $code) = client([ '--positions', write_file("int f(int x;) {\n g(1);\xff\n return x; };\n") ]);
	like($err, qr/\Aquarvel-tree: \S+: invalid byte sequence for encoding "UTF8": 0xff\n\z/,
		'positions, refused text: the server\'s message');
	is($code, 2, 'positions, refused text: exit 2');

	# a database still at version 1.0 of the extension
	my $old_db = 'quarvel_client_old';
	fresh_database($admin, $old_db, without_extension => 1);
	my $old = connect_db($old_db);
	$old->do(q{CREATE EXTENSION quarvel VERSION '1.0'});
	$old->disconnect;
	($out, $err, $code) = client([ '--positions', $worked ], env => { PGDATABASE => $old_db });
	like($err, qr/\Aquarvel-tree: --positions needs version 1\.1 of the extension \(function .* does not exist\): run ALTER EXTENSION quarvel UPDATE/,
		'positions against version 1.0: says to update the extension');
	is($code, 2, 'positions against version 1.0: exit 2');
	($out) = client([$worked], env => { PGDATABASE => $old_db });
	is($out, $worked_tree, 'version 1.0 without --positions: the cycle works');
	$admin->do("DROP DATABASE $old_db");
}

# dot: Graphviz renders it, leaves and interior nodes drawn apart.
sub render
{
	my ($dot) = @_;
	my ($svg, $err) = ('', '');
	run [ 'dot', '-Tsvg' ], \$dot, \$svg, \$err;
	return ($? >> 8, $svg, $err);
}

{
	my $odd = write_file("int f(int x;) { g(1); return x; };\n", qq{q"uo\\te.qv});
	for my $case ([ 'worked example', $worked, 0 ], [ 'scale example', $scale, 0 ],
		[ 'rejected program', $rejected, 1 ], [ 'odd file name', $odd, 0 ])
	{
		my ($what, $file, $want) = @$case;
		my ($out, $err, $code) = client(['--format=dot', $file]);
		is($code, $want, "dot, $what: exit $want");
		my ($status, $svg, $dot_err) = render($out);
		is($status, 0, "dot, $what: dot -Tsvg accepts it") or diag($dot_err);
	}
	my ($out) = client(['--format=dot', $worked]);
	my %shape;
	$shape{$1} = $2 while $out =~ /^\s*n\d+ \[label="([^"\\]*)(?:\\n[^"]*)?"(, shape=ellipse)?/mg;
	ok($shape{STRCONST} && !$shape{fnCall}, 'dot: leaves and interior nodes styled apart');
	is(scalar(() = $out =~ /->/g), 21, 'dot: 21 edges for 22 nodes');
	($out) = client(['--format=dot', $odd]);
	my (undef, $svg) = render($out);
	like($svg, qr/q&quot;uo\\te\.qv/, 'dot: the file name survives as the graph label');
}

# Several files on one connection: a header per file; a rejected program or
# a file the server refuses in the middle leaves the next file's cycle clean.
{
	my $bad_bytes = write_file("int f(int x;) {\n g(1);\xff\n return x; };\n");
	my ($out, $err, $code) = client([ $worked, $rejected, $bad_bytes, $worked ]);
	is($out, "== $worked\n$worked_tree== $rejected\n$rejected_forest== $worked\n$worked_tree",
		'several files: headers and trees, the refused file left out');
	my @err = split /^/, $err;
	is(scalar @err, 2, 'several files: two lines on standard error');
	like($err[1], qr/\Aquarvel-tree: \Q$bad_bytes\E:2: invalid byte sequence for encoding "UTF8": 0xff\n\z/,
		'several files: the server\'s message for the refused line');
	is($code, 2, 'several files: exit 2 when a file could not be sent');

	($out, $err, $code) = client([ '--format=json', $worked, $rejected ]);
	my @docs = map { $json->decode($_) } split /\n/, $out;
	is_deeply([ map { [ $_->{file}, $_->{result} ] } @docs ], [ [ $worked, 'OK' ], [ $rejected, 'FAILED' ] ],
		'several files, json: one document per line with its file');

	($out, $err, $code) = client([ '--format=dot', $worked, $rejected ]);
	like($out, qr{\A// == \Q$worked\E\ndigraph .*^// == \Q$rejected\E\ndigraph }ms, 'several files, dot: comment headers');
	is((render($out))[0], 0, 'several files, dot: dot accepts the whole output');
}

# The parser's stack limit: 4995 statements are accepted, 4996 are not.
{
	for my $case ([ 4995, 0, 'OK' ], [ 4996, 1, 'FAILED' ])
	{
		my ($n, $want, $result) = @$case;
		my $file = write_file("int f(int x;) {\n" . ("g(1);\n" x $n) . "return x; };\n");
		my ($rows) = client([ '--format=rows', $file ]);
		my ($out, $err, $code) = client([ '--format=json', $file ]);
		is($code, $want, "$n statements: exit $want");
		my $doc = eval { $json->decode($out) };
		is($doc && $doc->{result}, $result, "$n statements: result $result");
		my $nodes = [];
		json_nodes($_, $nodes) for $result eq 'OK' ? $doc->{tree} : @{ $doc->{forest} };
		is(scalar @$nodes, scalar(() = $rows =~ /\n/g) - 1, "$n statements: every row is one node of the json");
	}
}

# The progress line: only on a terminal, only once a run takes more than a
# second (standard input arrives late here).
{
	my @cmd = ('sh', '-c', 'sleep 1.5; cat "$1"', 'sh', $worked);
	for my $tty (0, 1)
	{
		local $ENV{PGDATABASE} = $db;
		my ($out, $err) = ('', '');
		run \@cmd, '|', [ $client, $worked, '-', $worked ], '>', \$out, ($tty ? '2>pty>' : '2>'), \$err;
		is($? >> 8, 0, "progress (terminal: $tty): exit 0");
		is($out, "== $worked\n$worked_tree== -\n$worked_tree== $worked\n$worked_tree",
			"progress (terminal: $tty): the trees");
		if ($tty)
		{
			like($err, qr{quarvel-tree: 3/3 files done}, 'progress: the line on a terminal');
		}
		else
		{
			is($err, '', 'progress: silent when standard error is no terminal');
		}
	}
}

# Errors the user understands: one line on standard error, exit 2.
{
	my $host = $ENV{PGHOST};
	my @cases = (
		[ 'missing file', ["$dir/none.qv"], {}, qr/cannot open \Q$dir\E\/none\.qv: No such file or directory/ ],
		[ 'extension not installed', [$worked], { PGDATABASE => $noext_db },
			qr/the quarvel extension is not installed in database "$noext_db": run CREATE EXTENSION quarvel;/ ],
		[ 'server unreachable', [$worked], { PGPORT => 1 }, qr/cannot connect to the server: .*failed/ ],
		[ 'bad connection string', [ '-d', "host=$host port=1", $worked ], {}, qr/cannot connect to the server/ ],
		[ 'invalid byte', [ write_file("int f(int x;) { return x; };\xc3\x28\n") ], {},
			qr/:1: invalid byte sequence for encoding "UTF8": 0xc3 0x28/ ],
		[ 'NUL byte', [ write_file("int f(int x;)\0 { return x; };\n") ], {},
			qr/:1: invalid byte sequence for encoding "UTF8": 0x00/ ],
		[ 'unknown format', [ '--format=xml', $worked ], {}, qr/unknown format "xml"/ ],
		[ 'no file', [], {}, qr/no input file/ ],
	);
	for my $case (@cases)
	{
		my ($what, $args, $env, $want) = @$case;
		my ($out, $err, $code) = client($args, env => $env);
		is($code, 2, "$what: exit 2");
		like($err, qr/\Aquarvel-tree: [^\n]*$want/, "$what: the message");
		is(scalar(() = $err =~ /^quarvel-tree: /mg), 1, "$what: one message line")
			unless $what eq 'unknown format' || $what eq 'no file';
		is($out, '', "$what: nothing on standard output");
	}

	my ($out, $err, $code) = client([ '-d', $db, $worked ], env => { PGDATABASE => $noext_db });
	is($out, $worked_tree, '-d with a database name overrides PGDATABASE');

	($out, $err, $code) = client(['--help']);
	like($out, qr/^Usage: quarvel-tree .*--format=FORMAT.*Exit status/s, '--help');
	is($code, 0, '--help: exit 0');
}

# The extension's schema, whatever the search_path: the extension in a
# schema whose name needs quoting, and a decoy of every function the client
# calls (and of built-ins it uses) in a schema before it and before
# pg_catalog on the database's search_path; each decoy fails loudly.
{
	my $path_db = 'quarvel_client_path';
	fresh_database($admin, $path_db, without_extension => 1);
	my $dbh = connect_db($path_db);
	$dbh->do(q{CREATE SCHEMA "Quar vel"});
	$dbh->do(q{CREATE EXTENSION quarvel SCHEMA "Quar vel"});
	$dbh->do('CREATE SCHEMA decoy');
	for my $signature ('genLexerStream(piece text, passthrough text) RETURNS text', 'parse() RETURNS text',
		'"extract"() RETURNS SETOF integer', 'parse_tree(source text) RETURNS SETOF integer',
		'parse_check(source text) RETURNS text', 'parse_match(source text, pattern text) RETURNS SETOF integer',
		'parse_tokens(source text) RETURNS SETOF integer', 'format_program(source text) RETURNS text',
		'jsonb_each(j jsonb) RETURNS TABLE (key text, value jsonb)', 'jsonb_typeof(j jsonb) RETURNS text')
	{
		$dbh->do(qq{CREATE FUNCTION decoy.$signature LANGUAGE plpgsql
			AS \$\$BEGIN RAISE EXCEPTION 'the decoy ran'; END\$\$});
	}
	$dbh->do(qq{ALTER DATABASE $path_db SET search_path = decoy, pg_catalog, "Quar vel"});
	$dbh->disconnect;
	$dbh = connect_db($path_db);
	ok(!eval { $dbh->selectrow_array('SELECT parse()'); 1 } && $@ =~ /the decoy ran/,
		'search_path: an unqualified call reaches the decoy');
	$dbh->disconnect;

	for my $args ([$worked], [ '--format=rows', $rejected ], [ '--positions', '--format=json', $scale ],
		[ '--match', '(loopStmt ... (fnCall) @call)', $scale ], [ '--format=json', '--match', '(ID)', $rejected ],
		[ '--format=tokens', $worked ], [ '--format=source', $scale ], [ '--check-format', $worked ],
		[ '--format=html', '--match', '(fnCall)', $scale ])
	{
		my $what = 'search_path, ' . (join(' ', @$args[0 .. $#$args - 1]) || 'the outline');
		my ($want, undef, $want_code) = client($args);
		my ($out, $err, $code) = client($args, env => { PGDATABASE => $path_db });
		is($out, $want, "$what: the output of the extension's own functions");
		unlike($err, qr/decoy/, "$what: no decoy ran");
		is($code, $want_code, "$what: exit $want_code");
	}
	$admin->do("DROP DATABASE $path_db");
}

# Options that do not go together: refused before connecting (PGPORT is
# wrong on purpose), exit 2, one message and the hint.
{
	my @cases = (
		# arguments, message
		[ [ '--format=html', '--check-format' ], '--check-format prints file names: it takes no --format' ],
		[ [ '--check-format', '--format=json' ], '--check-format prints file names: it takes no --format' ],
		[ [ '--check-format', '--positions' ], '--check-format compares the text: it takes no --positions' ],
		[ [ '--match', '(ID)', '--check-format' ], '--match and --check-format do not go together' ],
		[ [ '--check-format', '--match=(ID)' ], '--check-format and --match do not go together' ],
		[ [ '--match=(ID)', '--format=rows' ], '--match prints matches as lines, as JSON' ],
		[ [ '--format=tokens', '--match=(ID)' ], '--match prints matches as lines, as JSON' ],
		[ [ '--match=(ID)', '--positions' ], '--match prints matches as lines, as JSON' ],
		[ [ '--match=(ID)', '--format=html', '--positions' ], '--match prints matches as lines, as JSON' ],
		[ [ '--format=source', '--positions' ], '--format=source lays the program out: it takes no --positions' ],
		[ [ '--at=@c' ], '--at names a capture of --match\'s pattern: it needs --match' ],
		[ [ '--match=(ID) @c', '--at', 'c' ], '--at takes a capture, @NAME, not "c"' ],
		[ [ '--match=(ID) @cd', '--at=@c' ], 'the pattern has no capture @c' ],
		[ [ '--match=(ID) @c', '--at=@c', '--format=html' ], '--at goes with --match\'s lines or JSON' ],
	);
	for my $case (@cases)
	{
		my ($args, $message) = @$case;
		my ($out, $err, $code) = client([ @$args, $worked ], env => { PGPORT => 1 });
		is($code, 2, "@$args: exit 2");
		like($err, qr/\Aquarvel-tree: \Q$message\E[^\n]*\nTry "quarvel-tree --help" for more information\.\n\z/,
			"@$args: refused, with why");
		is($out, '', "@$args: nothing on standard output");
	}
	my ($out, undef, $code) = client([ '--format=json', '--format=tree', $worked ]);
	is($out, $worked_tree, 'an option given twice: the last counts');
}

# A file name that is not UTF-8: every JSON output stays valid UTF-8, each
# byte of no UTF-8 character written as U+FFFD.
{
	my $name = write_file("int f(int x;) { g(1); return x; };\n", "bad\xff\xe2\x82(\xc3\xa9.qv");
	(my $shown = $name) =~ s/bad\xff\xe2\x82\(\xc3\xa9/bad\x{fffd}\x{fffd}\x{fffd}(\x{e9}/;
	for my $args ([ '--format=json' ], [ '--format=json', '--positions' ], [ '--format=json', '--match', '(ID) @id', '--at=@id' ])
	{
		my ($out, $err, $code) = client([ @$args, $name ]);
		my $text = $out;
		ok(utf8::decode($text), "@$args, a file name not UTF-8: the output is UTF-8");
		my @docs = map { eval { JSON::PP->new->decode($_) } } split /\n/, $text;
		ok(@docs && !grep({ !$_ || $_->{file} ne $shown } @docs),
			"@$args, a file name not UTF-8: valid JSON, each stray byte U+FFFD") or diag($out);
	}
}

# --match: a rejected file's forest is searched and said so; --at=@NAME puts
# the captured node's place, kind and text at the head of the line.
{
	my $dbh = connect_db($db);
	my $pattern = '(loopStmt ... (fnCall) @call)';
	my ($captures) = $dbh->selectrow_array(q{SELECT json_agg(captures->'call') FROM parse_match(?, ?)},
		undef, slurp($scale), $pattern);
	my @calls = map { ref $_ eq 'ARRAY' ? @$_ : $_ } @{ $json->decode($captures) };
	my ($outer) = $dbh->selectall_arrayref(q{SELECT start_line, start_col, nodename FROM parse_match(?, ?)},
		undef, slurp($scale), $pattern);
	ok(@calls && @$outer, '--at: the pattern matches the scale example');
	my ($out, $err, $code) = client([ '--match', $pattern, $scale ]);
	is_deeply([ map { /^\Q$scale\E:(\d+):(\d+): (\w+) / ? [ $1, $2, $3 ] : $_ } split /\n/, $out ], $outer,
		'--match: each line at the matched node');
	($out, $err, $code) = client([ '--match', $pattern, '--at=@call', $scale ]);
	is_deeply([ map { /^\Q$scale\E:(\d+):(\d+): (\w+) .* \@call=/ ? [ $1, $2, $3 ] : $_ } split /\n/, $out ],
		[ map { [ $_->{start_line}, $_->{start_col}, $_->{nodename} ] } @calls ],
		'--at=@call: each line at the captured node, the captures after it');
	is($code, 0, '--at=@call: exit 0');
	($out, $err, $code) = client([ '--match', $pattern, '--at=@call', '--format=json', $scale ]);
	is_deeply([ map { my $d = $json->decode($_); [ @$d{qw(line col end_line end_col nodename)} ] } split /\n/, $out ],
		[ map { [ @$_{qw(start_line start_col end_line end_col nodename)} ] } @calls ],
		'--at=@call, json: the captured node\'s place and kind');
	($out, $err, $code) = client([ '--match', '(fnCall (const (INTCONST)? @n))', '--at=@n', $worked ]);
	is("$out|$code", '|1', '--at naming a capture the match made without: no line, exit 1');

	($out, $err, $code) = client([ '--match', '(ID) @id', $worked, $rejected ]);
	my $message = $dbh->selectrow_array('SELECT parse_check(?)', undef, slurp($rejected));
	is($err, "quarvel-tree: $rejected: parse FAILED: $message; searching the partial forest\n",
		'--match, a rejected file: said so on standard error');
	like($out, qr/^\Q$rejected\E:1:5: ID f /m, '--match, a rejected file: its forest searched');
	is($code, 0, '--match, a rejected file: exit 0 when something matched');
	$dbh->disconnect;
}

# File names that could break a line of plain text: each is shown quoted,
# with C escapes, wherever a line holds it (headers, matches, problems,
# pairs, --check-format's names, messages), so no name starts a line of its
# own; a plain name is shown as it is.  A page stays valid UTF-8.
{
	use Encode ();
	my $accepted = "int f(int x;) { g(1); return x; };\n";
	my $spaced = "int  f(int x;) { g(1); return x; };\n";
	my $broken = "int f(int x;) { g(1; return x; };\n";
	my @names = (
		# name, as a line shows it (without the directory), undef: as it is
		[ "ok.qv\nforged.qv:1:1: error: forged [syntax]", 'ok.qv\nforged.qv:1:1: error: forged [syntax]' ],
		[ "tab\there.qv", 'tab\there.qv' ],
		[ "esc\e[2Jbell\adel\x7fcr\r.qv", 'esc\x1b[2Jbell\adel\x7fcr\r.qv' ],
		[ "bad\xff\xc3(.qv", 'bad\xff\xc3(.qv' ],
		[ "nel\xc2\x85sep\xe2\x80\xa8.qv", 'nel\xc2\x85sep\xe2\x80\xa8.qv' ],
		[ "q\"uote\\.qv", 'q\"uote\\\\.qv' ],
		[ "plain \xc3\xa9 name.qv", undef ],
	);
	my %kind = map { $_ => tempdir(CLEANUP => 1) } qw(accepted spaced broken);
	my $other = write_file($accepted, 'other.qv');
	for my $case (@names)
	{
		my ($raw, $escaped) = @$case;
		my %path;
		for my $k (keys %kind)
		{
			$path{$k} = "$kind{$k}/$raw";
			open my $fh, '>:raw', $path{$k} or die "$path{$k}: $!";
			print {$fh} { accepted => $accepted, spaced => $spaced, broken => $broken }->{$k};
			close $fh;
		}
		my %shown = map { $_ => defined $escaped ? qq{"$kind{$_}/$escaped"} : $path{$_} } keys %kind;
		(my $what = $shown{accepted}) =~ s/^"?\Q$kind{accepted}\E\/|"$//g;
		my ($out, $err) = client([ $path{accepted}, $other ]);
		is_deeply([ $out =~ /^(== .*)$/mg ], [ "== $shown{accepted}", "== $other" ], "$what, two outlines: the headers");
		($out) = client([ '--format=dot', $path{accepted}, $other ]);
		is_deeply([ $out =~ /^(\/\/ == .*)$/mg ], [ "// == $shown{accepted}", "// == $other" ],
			"$what, two graphs: the header comments");
		ok(eval { Encode::decode('UTF-8', "$out", Encode::FB_CROAK); 1 }, "$what, graphs: UTF-8");
		for my $format ('tokens', 'source')
		{
			($out) = client([ "--format=$format", $path{accepted}, $other ]);
			is_deeply([ $out =~ /^(== .*)$/mg ], [ "== $shown{accepted}", "== $other" ], "$what, --format=$format: the headers");
		}
		($out) = client([ '--match', '(fnCall)', $path{accepted} ]);
		is($out, "$shown{accepted}:1:17: fnCall g(1)\n", "$what, --match: the line");
		($out) = client([ '--lint', $path{broken} ]);
		like($out, qr/\A\Q$shown{broken}\E:1:20: error: [^\n]*\n\z/, "$what, --lint: one line, the name quoted");
		($out) = client([ '--check-format', $path{spaced} ]);
		is($out, "$shown{spaced}\n", "$what, --check-format: the name");
		($out) = client([ '--similar', '--threshold=0.9', $path{accepted}, $other ]);
		like($out, qr/\A\S+ \Q$shown{accepted}\E \Q$other\E\n\z/, "$what, --similar: the pair");
		($out, $err) = client([ $path{broken} ]);
		like($err, qr/\Aquarvel-tree: \Q$shown{broken}\E: parse FAILED[^\n]*\n\z/, "$what, a rejection: one line on standard error");
		($out, $err) = client([ "$path{broken}.none" ]);
		my $none = defined $escaped ? qq{"$kind{broken}/$escaped.none"} : "$path{broken}.none";
		like($err, qr/\Aquarvel-tree: cannot open \Q$none\E: No such file[^\n]*\n\z/, "$what, a missing file: one line");

		for my $args ([ '--format=html', $path{accepted} ], [ '--format=html', '--match=(fnCall)', $path{accepted}, $other ],
			[ '--lint', '--format=html', $path{broken} ], [ '--similar', '--format=html', $path{accepted}, $other ])
		{
			($out) = client($args);
			ok(eval { Encode::decode('UTF-8', "$out", Encode::FB_CROAK); 1 }, "$what, @$args[0 .. $#$args - 1]: the page is UTF-8");
			like($out, qr/<title>[^<]*<\/title>/, "$what, @$args[0 .. $#$args - 1]: a title");
		}
	}
	my ($out) = client([ '--lint', "$kind{broken}/$names[0][0]" ]);
	unlike($out, qr/^forged/m, 'a name with a newline forges no line of --lint');
}

$admin->do("DROP DATABASE $_") for $db, $noext_db;
$admin->disconnect;

done_testing();
