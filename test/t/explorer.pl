# The explorer page (quarvel-tree --format=html) in headless chromium,
# against the server that scripts/with-cluster.sh started.  The page runs
# its self-test (#selftest&...): it acts through its own event handlers
# (a pointer over and a click on outline rows, clicks at the pixel of a
# source byte, keys on the outline, clicks on matches) and reports what it
# then shows, read back from its DOM.  The expectations come from the
# server: the lit span must be exactly the node's positions in parse_tree,
# a click must select the deepest node covering that byte, the error mark
# must sit at parse_check's place.  Also takes the screenshot for the docs
# (written to $QUARVEL_SCREENSHOT when that is set).
use strict;
use warnings;
use File::Temp qw(tempdir);
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use QuarvelBrowser;
use IPC::Run qw(run);
use Test::More;

require_env('PGHOST');

my $root = "$FindBin::Bin/../..";
my $client = "$root/quarvel-tree";
-x $client or BAIL_OUT("$client is not built (run make)");
chromium_path() or BAIL_OUT('chromium is not installed (scripts/deps.sh installs it)');

my $db = 'quarvel_explorer';
my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
fresh_database($admin, $db);
my $dbh = connect_db($db);
my $has_fields = $dbh->selectrow_array(
	q{SELECT count(*) = 2 FROM pg_catalog.pg_proc p, unnest(p.proargnames) a
	  WHERE p.oid = 'parse_tree(text)'::regprocedure AND a IN ('field', 'operator')});
my $has_match = $dbh->selectrow_array(q{SELECT to_regprocedure('parse_match(text,text)') IS NOT NULL});

my $dir = tempdir(CLEANUP => 1);
chmod 0755, $dir;

sub write_file
{
	my ($name, $content) = @_;
	open my $fh, '>:raw', "$dir/$name" or die "$dir/$name: $!";
	print $fh $content;
	close $fh;
	return "$dir/$name";
}

sub slurp
{
	open my $fh, '<:raw', $_[0] or die "$_[0]: $!";
	local $/;
	return <$fh>;
}

# The page for files, with its self-test; returns its path, the client's
# standard error and exit code.
sub page
{
	my ($name, $files, @args) = @_;
	my ($out, $err) = ('', '');
	local $ENV{PGDATABASE} = $db;
	run [ $client, '--format=html', '--selftest', @args, @$files ], \undef, \$out, \$err;
	return (write_file($name, $out), $err, $? >> 8);
}

# A file's bytes as the characters DBD::Pg sends back as the same bytes.
sub text
{
	my ($bytes) = @_;
	utf8::decode(my $text = $bytes) or die 'not UTF-8';
	return $text;
}

# The server's view of source: its nodes by id, the verdict and its place.
sub server_tree
{
	my ($bytes) = @_;
	my $source = text($bytes);
	my $rows = $dbh->selectall_arrayref(
		q{SELECT id, parent, depth, start_line, start_col, end_line, end_col, nodename
		  FROM parse_tree(?)}, { Slice => {} }, $source);
	my %node = map { $_->{id} => $_ } @$rows;
	my $check = $dbh->selectrow_array('SELECT parse_check(?)', undef, $source);
	my ($line, $col) = defined $check ? $check =~ /at line (\d+), column (\d+)/ : ();
	return { nodes => \%node, check => $check, line => $line, col => $col };
}

sub span { my ($n) = @_; return [ @$n{qw(start_line start_col end_line end_col)} ] }

# The deepest node whose span covers byte col of line, or undef.
sub deepest
{
	my ($tree, $line, $col) = @_;
	my $best;
	for my $n (values %{ $tree->{nodes} })
	{
		my ($sl, $sc, $el, $ec) = @{ span($n) };
		next if $line < $sl || $line > $el || ($line == $sl && $col < $sc) || ($line == $el && $col > $ec);
		$best = $n if !$best || $n->{depth} > $best->{depth}
			|| ($n->{depth} == $best->{depth} && $n->{id} < $best->{id});
	}
	return $best ? $best->{id} : undef;
}

sub url
{
	my ($path, %param) = @_;
	return "file://$path#selftest" . join '', map { "&$_=$param{$_}" } sort keys %param;
}

# The first byte of every character of every line (a click falls on a
# character, not on the second byte of a two-byte one), and the newline
# after each line but the last.
sub every_place
{
	my ($source) = @_;
	my @lines = split /\n/, $source, -1;
	my @places;
	for my $l (0 .. $#lines)
	{
		my $bytes = length $lines[$l];
		push @places, map { ($l + 1) . ":$_" }
			grep { $_ > $bytes || (ord(substr($lines[$l], $_ - 1, 1)) & 0xc0) != 0x80 }
			1 .. $bytes + ($l < $#lines ? 1 : 0);
	}
	return @places;
}

# Checks one page's report against the server's tree.
sub check_report
{
	my ($what, $report, $tree, %opt) = @_;
	my $nodes = $tree->{nodes};

	is($report->{nodes}, scalar keys %$nodes, "$what: every node of parse_tree is on the page");
	my @roots = sort { $a <=> $b } grep {
		my $p = $nodes->{$_}{parent};
		$p == -1 || !exists $nodes->{$p} || $p == $_
	} keys %$nodes;
	is_deeply($report->{roots}, \@roots, "$what: the outline's top rows are the roots in ascending id order");

	my @bad;
	for my $s (@{ $report->{select} })
	{
		my $want = span($nodes->{ $s->{id} });
		push @bad, "select $s->{id}: " . explain_mismatch($s, $want)
			unless ($s->{selected} // -1) == $s->{id}
			&& $s->{lit} && $s->{lit}{whole} && "@{ $s->{lit}{span} }" eq "@$want"
			&& $s->{hovered} && $s->{hovered}{whole} && "@{ $s->{hovered}{span} }" eq "@$want"
			&& $s->{inView} && $s->{row} && $s->{row}{id} == $s->{id} && $s->{row}{inView};
	}
	is_deeply(\@bad, [], "$what: pointing at and selecting " . @{ $report->{select} }
		. " nodes lights exactly their positions, in view, the row selected");

	@bad = ();
	for my $c (@{ $report->{click} })
	{
		my $want = deepest($tree, $c->{line}, $c->{col});
		my $got = $c->{selected};
		my $ok = $c->{place} && "@{ $c->{place} }" eq "$c->{line} $c->{col}";
		if (defined $want)
		{
			$ok &&= defined $got && $got == $want && $c->{lit} && $c->{lit}{whole}
				&& "@{ $c->{lit}{span} }" eq "@{ span($nodes->{$want}) }"
				&& $c->{row} && $c->{row}{id} == $want && $c->{row}{inView};
		}
		else
		{
			$ok &&= !defined $got && !$c->{row};
		}
		push @bad, "click $c->{line}:$c->{col}: want " . ($want // 'none') . ', got '
			. ($got // 'none') . ' at ' . join(':', @{ $c->{place} // [] }) unless $ok;
	}
	is_deeply(\@bad, [], "$what: " . @{ $report->{click} }
		. ' clicks in the source select the deepest covering node, unfolded and in view');

	if (defined $tree->{check})
	{
		is_deeply($report->{error},
			{ line => $tree->{line}, col => $tree->{col}, message => $tree->{check}, marks => 1 },
			"$what: one error mark, at parse_check's place, with its message");
	}
	else
	{
		is($report->{error}, undef, "$what: no error mark");
	}
}

sub explain_mismatch
{
	my ($s, $want) = @_;
	return "want @$want, lit " . ($s->{lit} ? "@{ $s->{lit}{span} }" . ($s->{lit}{whole} ? '' : ' (broken)') : 'nothing')
		. ', hovered ' . ($s->{hovered} ? "@{ $s->{hovered}{span} }" . ($s->{hovered}{whole} ? '' : ' (broken)') : 'nothing')
		. ', selected ' . ($s->{selected} // 'none') . ($s->{inView} ? '' : ', out of view')
		. ', row ' . ($s->{row} ? $s->{row}{id} . ($s->{row}{inView} ? '' : ' out of view') : 'none');
}

# ----------------------------------------------------------------
# The programs: the worked example, a multi-line one with bytes the scanner
# skips (two-byte characters, so bytes and characters differ), a rejected
# one, and a 1 MB one.
# ----------------------------------------------------------------

my $worked = slurp("$root/examples/worked.qv");
my $multi = slurp("$root/examples/scale.qv") . "int \x{c3}\x{a9}t\x{c3}\x{a9}(int y;) {\n\t\x{c3}\x{a9} h(7);\n  return y / 2;\n};\n";
my $rejected = "int f(int x;) {\n  g('hi');\n  return x * ;\n};";
my $truncated = "int f(int x;) {";

my %case = (
	worked => $worked,
	multi => $multi,
	rejected => $rejected,
	truncated => $truncated,
	empty => '',
);

for my $name (sort keys %case)
{
	my $source = $case{$name};
	my ($path, $err, $code) = page("$name.html", [ write_file("$name.qv", $source) ]);
	my $tree = server_tree($source);
	is($code, defined $tree->{check} ? 1 : 0, "$name: the client's exit status");
	my @ids = sort { $a <=> $b } keys %{ $tree->{nodes} };
	my $report = selftest_report(url($path, select => join(',', @ids), click => join(',', every_place($source))));
	check_report($name, $report, $tree);
}

{
	my $html = slurp("$dir/worked.html");
	unlike($html, qr/\b(?:src|href)\s*=|url\(|\@import|https?:/i, 'the page refers to nothing outside itself');
	like($html, qr/prefers-color-scheme: dark/, 'the page has colours for a dark setting');
}

# What the client refuses or reports: the exit status and the one line on standard error.
{
	fresh_database($admin, "${db}_noext", without_extension => 1);
	my @cases = (
		# what, arguments, environment, exit status, standard error
		[ '--match with --format=rows', [ '--format=rows', '--match', '(ID)', "$dir/worked.qv" ], {}, 2,
			qr/--match prints matches as lines, as JSON \(--format=json\) or in the page/, 'raw' ],
		[ 'no extension in the database', [ "$dir/worked.qv" ], { PGDATABASE => "${db}_noext" }, 2,
			qr/the quarvel extension is not installed in database "${db}_noext"/ ],
		[ 'a file that cannot be read', [ "$dir/none.qv", "$dir/worked.qv" ], {}, 2,
			qr/cannot open \Q$dir\E\/none\.qv/ ],
		($has_match ? () : [ '--match on a server without parse_match', [ '--match', '(ID)', "$dir/worked.qv" ],
			{}, 2, qr/--match needs version 1\.2 of the extension \(.*parse_match/ ]),
	);
	for my $c (@cases)
	{
		my ($what, $args, $env, $status, $message, $raw) = @$c;
		my ($out, $err) = ('', '');
		local %ENV = (%ENV, PGDATABASE => $db, %$env);
		run [ $client, ($raw ? () : '--format=html'), @$args ], \undef, \$out, \$err;
		is($? >> 8, $status, "$what: exit $status");
		like($err, qr/\Aquarvel-tree: $message[^\n]*\n(?:Try[^\n]*\n)?\z/, "$what: one line on standard error");
	}
	my ($path) = page('partial.html', [ "$dir/none.qv", "$dir/worked.qv" ]);
	my $report = selftest_report(url($path));
	is($report->{nodes}, 22, 'a file that cannot be read: the page holds the files that could');
	$admin->do("DROP DATABASE ${db}_noext");
}

# The keyboard on the worked example's outline: the node selected after each key.
{
	my $path = "$dir/worked.html";
	my @cases = (
		# start, keys, the node selected after each
		[ 13, [qw(ArrowLeft ArrowLeft ArrowLeft ArrowDown ArrowDown)], [ 14, 14, 18, 14, 17 ] ],
		[ 17, [qw(ArrowRight ArrowRight ArrowRight ArrowUp)], [ 16, 15, 15, 16 ] ],
		[ 21, [qw(ArrowLeft ArrowDown ArrowRight ArrowRight End Home)], [ 21, 21, 21, 20, 15, 21 ] ],
		[ 1, [qw(Enter Enter ArrowRight ArrowDown)], [ 1, 1, 0, 2 ] ],
	);
	my $report = selftest_report(url($path, keys => join(',', map { join ':', $_->[0], @{ $_->[1] } } @cases)));
	is_deeply([ map { $_->{selected} } @{ $report->{keys} } ], [ map { $_->[2] } @cases ],
		'keys on the outline: up, down, unfold, fold, first child, parent, home, end');
	my $tree = server_tree($worked);
	is_deeply([ map { $_->{lit}{span} } @{ $report->{keys} } ],
		[ map { span($tree->{nodes}{ $_->[2][-1] }) } @cases ], 'the node reached by keys is lit');
}

# Several files on one page: each shown by its button, the rejected one marked.
{
	my ($path, $err, $code) = page('two.html', [ "$dir/worked.qv", "$dir/rejected.qv" ]);
	is($code, 1, 'two files, one rejected: exit 1');
	like($err, qr/rejected\.qv: parse FAILED: syntax error at line 3, column 14/, 'the rejection on standard error');
	my $tree = server_tree($rejected);
	my $report = selftest_report(url($path, file => 1, select => '7', click => '2:3'));
	check_report('the second of two files', $report, $tree);
}

# A 1 MB program: the page opens with the outline folded, and nodes deep in
# it and at its end are selected and lit like the others.
{
	my $big = '';
	run [ 'perl', "$root/bench/gen.pl", 'program', 1_000_000 ], \undef, \$big or die 'gen.pl failed';
	my ($path, $err, $code) = page('big.html', [ write_file('big.qv', $big) ]);
	is($code, 0, '1 MB program: accepted');
	my $tree = server_tree($big);
	my @byid = sort { $a <=> $b } keys %{ $tree->{nodes} };
	my ($deep) = sort { $tree->{nodes}{$b}{depth} <=> $tree->{nodes}{$a}{depth} || $a <=> $b } @byid;
	my @lines = split /\n/, $big;
	my $mid = int(@lines / 2);
	my @select = ($byid[-1], $deep, $byid[0], $byid[ int(@byid / 2) ], $tree->{nodes}{$byid[-1]}{parent} // ());
	@select = grep { $_ >= 0 } @select;
	my @click = ("1:1", "$mid:1", "$mid:" . (length($lines[$mid - 1]) - 1), scalar(@lines) . ':1');
	my $report = selftest_report(url($path, select => join(',', @select), click => join(',', @click)));
	check_report('1 MB program', $report, $tree);
	my $first = (split /\n/, $big)[0];
	is_deeply([ $report->{drawn}{firstLine}, $report->{drawn}{firstRow} ], [ [ 1, $first ], $byid[-1] ],
		'1 MB program: opened with its first line and its root drawn');
	ok($report->{drawn}{lines} > 10 && $report->{drawn}{lines} < 100 && $report->{drawn}{rows} > 10
		&& $report->{drawn}{rows} < 100, "1 MB program: only the rows in view drawn ($report->{drawn}{lines} lines, "
		. "$report->{drawn}{rows} outline rows, in $report->{ready} ms: a figure, not a goal, bench/explorer.sh)");
}

# Matches (version 1.2's parse_match): each listed, each lighting its node.
SKIP:
{
	skip 'the server has no parse_match (version 1.2): the page lists no matches', 4 unless $has_match;
	my $pattern = '(fnCall)';
	my ($path, $err, $code) = page('match.html', [ "$dir/multi.qv" ], '--match', $pattern);
	is($code, 0, "--match $pattern: exit 0") or diag $err;
	my $rows = $dbh->selectall_arrayref('SELECT id FROM parse_match(?, ?)', undef, text($multi), $pattern);
	my $tree = server_tree($multi);
	my $report = selftest_report(url($path, match => join(',', 0 .. $#$rows)));
	is($report->{matchEntries}, scalar @$rows, 'every match of parse_match is listed');
	is_deeply([ map { [ $_->{selected}, $_->{lit}{span} ] } @{ $report->{match} } ],
		[ map { [ $_->[0], span($tree->{nodes}{ $_->[0] }) ] } @$rows ],
		'a click on a match selects its node and lights its positions');
	my @lines = split /\n/, $multi;
	is_deeply($report->{matchTexts}, [ map {
			my ($sl, $sc, $el, $ec) = @{ span($tree->{nodes}{ $_->[0] }) };
			text(substr($lines[ $sl - 1 ], $sc - 1, $ec - $sc + 1)) . "  $sl:$sc"
		} @$rows ], 'each match listed by its text and place');
}

SKIP:
{
	skip 'parse_tree has no field and operator columns (version 1.2)', 1 unless $has_fields;
	my $html = slurp("$dir/worked.html");
	like($html, qr/"fields":true,"operators":true/, 'the page carries the fields and operators');
}

# A user's page carries no self-test, and opens whatever its fragment says:
# a bad escape, or a file or node that is no number or not on the page, is
# ignored.
{
	my ($out, $err) = ('', '');
	{
		local $ENV{PGDATABASE} = $db;
		run [ $client, '--format=html', "$dir/worked.qv", "$dir/rejected.qv" ], \undef, \$out, \$err;
	}
	my $user = write_file('user.html', $out);
	unlike($out, qr/selftest/i, "a user's page: no self-test in it");
	my ($path) = page('fragments.html', [ "$dir/worked.qv", "$dir/rejected.qv" ]);
	for my $case (
		# fragment, the file shown, the node selected, tried on a user's page too
		[ 'node=%', 0, undef, 1 ], [ 'file=x', 0, undef, 1 ], [ 'file=1&node=%E0%A4%A', 1, undef, 1 ],
		[ 'file=x&node=5', 0, 5 ], [ 'file=7&node=3', 0, 3 ], [ 'file=-1&node=-1', 0, undef ],
		[ 'file=1.5&node=1e1', 0, undef ], [ 'node=99999', 0, undef ], [ 'file=1&node=7', 1, 7 ])
	{
		my ($fragment, $file, $node, $user_too) = @$case;
		my $report = eval { selftest_report("file://$path#selftest&$fragment") };
		is_deeply($report && [ $report->{file}, $report->{selected}, $report->{drawn}{lines} > 0 ? 1 : 0 ],
			[ $file, $node, 1 ], "#$fragment: file $file drawn, " . ($node // 'no node') . ' selected');
		next unless $user_too;
		my ($dom) = chromium('--window-size=1200,800', '--dump-dom', "file://$user#$fragment");
		like($dom, qr/<div class="line"/, "#$fragment, a user's page: drawn");
	}
}

# Hostile text: a program whose stray bytes spell markup, with U+2028 and
# bytes that are not UTF-8 (a SQL_ASCII database takes them), in a file
# whose name has quotes, "<" and "&".  The page shows every text as written
# (such a byte as U+FFFD), and nothing in them runs.
{
	my $ascii_db = "${db}_ascii";
	fresh_database($admin, $ascii_db, options => q{ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'});
	my $payload = q{document.documentElement.setAttribute('data-ran', 'yes')};
	my $source = "int f(int x;) { </script><script>$payload</script>\n  g(1); <!-- <img src=x onerror=\"$payload\"> -->\n"
		. "  h(2); \xe2\x80\xa8 here \xff\xfe there;\n  return x; };\n";
	my $name = qq{q"uo'te <b>&amp; \xff <img src=x onerror="$payload">.qv};
	my $file = write_file($name, $source);
	# as the page must show them
	my $as_shown = sub { my ($bytes) = @_; $bytes =~ s/[\xfe\xff]/\xef\xbf\xbd/g; utf8::decode($bytes) or die; $bytes };
	my $shown_name = $as_shown->($file);
	my $ascii = connect_db($ascii_db);
	my $check = $ascii->selectrow_array('SELECT parse_check(?)', undef, $source);
	$ascii->disconnect;
	ok(defined $check, 'hostile text: the program is rejected, so its message shows too');

	my @pages;
	for my $files ([$file], [ $file, "$dir/worked.qv" ])
	{
		my ($out, $err) = ('', '');
		local $ENV{PGDATABASE} = $ascii_db;
		run [ $client, '--format=html', '--selftest', @$files ], \undef, \$out, \$err;
		push @pages, write_file('hostile' . @pages . '.html', $out);
	}
	my ($one, $one_dom) = selftest_report(url($pages[0], texts => 1));
	my ($two, $two_dom) = selftest_report(url($pages[1], texts => 1));
	unlike($one_dom . $two_dom, qr/<html[^>]*\bdata-ran=|<(?:img|b)\b/,
		'hostile text: nothing in it ran, and no markup of it is in the page');
	is($one->{texts}{title}, "$shown_name - quarvel explorer", 'hostile text: the title');
	is_deeply($two->{texts}{files}, [ "$shown_name \x{2717}", "$dir/worked.qv" ], 'hostile text: the file buttons');
	my @lines = split /\n/, $as_shown->($source), -1;
	is_deeply($one->{texts}{lines}, \@lines, 'hostile text: the source lines as written');
	is($one->{texts}{head}, "$shown_name \x{b7} " . @lines . ' lines', 'hostile text: the file name over the source');
	is_deeply($one->{texts}{errmsg}, [ "\x{2190} $check" ], 'hostile text: the message beside the error place');
	like($one->{texts}{status}, qr/^rejected: \Q$check\E /, 'hostile text: the message in the status line');
	is_deeply($one->{texts}{rows}, [qw(int f int x)], 'hostile text: the leaves of the partial forest');
	$admin->do("DROP DATABASE $ascii_db");
}

# The function list, the search box and the match entries' texts.
{
	my $tree = server_tree($multi);
	my $functions = $dbh->selectall_arrayref(
		q{SELECT f.id, n.content, f.start_line, f.start_col FROM parse_tree(?) f JOIN parse_tree(?) n
		  ON n.parent = f.id AND n.nodename = 'ID' WHERE f.nodename = 'fndef' ORDER BY f.start_line, f.start_col},
		undef, text($multi), text($multi));
	my $report = selftest_report(url("$dir/multi.html", texts => 1, fn => join(',', 0 .. $#$functions)));
	is_deeply($report->{texts}{functions}, [ map { "$_->[1]  $_->[2]:$_->[3]" } @$functions ],
		'the function list: each function by name and place, in source order');
	is_deeply([ map { [ $_->{selected}, $_->{lit}{span} ] } @{ $report->{fn} } ],
		[ map { [ $_->[0], span($tree->{nodes}{ $_->[0] }) ] } @$functions ],
		'choosing a function selects it and lights its positions');

	# every place of the text, Enter after Enter, then round to the first
	my @lines = split /\n/, $multi;
	for my $word ('return', 'h(', "\x{c3}\x{a9}")
	{
		my @places;
		for my $l (0 .. $#lines)
		{
			for (my $k = index($lines[$l], $word); $k >= 0; $k = index($lines[$l], $word, $k + length $word))
			{
				push @places, [ $l + 1, $k + 1 ];
			}
		}
		utf8::encode(my $q = text($word));
		$q =~ s/([^A-Za-z0-9])/sprintf('%%%02X', ord $1)/ge;
		$report = selftest_report(url("$dir/multi.html", find => $q, steps => @places + 1));
		is($report->{findCount}, @places . (@places == 1 ? ' place' : ' places'), "find $word: the count");
		is_deeply([ map { [ $_->{found}, $_->{count}, $_->{selected} ] } @{ $report->{find} } ],
			[ map { my $p = $places[ $_ % @places ];
					[ [ @$p, text($word) ], ($_ % @places + 1) . ' of ' . @places, deepest($tree, @$p) ] } 0 .. @places ],
			"find $word: each place in turn lit, the innermost node there selected, then the first again");
	}
}

# The light and the dark setting, and the screenshot for the docs.
{
	my $path = "$dir/multi.html";
	my $light = selftest_report(url($path));
	my $dark = selftest_report(url($path), '--force-dark-mode');
	ok(!$light->{dark} && $dark->{dark}, 'the page sees the light and the dark setting');
	isnt($light->{background}, $dark->{background}, 'and follows it');

	# the docs' picture: the scale example, its loop selected
	my ($out, $err) = ('', '');
	{
		local $ENV{PGDATABASE} = $db;
		run [ $client, '--format=html', 'examples/scale.qv' ], \undef, \$out, \$err,
			init => sub { chdir $root or die "$root: $!" };
	}
	my $scale = write_file('scale.html', $out);
	my $tree = server_tree(slurp("$root/examples/scale.qv"));
	my ($node) = grep { $tree->{nodes}{$_}{nodename} eq 'loopStmt' } keys %{ $tree->{nodes} };
	my $shot = $ENV{QUARVEL_SCREENSHOT} || "$dir/explorer.png";
	my $status;
	($out, $err, $status) = chromium('--window-size=1100,560', '--hide-scrollbars',
		"--screenshot=$shot", "file://$scale#node=$node");
	my $png = -f $shot ? slurp($shot) : '';
	ok(substr($png, 0, 8) eq "\x89PNG\r\n\x1a\n", "screenshot written to $shot") or diag $err;
	my ($w, $h) = length $png >= 24 ? unpack('NN', substr($png, 16, 8)) : (0, 0);
	is("${w}x$h", '1100x560', 'the screenshot has the window size');
	cmp_ok(length $png, '<', 100_000, 'the screenshot is under 100 KB');
}

# The problem list: errors first, numbered as parse_diagnostics numbers
# them, what was expected in a syntax error's text, filtered by severity and
# by rule.
{
	my $file = write_file('problems.qv',
		"int f(int x;) {\n    int k;;\n    g(1;\n    return y;\n};\nint f(int z;) { g(1); return z; };\n");
	my ($path) = page('problems.html', [$file]);
	my $report = selftest_report(url($path, problems => join(',', ':', 'warning:', ':unused-variable',
		'error:undefined-name')));
	my @got = map { $_ ? [ map { (split / /)[0] } @{ $_->{shown} } ] : undef } @{ $report->{problems} };
	is_deeply(\@got, [ [ 1, 5, 2, 3, 4 ], [ 2, 3, 4 ], [3], [] ],
		'every problem, errors first; warnings alone; one rule; a rule of no error');
	is($report->{problems}[0]{heading}, '5 problems (2 errors)', 'the heading counts them');
	is_deeply($report->{problems}[0]{rules}, [qw(duplicate-function syntax undefined-name unused-parameter unused-variable)],
		'the rule filter offers the rules of the file');
	like($report->{problems}[0]{shown}[0], qr/unexpected ";"; expected "\)" \[syntax\]$/,
		'a syntax error with what was expected');
}

$dbh->disconnect;
$admin->do("DROP DATABASE $db");
$admin->disconnect;
done_testing();
