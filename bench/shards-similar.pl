#!/usr/bin/perl
# The programs most alike over the sharded corpus of doc/scaling.md: the
# ten nearest and every program above the threshold, on one server against
# a coordinator with two shards, over 20,250 programs of bench/corpus.pl
# (by default as alike as a course's: a vocabulary of ten callees, as
# bench/course.pl).  Every server is a throwaway cluster on this machine:
#
#   scripts/test-private.sh -- perl bench/shards-similar.pl [ROUNDS [VOCABULARY]]
#
# VOCABULARY: the callees the programs draw from (default 10, a course's;
# corpus.pl's own default is 120).
#
# (the file runs itself again under scripts/shards.sh; the cluster it was
# started in is the single server).  The queries are those of
# scripts/lib/shards/queries.sql, for each of 100 query programs.  Every
# side gives the same rows for each of them (checked before timing).  In
# each round each side is a fresh backend that runs the 100 statements,
# each timed by the client around execute and fetch; a side's figure is
# the median of its 100, and the first statement (the one that opens the
# coordinator's connections to the shards) is given apart.  Default
# settings, so one server may take parallel workers; the sides alternate.
use strict;
use warnings;
use Cwd qw(abs_path);
use DBI;
use FindBin;
use Time::HiRes qw(time);
use lib "$FindBin::Bin/../test/t/lib";
use QuarvelShards;

my $rounds = shift // 5;
my $vocabulary = shift // 10;
my $root = abs_path("$FindBin::Bin/..");
my $lib = "$root/scripts/lib/shards";

if (!$ENV{QUARVEL_COORD_HOST})
{
	die "run inside scripts/test-private.sh -- or scripts/with-cluster.sh\n" unless $ENV{PGHOST};
	$ENV{QUARVEL_SINGLE_HOST} = $ENV{PGHOST};
	$ENV{QUARVEL_SINGLE_PORT} = $ENV{PGPORT};
	exec "$root/scripts/shards.sh", '--shards', 2, '--programs', 0, $^X, abs_path($0), $rounds, $vocabulary
		or die "scripts/shards.sh: $!";
}

my %query = map { $_->[0] => $_->[1] =~ s/\bq\.program = 42\b/q.program = ?/r } shard_queries("$lib/queries.sql");

# the corpus, loaded through the coordinator; the single server holds it all
my $single_db = 'quarvel_similar_single';
{
	my $admin = connect_to('SINGLE', 'postgres');
	$admin->do("DROP DATABASE IF EXISTS $single_db");
	$admin->do("CREATE DATABASE $single_db TEMPLATE template0 ENCODING 'UTF8'");
}
system('psql', '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', $ENV{QUARVEL_SINGLE_HOST}, '-p', $ENV{QUARVEL_SINGLE_PORT},
	'-U', 'postgres', '-d', $single_db, '-v', 'shards=1', '-v', 'shard=1', '-f', "$lib/shard.sql") == 0
	or die "shard.sql on the single server failed\n";
my $coord = connect_to('COORD', 'postgres');
my $single = connect_to('SINGLE', $single_db);
my $start = time;
for my $dbh ($coord, $single)
{
	$dbh->do('CREATE TEMPORARY TABLE corpus (program bigint, family integer, member integer, source text)');
	open my $in, '-|', 'perl', "$root/bench/corpus.pl", 50, 5, 20000, 20270104, $vocabulary or die "corpus.pl: $!";
	$dbh->do('COPY corpus FROM STDIN');
	$dbh->pg_putcopydata($_) while <$in>;
	$dbh->pg_putcopyend;
	close $in;
	$dbh->do(q{INSERT INTO programs (program, name, source) SELECT program, 'p' || program, source FROM corpus});
}
for my $name ('SINGLE', 'SHARD1', 'SHARD2')
{
	connect_to($name, $name eq 'SINGLE' ? $single_db : 'postgres')->do('VACUUM ANALYZE programs');
}
my ($n, $keys, $rejected) = $single->selectrow_array(
	q{SELECT count(*), round(avg(cardinality(shingles)), 1), count(*) FILTER (WHERE shingles IS NULL) FROM programs});
my @on = map { connect_to("SHARD$_", 'postgres')->selectrow_array('SELECT count(*) FROM programs') } 1, 2;
printf "corpus: %d programs (%d and %d on the shards), %s shingles a program on average, %d rejected; loaded in %.0f s\n",
	$n, @on, $keys, $rejected, time - $start;
my $threshold = $single->selectrow_array('SHOW quarvel.similarity_threshold');

my @programs = @{ $single->selectcol_arrayref(
	'SELECT program FROM programs WHERE program % 200 = 1 AND shingles IS NOT NULL ORDER BY program') };

my $fetch = sub {
	my ($size) = @_;
	$coord->do("ALTER FOREIGN TABLE shingles_$_ OPTIONS (SET fetch_size '$size')") for 1, 2;
};
my %side = (
	'nearest: one server, the query nearest' => [ SINGLE => $query{nearest} ],
	'nearest: coordinator, the query nearest, fetch_size 100' => [ COORD => $query{nearest}, 100 ],
	'nearest: coordinator, the query nearest_sorted' => [ COORD => $query{nearest_sorted}, 100 ],
	'nearest: one server, the query nearest_sorted' => [ SINGLE => $query{nearest_sorted} ],
	'nearest: coordinator, the query nearest, fetch_size 10000' => [ COORD => $query{nearest}, 10000 ],
	'above the threshold: one server, %~ through the index' => [ SINGLE => q{
		SELECT s.program, s.shingles <~> q.shingles AS distance
		FROM shingles q JOIN shingles s ON s.shingles %~ q.shingles AND s.program <> q.program
		WHERE q.program = ?
		ORDER BY distance, s.program} ],
	'above the threshold: one server, the query above_threshold' => [ SINGLE => $query{above_threshold} ],
	'above the threshold: coordinator, the query above_threshold' => [ COORD => $query{above_threshold}, 100 ],
	'above the threshold: coordinator, the query above_threshold_shipped (%~ not sent)' => [ COORD => $query{above_threshold_shipped}, 100 ]);
my @sides = sort keys %side;

sub session
{
	my ($side) = @_;
	my ($where, $sql, $size) = @{ $side{$side} };
	$fetch->($size) if $size;
	return connect_to($where, $where eq 'SINGLE' ? $single_db : 'postgres'), $sql;
}

# every side of a question gives the same rows
for my $question ('nearest', 'above the threshold')
{
	my @of = grep { /^\Q$question\E:/ } @sides;
	my %answer;
	for my $side (@of)
	{
		my ($dbh, $sql) = session($side);
		$answer{$side} = join ';', map { join ',', map { join ' ', @$_ } @{ $dbh->selectall_arrayref($sql, undef, $_) } } @programs;
		$dbh->disconnect;
	}
	my %distinct = map { $_ => 1 } values %answer;
	die "$question: the sides give different rows\n" if keys %distinct != 1;
	print "$question: the same rows on every side\n";
}

my (%median, %first);
for my $round (1 .. $rounds)
{
	my @order = map { $sides[ ($_ + $round) % @sides ] } 0 .. $#sides;
	for my $side (@order)
	{
		my ($dbh, $sql) = session($side);
		my @ms;
		for my $p (@programs)
		{
			my $t = time;
			my $sth = $dbh->prepare($sql);
			$sth->execute($p);
			1 while $sth->fetchrow_arrayref;
			push @ms, 1000 * (time - $t);
		}
		$dbh->disconnect;
		push @{ $first{$side} }, $ms[0];
		my @sorted = sort { $a <=> $b } @ms[ 1 .. $#ms ];
		push @{ $median{$side} }, $sorted[ int(@sorted / 2) ];
	}
	print "round $round done\n";
}

sub spread
{
	my @v = sort { $a <=> $b } @_;
	return sprintf('%.2f–%.2f–%.2f', $v[0], $v[ int(@v / 2) ], $v[-1]);
}
print "\n$rounds rounds, vocabulary $vocabulary, threshold $threshold, ", scalar @programs, " query programs; ms a statement, min–median–max over the rounds\n\n";
print "| question and side | a statement (median of a round) | the first in a fresh backend |\n|---|---|---|\n";
print "| $_ | ", spread(@{ $median{$_} }), ' | ', spread(@{ $first{$_} }), " |\n" for @sides;
