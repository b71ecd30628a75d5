# quarvel-tree --match against the server that scripts/with-cluster.sh
# started: grep's lines and JSON lines for matches with captures, several
# files, a rejected program's forest, and the exit codes (0 matched, 1
# nothing matched, 2 an error: a bad pattern, version 1.1, bad usage).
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

# grep's lines: FILE:LINE:COL: NODENAME TEXT, then each capture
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
	[ 'a rejected program is matched on its forest',
	  [ "--match=$in_loop", $rejected ], 0,
	  "$rejected:2:3: loopStmt loop log(7); end \@call=log(7)\n" ],
	[ 'nothing matched: exit 1, no output',
	  [ "--match=$in_loop", $plain ], 1, '' ],
);
for my $case (@cases)
{
	my ($what, $args, $want_code, $want_out) = @$case;
	my ($out, $err, $code) = client($args);
	is($out, $want_out, "$what: output");
	is($code, $want_code, "$what: exit $want_code");
	is($err, '', "$what: nothing on standard error");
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

$admin->do("DROP DATABASE $_") for $db, $old_db;
$admin->disconnect;

done_testing();
