# What a parse run writes to the server process's standard output and
# standard error, and sessions that collect text at the same time.
#
# Runs against the cluster of scripts/with-cluster.sh, which captures the
# server's two streams in QUARVEL_SERVER_OUT and QUARVEL_SERVER_ERR.  Each
# check reads what those files gained during one call.
use strict;
use warnings;
use DBI;
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use Test::More;

require_env(qw(PGHOST QUARVEL_SERVER_OUT QUARVEL_SERVER_ERR));
my ($out_file, $err_file) = @ENV{qw(QUARVEL_SERVER_OUT QUARVEL_SERVER_ERR)};

my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
fresh_database($admin, 'quarvel_streams');
fresh_database($admin, 'quarvel_bytes', options => q{ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'});

sub append { $_[0]->selectrow_array(q{SELECT genLexerStream(?::text, ''::text)}, undef, $_[1]) }
sub parse_text { scalar $_[0]->selectrow_array('SELECT parse()') }

sub rows
{
	my ($dbh) = @_;
	return $dbh->selectall_arrayref('SELECT * FROM "extract"()');
}

my $dbh = connect_db('quarvel_streams');

subtest 'idle parse writes nothing' => sub {
	my ($out, $err, $answer) = streams_of(sub { parse_text($dbh) });
	is($answer, 'FAILED', 'answer');
	is($out, '', 'standard output');
	is($err, '', 'standard error');
};

subtest 'echo of the pieces, then the diagnostic' => sub {
	append($dbh, 'int');
	append($dbh, 'main');
	my ($out, $err, $answer) = streams_of(sub { parse_text($dbh) });
	is($answer, 'FAILED', 'answer');
	is($out, 'int main .', 'the text with the closing "." and no line end');
	is($err, "bla bla syntax error\n", 'one diagnostic line');
	is(scalar @{ rows($dbh) }, 3, 'the nodes made before the error');
};

my $worked = q{int f(int x;) { g('hi'); return x * 2; };};
my @progress_cases = (
	[ 'one function', $worked, "new fndef\nnew fndeflst\nnew tu\n" ],
	[
		'three functions',
		'int a(int x;) { g(1); return 1; }; void b(int x;) { g(1); return 2; }; float c(int x;) { g(1); return 3; };',
		"new fndef\nnew fndef\nnew fndef\nnew fndeflst\nnew fndeflst\nnew fndeflst\nnew tu\n"
	],
	# stray bytes come out where the scanner meets them, between the
	# progress lines; the echo has them too
	[ 'stray bytes', "int f(int x;) { g(1); return x; }; #\r", "new fndef\n#\rnew fndeflst\nnew tu\n" ],
	[ 'stray bytes inside a token sequence', q{int f(int x;) { g('1a'); return x; };}, q{'} ],
	# a "." in the text: the program is complete at the first one
	[ 'two end marks', q{int f(int x;) { g(1); return x; }; .}, "new fndef\nnew fndeflst\nnew tu\n" ],
);
for my $case (@progress_cases)
{
	my ($name, $text, $written) = @$case;
	subtest $name => sub {
		append($dbh, $text);
		my ($out, $err, $answer) = streams_of(sub { parse_text($dbh) });
		is($out, "$text ." . $written, 'standard output: echo, then what the run wrote');
		my $rejected = $text =~ /'1a'|\. *$/;
		is($answer, $rejected ? 'FAILED' : 'OK', 'answer');
		is($err, $rejected ? "bla bla syntax error\n" : '', 'standard error');
		rows($dbh);
	};
}

subtest 'a run after a rejected one sees only its own text' => sub {
	# the first run stops early, leaving unread text behind in the scanner
	append($dbh, 'int f(int x;) { g(x); return x; }; ' . ('void h(int y;) { k(1); return y; }; ' x 2000));
	my (undef, $err1, $first) = streams_of(sub { parse_text($dbh) });
	is($first, 'FAILED', 'first run rejected');
	is($err1, "bla bla syntax error\n", 'first diagnostic');
	rows($dbh);
	append($dbh, $worked);
	my ($out, $err, $answer) = streams_of(sub { parse_text($dbh) });
	is($answer, 'OK', 'second run accepted');
	is($out, "$worked .new fndef\nnew fndeflst\nnew tu\n", 'second run output');
	is($err, '', 'no diagnostic');
	my $r = rows($dbh);
	is(scalar @$r, 22, 'the worked example has 22 nodes');
	is_deeply([ map { $_->[5] } @$r[ 0, 21 ] ], [ 'START', 'INT' ], 'from the root down to node 0');
};

subtest 'stack exhausted' => sub {
	append($dbh, deep_program('statements', 4996));
	my (undef, $err, $answer) = streams_of(sub { parse_text($dbh) });
	is($answer, 'FAILED', 'answer');
	is($err, "bla bla memory exhausted\n", 'diagnostic');
	my $r = rows($dbh);
	ok(@$r > 0 && $r->[-1][0] == 0, 'the nodes made so far are delivered');
};

subtest 'every byte is echoed, 0xFF and bytes above 127 included' => sub {
	my $bytes = connect_db('quarvel_bytes');
	my $text = "int f(int x;) { g(1); return x\xff\x80; }; \x01\x7f";
	my $sth = $bytes->prepare(q{SELECT genLexerStream(?::text, ''::text)});
	$sth->bind_param(1, $text);
	$sth->execute;
	$sth->finish;
	my ($out, $err, $answer) = streams_of(sub { parse_text($bytes) });
	is($answer, 'OK', 'accepted: the high bytes start no token');
	is($out, "$text .\xff\x80new fndef\n\x01\x7fnew fndeflst\nnew tu\n",
		'echo in full, then the stray bytes as the scanner meets them');
	is($err, '', 'standard error');
	$bytes->disconnect;
};

subtest 'two sessions collect their own texts at the same time' => sub {
	my $a = connect_db('quarvel_streams');
	my $b = connect_db('quarvel_streams');
	append($a, 'int alpha(int a;) {');
	append($b, 'void beta(float b;) {');
	append($a, 'ga(1); return a; };');
	append($b, 'gb(2); return b; };');
	my ($out_a, undef, $answer_a) = streams_of(sub { parse_text($a) });
	my ($out_b, undef, $answer_b) = streams_of(sub { parse_text($b) });
	is($answer_a, 'OK', 'first session accepted');
	is($answer_b, 'OK', 'second session accepted');
	like($out_a, qr/^int alpha\(int a;\) \{ ga\(1\); return a; \}; \.new fndef\n/, 'first echo');
	like($out_b, qr/^void beta\(float b;\) \{ gb\(2\); return b; \}; \.new fndef\n/, 'second echo');
	my %leaves;
	for my $s ([ a => $a ], [ b => $b ])
	{
		$leaves{ $s->[0] } = join ' ', map { $_->[4] } grep { $_->[3] eq 'a' } reverse @{ rows($s->[1]) };
	}
	is($leaves{a}, 'int alpha int a ga 1 a', 'first tree');
	is($leaves{b}, 'void beta float b gb 2 b', 'second tree');
	$a->disconnect;
	$b->disconnect;
};

$dbh->disconnect;
$admin->do('DROP DATABASE quarvel_streams');
$admin->do('DROP DATABASE quarvel_bytes');
$admin->disconnect;
done_testing();
