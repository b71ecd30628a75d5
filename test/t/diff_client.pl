# quarvel-tree --diff OLD NEW against the server that scripts/with-cluster.sh
# started: its compiler-style lines, its JSON Lines and its page (the two
# versions side by side, in headless chromium), its exit status as diff(1)
# gives it, a rejected side, and the runs it refuses.
use strict;
use warnings;
use File::Temp qw(tempdir);
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use QuarvelBrowser;
use JSON::PP;
use Test::More;

require_env('PGHOST');

my $root = "$FindBin::Bin/../..";
my $client = "$root/quarvel-tree";
-x $client or BAIL_OUT("$client is not built (run make)");

my $db = 'quarvel_diff_client';
my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
fresh_database($admin, $db);
my $dbh = connect_db($db);
my $dir = tempdir(CLEANUP => 1);
chmod 0755, $dir;

sub write_file
{
	my ($name, $content) = @_;
	my $path = "$dir/$name";
	open my $fh, '>:raw', $path or die "$path: $!";
	print $fh $content;
	close $fh;
	return $path;
}

my $old = write_file('old.qv', "int f(int x;) {\n    g(1);\n    h(2);\n    return x;\n};\n");
my $new = write_file('new.qv', "int f(int y;) {\n    h(2);\n    g(1);\n    k(3);\n    return y;\n};\n");
my $relaid = write_file('relaid.qv', "int f(int x;) { g(1); h(2); return x; };");
my $broken = write_file('broken.qv', "int f(int x;) {\n    g(1)\n    h(2);\n    return x;\n};\n");
my $gone = write_file('gone.qv', "int f(int x;) {\n    g(1);\n    return x;\n};\n");

subtest 'lines: statements first, then the rest, each at its place' => sub {
	my ($out, $err, $status) = client_run($client, $db, [ '--diff', $old, $new ]);
	is($out, <<"LINES", 'the lines');
$new:2:5: move stmt "h(2)" from $old:3:5
$new:4:5: insert stmt "k(3)"
$new:1:11: update ID "x" -> "y"
$new:5:12: update ID "x" -> "y"
LINES
	is($err, '', 'nothing on standard error');
	is($status, 1, 'exit 1: something changed');
	($out, $err, $status) = client_run($client, $db, [ '--diff', $new, $gone ]);
	like($out, qr/^\Q$new\E:4:5: delete stmt "k\(3\)"$/m, 'a deletion at the old file\'s place');
};

subtest 'no change: no output, exit 0' => sub {
	for my $pair ([ $old, $old ], [ $old, $relaid ])
	{
		my ($out, $err, $status) = client_run($client, $db, [ '--diff', @$pair ]);
		is("$out$err", '', "$pair->[1]: no output");
		is($status, 0, "$pair->[1]: exit 0");
	}
	my ($out, $err, $status) = client_run($client, $db, [ '--diff', '-', $relaid ],
		stdin => "int f(int x;) {\ng(1); h(2); return x; };");
	is($status, 0, 'the old version from standard input');
};

subtest 'JSON Lines: one object an action, in the script\'s order, both files and places' => sub {
	my ($out, $err, $status) = client_run($client, $db, [ '--diff', '--format=jsonl', $old, $new ]);
	is($status, 1, 'exit 1');
	my @objects = map { decode_json($_) } split /\n/, $out;
	my ($count) = $dbh->selectrow_array(q{SELECT count(*) FROM parse_diff($1, $2)}, undef,
		map { local $/; open my $fh, '<', $_ or die; scalar <$fh> } $old, $new);
	is(scalar @objects, $count, 'as many objects as parse_diff rows');
	is_deeply([ map { $_->{n} } @objects ], [ 1 .. $count ], 'in order of n');
	my ($move) = grep { $_->{action} eq 'move' } @objects;
	is_deeply([ @$move{qw(old_file new_file nodename)} ], [ $old, $new, 'stmt' ], 'file names and node');
	is_deeply([ @{ $move->{old} }{qw(line col end_line end_col content)} ], [ 3, 5, 3, 8, 'h(2)' ], 'the old place');
	is_deeply([ @{ $move->{new} }{qw(line col end_line end_col content place)} ], [ 2, 5, 2, 8, 'h(2)', 0 ], 'the new place');
	my ($insert) = grep { $_->{action} eq 'insert' } @objects;
	is($insert->{old}, undef, 'an insert has no old side');
};

subtest 'a rejected side is diffed as its forest, and said so' => sub {
	my ($out, $err, $status) = client_run($client, $db, [ '--diff', $broken, $old ]);
	like($err, qr/\Aquarvel-tree: \Q$broken\E: parse FAILED: syntax error at line 3, column 5: unexpected "h"; diffed as its forest\n\z/,
		'one line on standard error');
	is($status, 1, 'exit 1');
	like($out, qr/^\Q$old\E:\d+:\d+: insert fndef /m, 'the rows build the function the parser had not reduced');
};

subtest 'refused runs: exit 2' => sub {
	for my $case ([ [ '--diff', $old ], qr/--diff compares two files/ ],
		[ [ '--diff', $old, $new, $gone ], qr/--diff compares two files/ ],
		[ [ '--diff', '--format=rows', $old, $new ], qr/--diff prints actions as lines/ ],
		[ [ '--diff', '--positions', $old, $new ], qr/--diff prints actions as lines/ ],
		[ [ '--diff', '--lint', $old, $new ], qr/do not go together/ ],
		[ [ '--diff', $old, "$dir/missing.qv" ], qr/missing\.qv/ ],
		[ [ '--diff', '--format=html', '-', $new ], qr/reads both files by name/ ])
	{
		my ($args, $why) = @$case;
		my ($out, $err, $status) = client_run($client, $db, $args);
		is($status, 2, "@$args: exit 2");
		like($err, $why, "@$args: says why");
	}
};

subtest 'the page: the two versions side by side, each action lit, moves linked to their origin' => sub {
	plan skip_all => 'chromium is not installed' unless chromium_path();
	my ($page, $err, $status) = client_run($client, $db, [ '--diff', '--format=html', $old, $new ]);
	is($status, 1, 'exit 1');
	my $path = write_file('diff.html', $page);
	my ($dom) = chromium('--window-size=1200,800', '--dump-dom', "file://$path");
	my ($view) = $dom =~ m{(<section id="diffview"[^>]*>.*?</section>\s*</div>\s*<section id="difflist".*?</section>\s*</section>)}s;
	ok(defined $view && $view !~ /id="diffview"[^>]*hidden/, 'the diff view is shown');
	my ($oldPane) = $dom =~ m{<div class="dpane" id="dpane-old">(.*?)</div></section>}s;
	my ($newPane) = $dom =~ m{<div class="dpane" id="dpane-new">(.*?)</div></section>}s;
	is_deeply([ $oldPane =~ m{class="d-(\w+)"}g ], [ qw(update move update) ], 'the old side: the renamed names and the moved statement');
	is_deeply([ $newPane =~ m{class="d-(\w+)"}g ], [ qw(update move insert update) ], 'the new side: names, the move, the insert');
	my ($href) = $newPane =~ m{<a class="d-move"[^>]*href="#(d0-\d+)"};
	is($href, 'd0-3', 'the move links to its origin\'s line');
	like($oldPane, qr/id="d0-3"/, 'which the old side has');
	my @items = $dom =~ m{<li><button class="d-(\w+)"}g;
	is(scalar @items, 4, 'the list holds every action');
	my ($trees) = chromium('--window-size=1200,800', '--dump-dom', "file://$path#view=trees");
	like($trees, qr/<section id="diffview"[^>]*hidden/, '#view=trees: the explorer of the two files instead');
	($page) = client_run($client, $db, [ '--diff', '--format=html', $old, $relaid ]);
	$path = write_file('same.html', $page);
	($dom) = chromium('--window-size=1200,800', '--dump-dom', "file://$path");
	like($dom, qr/no change: the two trees are the same/, 'no change: the page says so');
};

done_testing();
