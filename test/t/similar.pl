# quarvel-tree --similar against the server that scripts/with-cluster.sh
# started: the pairs of files at or above the threshold, most similar first,
# with the server's own similarities; a rejected file left out; the page of
# --format=html with each pair's shared fragments; the options it refuses;
# and the SQL functions under it: quiet, cancellable, no memory left behind.
#
# Works in a database of its own, dropped at the end.
use strict;
use warnings;
use File::Temp qw(tempdir);
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use IPC::Run qw(run);
use Test::More;

require_env(qw(PGHOST QUARVEL_SERVER_OUT QUARVEL_SERVER_ERR));

my $client = "$FindBin::Bin/../../quarvel-tree";
-x $client or BAIL_OUT("$client is not built (run make)");

my $db = 'quarvel_similar';
my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
fresh_database($admin, $db);
my $dbh = connect_db($db);
my $dir = tempdir(CLEANUP => 1);

sub write_file
{
	my ($name, $content) = @_;
	open my $fh, '>:raw', "$dir/$name" or die "$dir/$name: $!";
	print $fh $content;
	close $fh;
	return $name;
}

sub client
{
	my (@args) = @_;
	local %ENV = (%ENV, PGDATABASE => $db);
	my ($out, $err) = ('', '');
	run [ $client, @args ], \'', \$out, \$err, init => sub { chdir $dir or die };
	return ($out, $err, $? >> 8);
}

my $original = <<'QV';
int mean(int n;) {
    readLine(1);
    int total = 0;;
    loop
        readValue('x');
        pushNode(2);
    end;
    printLine('mean');
    return total / n;
};
void main(int argc;) {
    openBlock(1);
    mean(10);
    closeBlock(2);
    printValue(3);
    return argc;
};
QV
# every name and constant changed, the functions swapped, another layout
(my $renamed = $original) =~ s/mean/avg/g;
$renamed =~ s/total/sum/g;
$renamed =~ s/argc/k/g;
$renamed =~ s/\((\d+)\)/'(' . ($1 + 5) . ')'/ge;
$renamed = join("\n", reverse split /(?<=\};)\n/, $renamed) . "\n";
$renamed =~ s/    / /g;
# a statement added in the loop
(my $edited = $original) =~ s/pushNode\(2\);/pushNode(2);\n        sortTable(4);/;
write_file('a.qv', $original);
write_file('b.qv', $renamed);
write_file('e.qv', $edited);
write_file('c.qv', "float other(int q;) { scanLine(1); loop popNode(2); end; emitToken(3); return q * q; };\n");
write_file('d.qv', "int f(\n");

sub read_file { local $/; open my $fh, '<:raw', "$dir/$_[0]" or die "$_[0]: $!"; return <$fh> }

sub server_similarity
{
	my ($a, $b) = @_;
	return sprintf('%.3f', $dbh->selectrow_array('SELECT parse_similarity($1, $2)', undef,
		read_file($a), read_file($b)));
}

# the pairs at the default threshold: the renamed copy is the same program,
# the edited one less alike, the unrelated one in no pair; the rejected one
# said so and left out
my ($out, $err, $rc) = client('--similar', 'a.qv', 'b.qv', 'c.qv', 'd.qv', 'e.qv');
my $ae = server_similarity('a.qv', 'e.qv');
my $be = server_similarity('b.qv', 'e.qv');
ok($ae > 0.1 && $ae < 1, "the edited copy is alike but not the same ($ae)");
is($out, "1.000 a.qv b.qv\n$ae a.qv e.qv\n$be b.qv e.qv\n",
	'pairs at the threshold, most similar first, with the server\'s similarities');
like($err, qr/^quarvel-tree: d\.qv: parse FAILED: syntax error at line 2, column 1: unexpected end of text \(left out\)\n\z/,
	'a rejected file: one line on standard error');
is($rc, 0, 'some pair: exit 0');

# the threshold: every pair at 0, none above the copies' similarity
($out, $err, $rc) = client('--similar', '--threshold=0', 'a.qv', 'b.qv', 'c.qv', 'e.qv');
my @lines = split /\n/, $out;
is(scalar @lines, 6, '--threshold=0: all six pairs');
is_deeply([ map { (split ' ')[0] } @lines ], [ sort { $b <=> $a } map { (split ' ')[0] } @lines ],
	'most similar first');
like($lines[-1], qr/^0\.000 /, 'an unrelated pair shares nothing');
($out, $err, $rc) = client('--similar', '--threshold', '0.99', 'c.qv', 'e.qv');
is_deeply([ $out, $err, $rc ], [ '', '', 1 ], 'no pair reaches the threshold: nothing printed, exit 1');
{
	local $ENV{PGOPTIONS} = '-c quarvel.similarity_threshold=0.99';
	($out, $err, $rc) = client('--similar', 'a.qv', 'b.qv', 'e.qv');
	is($out, "1.000 a.qv b.qv\n", 'the default threshold is the server\'s setting');
}

# the page: the pair side by side, each program's lines of each shared
# fragment lit, the fragments as similar_fragments gives them
($out, $err, $rc) = client('--similar', '--format=html', 'a.qv', 'e.qv', 'c.qv');
is($rc, 0, 'the page: exit 0');
like($out, qr/^<!DOCTYPE html>/, 'a page');
like($out, qr/<section id="pair1">\n<h2>\Q$ae\E a\.qv · e\.qv<\/h2>/, 'the pair, with its similarity');
unlike($out, qr/pair2/, 'only the pair at the threshold');
my $fragments = $dbh->selectall_arrayref(
	'SELECT * FROM similar_fragments($1, $2)', undef, read_file('a.qv'), read_file('e.qv'));
my @rows = $out =~ m{<tr class="f\d"><td>\d+</td><td>lines (\d+)–(\d+)</td><td>lines (\d+)–(\d+)</td><td>(\d+)</td></tr>}g;
is_deeply(\@rows, [ map { @$_ } @$fragments ], 'the fragments of similar_fragments');
ok(@$fragments >= 2, 'the edit splits the shared run in two');
my ($left, $right) = $out =~ m{<pre class="file">(.*?)</pre>}gs;
my $lit = () = $left =~ /<span class="f\d"/g;
my %line;
for my $f (@$fragments) { $line{$_} = 1 for $f->[0] .. $f->[1] }
is($lit, scalar keys %line, "the shared lines of a.qv lit ($lit)");
like($right, qr/sortTable\(4\);/, 'the other program beside it');

# a file name and a text are escaped in the page
write_file('<x>.qv', $original =~ s/readLine\(1\)/readLine('a')/r);
($out) = client('--similar', '--format=html', 'a.qv', '<x>.qv');
like($out, qr/&lt;x&gt;\.qv/, 'a file name is escaped');
unlike($out, qr/<x>/, 'no raw markup from a file name');

# options that do not go together
for my $case (
	[ [ '--threshold=0.5', 'a.qv' ], qr/--threshold is the least similarity of --similar's pairs: it needs --similar/ ],
	[ [ '--similar', '--threshold=2', 'a.qv' ], qr/--threshold takes a number from 0 to 1, not "2"/ ],
	[ [ '--similar', '--threshold=x', 'a.qv' ], qr/--threshold takes a number from 0 to 1, not "x"/ ],
	[ [ '--similar', '--format=json', 'a.qv' ], qr/--similar prints pairs of files as lines or in the page/ ],
	[ [ '--similar', '--positions', 'a.qv' ], qr/--similar prints pairs of files as lines or in the page/ ],
	[ [ '--similar', '--match=(fnCall)', 'a.qv' ], qr/--similar and --match do not go together/ ])
{
	my ($args, $message) = @$case;
	($out, $err, $rc) = client(@$args);
	is($rc, 2, "@$args: exit 2");
	like($err, $message, "@$args: the message");
}

# ---- the functions themselves: quiet, cancellable, memory flat
{
	my $all = q{SELECT parse_shingles(s), parse_shingles(s, t), parse_similarity(s, t),
		(SELECT count(*) FROM similar_fragments(s, t)) FROM (VALUES (?::text, ?::text)) AS v(s, t)};

	subtest 'nothing written, for accepted, rejected and stray-byte programs' => sub {
		for my $src (read_file('a.qv'), 'int f', '', "int f(int x;) { g(1); return x; }; #\@\r\$!~",
			deep_program('statements', 4996))
		{
			my ($out, $err) = streams_of(sub { $dbh->selectrow_array($all, undef, $src, read_file('e.qv')) });
			is($out . $err, '', 'nothing written for ' . substr($src, 0, 40));
		}
	};

	subtest 'a cancel stops a long call, and the backend goes on' => sub {
		# (random() keeps the planner from computing the program in advance)
		my $long = sub { "repeat('int f(int n;) {' || repeat('g(1); h(2); ', 300) || 'return n;};', $_[0] + (random() * 0)::int)" };
		for my $case ([ 'parse_shingles', 'SELECT cardinality(parse_shingles(' . $long->(4000) . '))' ],
			# (the search is near-linear: enough alike functions to run for a second)
			[ 'similar_fragments', 'SELECT count(*) FROM similar_fragments(' . $long->(1500) . ', ' . $long->(1500) . ')' ])
		{
			cancel_stops($dbh, @$case, q{SELECT parse_similarity('int f(int x;) {g(1);return x;};',
				'int k(int y;) {g(2);return y;};')}, 1);
		}
	};

	subtest 'memory: 100,000 calls in one backend' => sub {
		my $mem = connect_db($db);
		my $pid = $mem->{pg_pid};
		plan skip_all => "cannot read /proc/$pid/status" unless -r "/proc/$pid/status";
		my $batch = q{SELECT sum(coalesce(cardinality(parse_shingles(s, t)), 0)
			+ coalesce(parse_similarity(s, t), 0) + (SELECT count(*) FROM similar_fragments(s, t)))
			FROM (SELECT CASE g % 4
			          WHEN 0 THEN 'int f' || g || '(int x;) { g(' || g || '); h(1); k(2); return x * 2; };'
			          WHEN 1 THEN 'int f' || g
			          ELSE 'int f(int x;) { g(1); loop h(2); end; k(3); return x; }; #@' || g END AS s,
			          'int m(int y;) { g(1); h(1); k(2); return y * 2; };' AS t
			      FROM generate_series($1::int, $1::int + 249) g) p};
		batch_memory_holds($mem, $pid, $batch, calls => 250, contexts => 'quarvel%');
	};
}

$dbh->disconnect;
$admin->do("DROP DATABASE $db");
done_testing();
