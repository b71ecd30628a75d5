# A corpus sharded over a coordinator and two shards with postgres_fdw, laid
# out by scripts/shards.sh as doc/scaling.md describes: programs land on
# their shard, the documented queries give on the coordinator what they give
# on one server holding every program, the aggregates grouped by program run
# on the shards at the same time, the ten nearest programs and those above
# the coordinator's threshold are each shard's candidates merged in order
# (the same rows as one server's, ties broken by program), and a stopped
# shard makes the query fail naming its server instead of answering with
# part of the corpus.
#
# The file runs itself again under scripts/shards.sh (three more clusters);
# the cluster of scripts/with-cluster.sh it was started in is the single
# server.
use strict;
use warnings;
use Cwd qw(abs_path);
use DBI;
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelShards;
use QuarvelTest;
use Test::More;

my $root = abs_path("$FindBin::Bin/../..");
my $lib = "$root/scripts/lib/shards";
my $programs = 340;    # 20 of them rejected

if (!$ENV{QUARVEL_COORD_HOST})
{
	require_env('PGHOST');
	$ENV{QUARVEL_SINGLE_HOST} = $ENV{PGHOST};
	$ENV{QUARVEL_SINGLE_PORT} = $ENV{PGPORT};
	# the shards' set-up messages go to standard error, away from the TAP stream
	exec "$root/scripts/shards.sh", '--shards', 2, '--programs', $programs,
		$^X, abs_path($0)
		or die "scripts/shards.sh: $!";
}

sub run_psql
{
	my ($name, $db, @args) = @_;
	my ($host, $port) = @ENV{"QUARVEL_${name}_HOST", "QUARVEL_${name}_PORT"};
	system('psql', '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', $host, '-p', $port,
		'-U', 'postgres', '-d', $db, @args) == 0
		or BAIL_OUT("psql @args on $name failed");
}

# the named queries of queries.sql, in their order
my @queries = shard_queries("$lib/queries.sql");
my %query = map { @$_ } @queries;
ok(@queries >= 5, 'queries.sql names the documented queries');

my $coord = connect_to('COORD', 'postgres');
my @shard = map { connect_to("SHARD$_", 'postgres') } 1, 2;

# programs added through the coordinator after the generated corpus
my @added = map { [ 100000 + $_, "added$_", "int g$_(int n;) { c7($_); return n; };" ] } 1 .. 6;
my $insert = $coord->prepare('INSERT INTO programs (program, name, source) VALUES (?, ?, ?)');
$insert->execute(@$_) for @added;

# the single server: shard.sql with one shard holds every program
my $single_db = 'quarvel_shards_single';
{
	my $admin = connect_to('SINGLE', 'postgres');
	$admin->do("DROP DATABASE IF EXISTS $single_db");
	$admin->do("CREATE DATABASE $single_db TEMPLATE template0 ENCODING 'UTF8'");
	$admin->disconnect;
}
run_psql('SINGLE', $single_db, '-v', 'shards=1', '-v', 'shard=1', '-f', "$lib/shard.sql");
run_psql('SINGLE', $single_db, '-v', "programs=$programs", '-v', 'functions=5', '-v', 'filter=true',
	'-f', "$lib/corpus.sql");
my $single = connect_to('SINGLE', $single_db);
$single->prepare('INSERT INTO programs (program, name, source) VALUES (?, ?, ?)')->execute(@$_) for @added;

subtest 'each shard holds only its programs' => sub {
	my @all = (1 .. $programs, map { $_->[0] } @added);
	my %where;
	for my $k (0, 1)
	{
		my $ids = $shard[$k]->selectcol_arrayref('SELECT program FROM programs ORDER BY program');
		ok(@$ids > @all / 4, "shard @{[$k + 1]} holds a fair part (@{[scalar @$ids]} programs)");
		my $wrong = $coord->selectcol_arrayref(q{
			SELECT id FROM unnest(?::bigint[]) id
			WHERE NOT satisfies_hash_partition('programs'::regclass, 2, ?, id)}, undef, $ids, $k);
		is_deeply($wrong, [], "every program on shard @{[$k + 1]} hashes to it");
		push @{ $where{$_} }, $k + 1 for @$ids;
	}
	is_deeply([ sort { $a <=> $b } keys %where ], [ sort { $a <=> $b } @all ], 'every program is on a shard');
	is_deeply([ grep { @{ $where{$_} } > 1 } keys %where ], [], 'no program is on both');
	is_deeply($coord->selectcol_arrayref('SELECT program FROM programs ORDER BY program'),
		[ sort { $a <=> $b } @all ], 'the coordinator sees them all');

	# a shard refuses a program of the other shard
	my $other = (grep { $where{$_}[0] == 2 } @all)[0];
	eval { $shard[0]->do(q{INSERT INTO programs VALUES (?, 'x', 'int f(int n;) { return n; };')}, undef, $other) };
	like($@, qr/no partition of relation "programs" found for row/, "shard 1 refuses program $other of shard 2");
};

subtest 'the documented queries give the single server\'s results' => sub {
	my %expect = (rejected => 20 + 0, rejected_from_sources => 20);
	for my $q (@queries)
	{
		my ($name, $sql) = @$q;
		my $got = $coord->selectall_arrayref($sql);
		my $want = $single->selectall_arrayref($sql);
		ok(@$want > 0, "$name: the single server gives rows (@{[scalar @$want]})");
		is(scalar @$want, $expect{$name}, "$name: $expect{$name} rows") if exists $expect{$name};
		is_deeply($got, $want, "$name: the coordinator gives the same rows");
	}
	my %by_name = map { $_->[0] => $_->[1] } @{ $coord->selectall_arrayref($query{per_nodename}) };
	my $total = $single->selectrow_array('SELECT count(*) FROM nodes');
	my $sum = 0;
	$sum += $_ for values %by_name;
	is($sum, $total, "per_nodename counts every node ($total)");
	my $callers = $coord->selectall_arrayref($query{callers});
	ok((grep { $_->[0] > 100000 } @$callers) == 6, 'callers finds the programs added through the coordinator');
};

sub plan_of
{
	my ($dbh, $sql) = @_;
	return join "\n", map { $_->[0] } @{ $dbh->selectall_arrayref("EXPLAIN (VERBOSE, COSTS OFF) $sql") };
}

subtest 'what the shards compute' => sub {
	for my $name (qw(per_nodename per_program))
	{
		my $plan = plan_of($coord, $query{$name});
		my @async = $plan =~ /Async Foreign Scan/g;
		is(scalar @async, 2, "$name: two asynchronous foreign scans") or diag $plan;
		my @pushed = $plan =~ /Remote SQL: SELECT program, nodename, count\(\*\) FROM public\.nodes GROUP BY 1, 2$/mg;
		is(scalar @pushed, 2, "$name: the grouped count runs on both shards") or diag $plan;
		like($plan, qr/Aggregate on \(public\.nodes_1 nodes\).*Aggregate on \(public\.nodes_2 /s,
			"$name: one aggregate per shard");
	}
	my $plan = plan_of($coord, $query{per_nodename_shipped});
	like($plan, qr/Remote SQL: SELECT nodename FROM public\.nodes$/m,
		'grouped by nodename alone: every node row is shipped') or diag $plan;
	unlike($plan, qr/GROUP BY/, 'and no shard groups');
};

subtest 'doc/scaling.md: its statements are those run here, its plans those of this layout' => sub {
	my $doc = read_file("$root/doc/scaling.md");
	my $sources = join "\n", map { read_file("$lib/$_") } qw(shard.sql coordinator.sql coordinator-shard.sql password.sql corpus.sql queries.sql);
	my @blocks;
	push @blocks, [ $1, $2 ] while $doc =~ /^```(\w*)\n(.*?)^```$/msg;
	my $explains = 0;
	for my $i (0 .. $#blocks)
	{
		my ($lang, $text) = @{ $blocks[$i] };
		next unless $lang eq 'sql';
		if ($text =~ /\AEXPLAIN \(VERBOSE, COSTS OFF\)\n(.*?);\n\z/s)
		{
			my $sql = $1;
			ok(index($sources, "$sql;") >= 0, 'explained query is in queries.sql: ' . (split /\n/, $sql)[0]);
			my $shown = $blocks[$i + 1][1] // '';
			my $plan = join "\n", map { s/\s+$//r } split /\n/, plan_of($coord, $sql);
			is(join("\n", map { s/\s+$//r } split /\n/, $shown), $plan, 'the plan shown is this layout\'s');
			$explains++;
		}
		else
		{
			ok(index($sources, $text) >= 0, 'statement is in scripts/lib/shards: ' . (split /\n/, $text)[0]);
		}
	}
	ok($explains >= 3, "the plans of $explains queries are shown");
};

# The nearest programs and those above the threshold, as doc/scaling.md
# writes them for the coordinator, against the same questions asked on the
# single server in the one-server way (a sort of every distance; %~ with the
# session's threshold).
subtest 'the nearest programs and those above the threshold, over the shards' => sub {
	my %asked;
	for my $name (qw(nearest nearest_sorted above_threshold above_threshold_shipped))
	{
		($asked{$name} = $query{$name}) =~ s/\bq\.program = 42\b/q.program = ?/
			or BAIL_OUT("queries.sql: $name names no query program 42");
	}
	my %reference = (
		nearest => q{
			SELECT s.program, s.shingles <~> q.shingles FROM shingles q, shingles s
			WHERE q.program = ? AND s.program <> q.program AND (s.shingles <~> q.shingles) IS NOT NULL
			ORDER BY 2, 1 LIMIT 10},
		above => q{
			SELECT s.program, s.shingles <~> q.shingles
			FROM shingles q JOIN shingles s ON s.shingles %~ q.shingles AND s.program <> q.program
			WHERE q.program = ?
			ORDER BY 2, 1});

	# the plans: each shard orders its candidates by <~> and filters by the
	# explicit threshold; %~ is not sent
	my %plan = map { $_ => plan_of($coord, $query{$_}) } keys %asked;
	for my $case (
		[ nearest => qr/^\s+Remote SQL: SELECT program, shingles FROM public\.shingles WHERE .* ORDER BY \(shingles OPERATOR\(public\.<~>\) \$2::integer\[\]\) ASC NULLS LAST$/m ],
		[ above_threshold => qr/^\s+Remote SQL: SELECT program, shingles FROM public\.shingles WHERE .*\(\(public\.shingle_similarity\(shingles, \$2::integer\[\]\) >= \$3::real\)\)$/m ],
		[ above_threshold_shipped => qr/^\s+Remote SQL: SELECT program, shingles FROM public\.shingles$/m ])
	{
		my ($name, $remote) = @$case;
		my @shards = $plan{$name} =~ /$remote/g;
		is(scalar @shards, 2, "$name: the remote SQL of both shards") or diag $plan{$name};
	}
	like($plan{nearest}, qr/Merge Append\n\s+Sort Key: \(\(s\.shingles <~> q\.shingles\)\)/, 'nearest: the shards\' streams merged in order');
	like($plan{above_threshold_shipped}, qr/Join Filter: .*%~/, 'above_threshold_shipped: %~ is evaluated on the coordinator');

	# a shard serves that ordered remote query from its index
	my ($remote) = $plan{nearest} =~ /Foreign Scan on public\.shingles_1 s_1\n.*\n\s+Remote SQL: (.*)$/m;
	my $q42 = $single->selectrow_array('SELECT shingles::text FROM shingles WHERE program = 42');
	$remote =~ s/\$1::bigint/42::bigint/;
	$remote =~ s/\$2::integer\[\]/'$q42'::integer[]/;
	$shard[0]->do(q{SET enable_sort = off});
	my $shard_plan = plan_of($shard[0], $remote);
	$shard[0]->do(q{RESET enable_sort});
	like($shard_plan, qr/^Index Scan using \w+ on public\.programs_1 programs\n(?:.*\n)*\s+Order By: \((?:programs\.)?shingles <~> /, 'shard 1 reads its candidates in order from its index')
		or diag $shard_plan;

	# ties across the tenth place, so that the order by program matters
	my $all = $single->selectall_arrayref($reference{nearest} =~ s/LIMIT 10//r, undef, 42);
	is($all->[9][1], $all->[10][1], 'program 42: the tenth and eleventh nearest are as near');

	# the shards' own threshold is far from the one asked: an answer that
	# followed it would differ.  Thresholds from none to all, and one that
	# some similarities meet exactly.
	$_->do('ALTER DATABASE postgres SET quarvel.similarity_threshold = 0.95') for @shard;
	my $coordinator = connect_to('COORD', 'postgres');
	is(connect_to('SHARD1', 'postgres')->selectrow_array('SHOW quarvel.similarity_threshold'), '0.95', 'the shards\' sessions: 0.95');

	my ($on_shard2) = @{ $shard[1]->selectcol_arrayref('SELECT program FROM shingles WHERE shingles IS NOT NULL ORDER BY program LIMIT 1') };
	my @programs = (
		[ 42, 'a program of shard 1', 10 ],
		[ $on_shard2, 'a program of shard 2', 10 ],
		[ 100003, 'a program added through the coordinator', 10 ],
		[ 4, 'a program three others are exactly 0.6 alike', 10 ],
		[ 17, 'a rejected program', 0 ],
		[ 999999, 'no such program', 0 ]);
	my $nearest = sub {
		my ($p, $what, $rows) = @_;
		my $want = $single->selectall_arrayref($reference{nearest}, undef, $p);
		is(scalar @$want, $rows, "$what: $rows nearest");
		for my $name (qw(nearest nearest_sorted))
		{
			is_deeply($coordinator->selectall_arrayref($asked{$name}, undef, $p), $want, "$what: $name, the same rows in order");
		}
	};
	my $above = sub {
		my ($p, $what, $threshold) = @_;
		$_->do("SET quarvel.similarity_threshold = $threshold") for $coordinator, $single;
		my $want = $single->selectall_arrayref($reference{above}, undef, $p);
		for my $name (qw(above_threshold above_threshold_shipped))
		{
			is_deeply($coordinator->selectall_arrayref($asked{$name}, undef, $p), $want,
				"$what, threshold $threshold: $name (@{[scalar @$want]} programs)");
		}
		return scalar @$want;
	};
	for my $case (@programs)
	{
		my ($p, $what, $rows) = @$case;
		$nearest->($p, $what, $rows);
		# a program with no nearest has none at the lowest threshold either
		my @above = map { $above->($p, $what, $_) } $rows ? (0.1, 0.3, 0.5, 1, 0, 0.6) : (0);
		ok($above[1] > 0 && $above[1] < $above[4], "$what: some programs reach 0.3, not all")
			if $rows > 0;
	}

	# fewer programs than asked for, as the coordinator and the single
	# server see them inside a transaction that is rolled back
	for my $case ([ 'no other program', [42], 0 ],
		[ 'six others, one of them rejected', [ 42, 185, 64, 133, 20, 17, 100001 ], 5 ])
	{
		my ($what, $keep, $rows) = @$case;
		for my $dbh ($coordinator, $single)
		{
			$dbh->begin_work;
			$dbh->do('DELETE FROM programs WHERE program <> ALL (?::bigint[])', undef, $keep);
		}
		$nearest->(42, $what, $rows);
		$above->(42, $what, $_) for 0.1, 0;
		$_->rollback for $coordinator, $single;
	}
	is($coordinator->selectrow_array('SELECT count(*) FROM programs'), $programs + 6, 'every program is back');

	$single->do('RESET quarvel.similarity_threshold');
	$_->do('ALTER DATABASE postgres RESET quarvel.similarity_threshold') for @shard;
	$coordinator->disconnect;
};

subtest 'a password for a user mapping, from a psql variable' => sub {
	my $pw = join '', map { ('a' .. 'z')[ rand 26 ] } 1 .. 20;    # throwaway: the shards trust their socket
	run_psql('COORD', 'postgres', '-v', 'server=shard1', '-v', "pw=$pw", '-f', "$lib/password.sql");
	my $options = $coord->selectrow_array(q{SELECT umoptions FROM pg_user_mappings WHERE srvname = 'shard1'});
	ok((grep { $_ eq "password=$pw" } @$options), 'the mapping holds the password given');
	is(scalar @{ $coord->selectall_arrayref($query{rejected}) }, 20, 'queries still answer');
	$coord->do('ALTER USER MAPPING FOR CURRENT_USER SERVER shard1 OPTIONS (DROP password)');
};

subtest 'a stopped shard fails the query, naming its server; restarted, it answers' => sub {
	my $want = $coord->selectall_arrayref($query{per_nodename});
	my $dir = $ENV{QUARVEL_SHARD2_DIR};
	my @as = $> == 0 ? ('runuser', '-u', 'postgres', '--') : ();
	my $pg_ctl = `pg_config --bindir` =~ s/\s+$//r . '/pg_ctl';
	$shard[1]->disconnect;
	is(system("cd '$dir' && exec @as '$pg_ctl' -D '$dir/data' -m fast -w stop >/dev/null"), 0, 'shard 2 stopped');
	for my $session ([ 'the same session', $coord ], [ 'a new session', connect_to('COORD', 'postgres') ])
	{
		my $rows = eval { $session->[1]->selectall_arrayref($query{per_nodename}) };
		is($rows, undef, "$session->[0]: no result");
		like($@, qr/could not connect to server "shard2"/, "$session->[0]: the error names shard2");
	}
	my $opts = "-p $ENV{QUARVEL_SHARD2_PORT} -k $ENV{QUARVEL_SHARD2_HOST} -c listen_addresses= -c fsync=off";
	is(system("cd '$dir' && exec @as '$pg_ctl' -D '$dir/data' -l '$dir/restart.log' -w -o '$opts' start >/dev/null"),
		0, 'shard 2 started again');
	is_deeply($coord->selectall_arrayref($query{per_nodename}), $want, 'the same session answers as before');
};

done_testing();
