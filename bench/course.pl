#!/usr/bin/perl
# Who copied from whom at a course's scale: 20,250 programs as alike as a
# course's (bench/corpus.pl with a vocabulary of ten callees: 50 planted
# families of five and 20,000 unrelated programs), in a table with a
# generated shingles column and its shingle_gist_ops index, and beside it
# bench/similarity.sh's speed corpus (20,000 programs: 2,000 families of
# five and 10,000 unrelated, 120 callees).  Run against a throwaway cluster:
#
#   scripts/test-private.sh -- perl bench/course.pl [ROUNDS]   (0: the quality figures alone)
#
# (COURSE_SEEDS: the seeds of the further course corpora below, default
# "1 2 3 4".)
#
# Each figure is a plain statement in a fresh backend, timed by the client
# around execute and fetch, no parallel workers; the sides of a ratio
# alternate (their order reversed every other round), and the ratio is
# taken in each round (min, median, max):
#   nearest   the ten nearest of each of 100 programs, ORDER BY <~> LIMIT
#             10, through the index against a sequential scan (course)
#   pairs     similar_pairs over the table against parse_shingles over it
#             (each corpus)
#   clusters  similar_clusters over the table against the same
# and, at each threshold, the precision and recall of the pairs that reach
# it (a family pair is a real relative), from similar_pairs (course), and
# at the default on the course corpora of the other seeds, and on course
# corpora of shorter programs at a few thresholds.
use strict;
use warnings;
use DBI;
use FindBin;
use Time::HiRes qw(time);

my $rounds = shift // 5;
# the corpora of other seeds on which the precision and recall at the default are taken too
my @seeds = split ' ', $ENV{COURSE_SEEDS} // '1 2 3 4';
my $generator = "$FindBin::Bin/corpus.pl";

sub connect_db
{
	my $dbh = DBI->connect('dbi:Pg:', undef, undef, { AutoCommit => 1, RaiseError => 1, PrintError => 0 });
	$dbh->do('SET client_min_messages = warning');
	$dbh->do('SET max_parallel_workers_per_gather = 0');
	return $dbh;
}

# milliseconds of sql in a fresh backend, after the settings
sub ms
{
	my ($settings, $sql) = @_;
	my $dbh = connect_db();
	$dbh->do($_) for @$settings;
	my $start = time;
	my $sth = $dbh->prepare($sql);
	$sth->execute;
	1 while $sth->fetchrow_arrayref;
	my $ms = 1000 * (time - $start);
	$dbh->disconnect;
	return $ms;
}

sub spread
{
	my @v = sort { $a <=> $b } @_;
	return sprintf('%.2f–%.2f–%.2f', $v[0], $v[ int(@v / 2) ], $v[-1]);
}

my $dbh = connect_db();
$dbh->do('CREATE EXTENSION IF NOT EXISTS quarvel');
# a table of corpus.pl's programs with their generated shingles, vacuumed
sub load
{
	my ($table, @args) = @_;
	$dbh->do("DROP TABLE IF EXISTS $table");
	$dbh->do(qq{CREATE TABLE $table (program bigint PRIMARY KEY, family integer, member integer, source text NOT NULL,
		shingles integer[] GENERATED ALWAYS AS (parse_shingles(source)) STORED)});
	open my $in, '-|', 'perl', $generator, @args or die "corpus.pl: $!";
	$dbh->do("COPY $table (program, family, member, source) FROM STDIN");
	$dbh->pg_putcopydata($_) while <$in>;
	$dbh->pg_putcopyend;
	close $in;
	$dbh->do("VACUUM ANALYZE $table");
}

for my $corpus ([ 'course', 50, 5, 20000, 20270104, 10 ], [ 'speed', 2000, 5, 10000, 7 ])
{
	my $table = $corpus->[0];
	load(@$corpus);
	my ($n, $keys, $rejected) = $dbh->selectrow_array(
		qq{SELECT count(*), round(avg(cardinality(shingles)), 1), count(*) FILTER (WHERE shingles IS NULL) FROM $table});
	print "corpus $table: $n programs, $keys shingles a program on average, $rejected rejected\n";
}
$dbh->do('CREATE INDEX course_nearest ON course USING gist (shingles shingle_gist_ops)');
$dbh->do('ANALYZE course');

my $nearest = q{SELECT count(*), sum(t.d) FROM (SELECT shingles FROM course WHERE program % 200 = 1) q,
	LATERAL (SELECT s.shingles <~> q.shingles AS d FROM course s ORDER BY s.shingles <~> q.shingles LIMIT 10) t};
my @noindex = ('SET enable_indexscan = off', 'SET enable_bitmapscan = off');
my ($viaIndex) = $dbh->selectrow_array("SELECT string_agg(x, ',') FROM ($nearest) s(a, b), LATERAL (SELECT a || ':' || b) t(x)");
$dbh->do($_) for @noindex;
my ($viaScan) = $dbh->selectrow_array("SELECT string_agg(x, ',') FROM ($nearest) s(a, b), LATERAL (SELECT a || ':' || b) t(x)");
$dbh->do('RESET enable_indexscan');
$dbh->do('RESET enable_bitmapscan');
die "nearest: the index ($viaIndex) and the scan ($viaScan) disagree\n" unless $viaIndex eq $viaScan;
my $plan = join "\n", map { $_->[0] } @{ $dbh->selectall_arrayref("EXPLAIN $nearest") };
die "nearest: the plan uses no index scan of course_nearest\n$plan\n" unless $plan =~ /Index Scan using course_nearest/;

# each round: the nearest (course) and, per corpus, parse_shingles, similar_pairs and similar_clusters
my (%ratio, %times);
for my $round (1 .. $rounds)
{
	my ($scan, $index) = $round % 2 ? (ms(\@noindex, $nearest), ms([], $nearest)) : reverse(ms([], $nearest), ms(\@noindex, $nearest));
	push @{ $times{scan} }, $scan;
	push @{ $times{index} }, $index;
	push @{ $ratio{nearest} }, $scan / $index;
	my $line = sprintf 'round %d: nearest scan %.0f ms, index %.0f ms', $round, $scan, $index;
	for my $table (qw(course speed))
	{
		my %sql = (shingles => "SELECT count(parse_shingles(source)) FROM $table",
			pairs => "SELECT count(*) FROM similar_pairs('SELECT program, shingles FROM $table')",
			clusters => "SELECT count(DISTINCT cluster) FROM similar_clusters('SELECT program, shingles FROM $table')");
		my @order = qw(shingles pairs clusters);
		@order = reverse @order unless $round % 2;
		my %t = map { $_ => ms([], $sql{$_}) } @order;
		push @{ $times{"$table $_"} }, $t{$_} for @order;
		push @{ $ratio{"$table $_"} }, $t{$_} / $t{shingles} for qw(pairs clusters);
		$line .= sprintf '; %s: parse_shingles %.0f ms, similar_pairs %.0f ms, similar_clusters %.0f ms', $table,
			@t{qw(shingles pairs clusters)};
	}
	print "$line\n";
}
if ($rounds)
{
	print "nearest through the index: ", spread(@{ $ratio{nearest} }), " times faster than the scan (index ",
		spread(@{ $times{index} }), " ms, scan ", spread(@{ $times{scan} }), " ms)\n";
	for my $table (qw(course speed))
	{
		print "$table: parse_shingles over the table ", spread(@{ $times{"$table shingles"} }), " ms\n";
		for my $f (qw(pairs clusters))
		{
			print "$table: similar_$f ", spread(@{ $ratio{"$table $f"} }), " times parse_shingles over the table (",
				spread(@{ $times{"$table $f"} }), " ms)\n";
		}
	}
}

# "| LABEL | pairs reported | family pairs among them | precision | recall |" of table's pairs at
# threshold (the default when undefined)
sub reach
{
	my ($label, $table, $threshold) = @_;
	my $at = defined $threshold ? ", $threshold" : '';
	my ($reported, $real, $family) = $dbh->selectrow_array(qq{SELECT count(*), count(*) FILTER (WHERE x.family = y.family),
			(SELECT count(*) FROM $table a JOIN $table b ON a.family = b.family AND a.program < b.program)
		FROM similar_pairs('SELECT program, shingles FROM $table'$at) p
		JOIN $table x ON x.program = p.a JOIN $table y ON y.program = p.b});
	printf "| %s | %d | %d | %.1f %% | %.1f %% |\n", $label, $reported, $real, $reported ? 100 * $real / $reported : 0,
		100 * $real / $family;
}

print "\n| threshold | pairs reported | family pairs among them | precision | recall (of 500 family pairs) |\n|---|---|---|---|---|\n";
reach($_, 'course', $_) for qw(0.1 0.15 0.2 0.25 0.3 0.35 0.4 0.45 0.5);

# the same at the default on course corpora of other seeds
print "\n| seed | pairs reported at the default | family pairs among them | precision | recall (of 500 family pairs) |\n|---|---|---|---|---|\n";
for my $seed (@seeds)
{
	load('course_seed', 50, 5, 20000, $seed, 10);
	reach($seed, 'course_seed');
}

# and on course corpora of shorter programs (functions, statements at a function's top level)
print "\n| programs | shingles a program | threshold | pairs reported | family pairs among them | precision | recall (of 500 family pairs) |\n|---|---|---|---|---|---|---|\n";
for my $shape ([ '3-5', '4-16' ], [ '2-5', '4-16' ], [ '2-4', '4-12' ])
{
	load('course_seed', 50, 5, 20000, 20270104, 10, @$shape);
	my ($keys) = $dbh->selectrow_array('SELECT round(avg(cardinality(shingles)), 1) FROM course_seed');
	reach("$shape->[0] functions of $shape->[1] statements | $keys | $_", 'course_seed', $_) for qw(0.1 0.12 0.15 0.2);
}
$dbh->do('DROP TABLE IF EXISTS course_seed');
