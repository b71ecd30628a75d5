#!/usr/bin/perl
# What the guide's similarity recipes cost at 20,000 programs, as a user
# meets them: plain statements sent by psql, each round in a fresh backend,
# no parallel workers.  Run against a throwaway cluster:
#
#   scripts/test-private.sh -- perl bench/figures.pl [ROUNDS [CORPUS...]]
#
# CORPUS is "speed" (bench/similarity.sh's 20,000 programs: 2,000 families
# of 5 and 10,000 unrelated, corpus.pl's vocabulary of 120 callees) or
# "course" (bench/course.pl's 20,250 programs as alike as a course's: 50
# families of 5 and 20,000 unrelated, ten callees); both by default.
#
#   insert    the guide's trigger recipe (report_alike: every new program
#             against the whole history through %~), 100 plain INSERT
#             statements of the recipe's form (50 copies of programs in the
#             table under new ids, 50 programs of another seed), the time
#             per row as the sum of psql's \timing over the statements / 100;
#             beside it the same INSERTs with no trigger; with the recipe's
#             GIN index (shingle_ops) and, in its place, the GiST index
#             (shingle_gist_ops), and with the two (the guide's table has
#             both by its trigger recipe); the plan of the trigger's
#             statement, custom and generic, for each.  The rows inserted
#             are deleted and the table vacuumed after each round, so each
#             round meets the same history.
#   nearest   the ten nearest of each of 100 programs (ORDER BY <~> LIMIT
#             10, the query program's own row among them), through the
#             shingle_gist_ops index against a sequential scan, without and
#             with a threshold (WHERE %~ at the default); the two sides
#             alternating, each in a fresh backend, the ratio taken in each
#             round, and each run's answer checked equal to the scan's.
#   pairs     every pair at or above the threshold: the guide's self-join
#             through the GIN index and similar_pairs over the table,
#             against parse_shingles over the table, the ratio taken in
#             each round.
# Each figure min–median–max over the rounds.  FIGURES_INDEXES (default
# "gin gist both") picks the index sets, FIGURES_INSERT=0 leaves out insert,
# FIGURES_NEAREST=0 nearest, FIGURES_PAIRS=0 pairs.
use strict;
use warnings;
use FindBin;
use File::Temp qw(tempdir);

my $rounds = shift // 5;
my @corpora = @ARGV ? @ARGV : qw(speed course);
my @indexes = split ' ', $ENV{FIGURES_INDEXES} // 'gin gist both';
my $withPairs = $ENV{FIGURES_PAIRS} // 1;
my $withNearest = $ENV{FIGURES_NEAREST} // 1;
my $withInsert = $ENV{FIGURES_INSERT} // 1;
my $corpus = "$FindBin::Bin/corpus.pl";
my $dir = tempdir(CLEANUP => 1);
my %make = (
	speed => [ [ 2000, 5, 10000, 7 ], [ 0, 5, 50, 8 ] ],
	course => [ [ 50, 5, 20000, 20270104, 10 ], [ 0, 5, 50, 20270105, 10 ] ],
);

sub psql
{
	my (@args) = @_;
	open my $out, '-|', 'psql', '-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', @args or die "psql: $!";
	my @lines = <$out>;
	close $out or die "psql failed (@args)\n";
	chomp @lines;
	return @lines;
}

# the sum of psql's timings of the statements in a file, in one fresh backend
sub timed_file
{
	my ($file) = @_;
	my @t = map { /^Time: ([0-9.]+) ms/ ? $1 : () }
		psql('-c', 'SET max_parallel_workers_per_gather = 0', '-c', '\timing on', '-f', $file);
	my $sum = 0;
	$sum += $_ for @t;
	return ($sum, scalar @t);
}

# milliseconds of one statement in a fresh backend (output discarded)
sub ms
{
	my ($sql) = @_;
	my @t = map { /^Time: ([0-9.]+) ms/ ? $1 : () }
		psql('-c', 'SET max_parallel_workers_per_gather = 0', '-c', 'SET statement_timeout = 600000',
			'-c', '\timing on', '-c', "\\o /dev/null", '-c', $sql);
	die "no time for $sql\n" unless @t;
	return $t[-1];
}

# milliseconds of one statement in a fresh backend after the settings, and its output
sub answer
{
	my ($settings, $sql) = @_;
	my @t = map { /^Time: ([0-9.]+) ms/ ? $1 : () }
		psql('-c', 'SET max_parallel_workers_per_gather = 0', (map { ('-c', $_) } @$settings),
			'-c', '\timing on', '-c', "\\o $dir/answer.txt", '-c', $sql);
	die "no time for $sql\n" unless @t;
	open my $in, '<', "$dir/answer.txt" or die;
	local $/;
	my $out = <$in>;
	close $in;
	return ($t[-1], $out);
}

sub spread
{
	my ($fmt, @v) = @_;
	@v = sort { $a <=> $b } @v;
	return join '–', map { sprintf $fmt, $_ } $v[0], $v[ int(@v / 2) ], $v[-1];
}

sub unescape
{
	my ($s) = @_;
	my %c = (n => "\n", t => "\t", r => "\r", '\\' => '\\');
	$s =~ s/\\([ntr\\])/$c{$1}/g;
	return $s;
}

for my $name (@corpora)
{
	my ($history, $fresh) = @{ $make{$name} };
	system("perl $corpus @$history > $dir/history.tsv") == 0 or die;
	system("perl $corpus @$fresh > $dir/fresh.tsv") == 0 or die;
	psql('-c', 'SET client_min_messages = warning', '-c', 'CREATE EXTENSION IF NOT EXISTS quarvel',
		'-c', 'DROP TABLE IF EXISTS alike_report, submission CASCADE',
		'-c', q{CREATE TABLE submission (id int PRIMARY KEY, family int, member int, source text NOT NULL,
			shingles integer[] GENERATED ALWAYS AS (parse_shingles(source)) STORED)},
		'-c', "\\copy submission (id, family, member, source) FROM '$dir/history.tsv'",
		'-c', 'CREATE INDEX submission_shingles ON submission USING gin (shingles shingle_ops)',
		'-c', 'CREATE TABLE alike_report (id int NOT NULL, earlier int NOT NULL, similarity real NOT NULL)',
		'-c', q{CREATE OR REPLACE FUNCTION report_alike() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO alike_report
    SELECT NEW.id, s.id, shingle_similarity(s.shingles, NEW.shingles)
    FROM submission s
    WHERE s.shingles %~ NEW.shingles AND s.id <> NEW.id;
    RETURN NULL;
END $$},
		'-c', 'VACUUM ANALYZE submission');
	my ($n, $keys, $max) = split /\|/, (psql('-c',
		'SELECT count(*), round(avg(cardinality(shingles)), 1), max(id) FROM submission'))[0];
	print "## corpus $name: $n programs, $keys shingles a program on average\n";

	# the 100 INSERT statements: 50 copies of history, 50 new programs
	my @sources = map { unescape((split /\t/, $_, 4)[3] =~ s/\n\z//r) }
		psql('-c', "COPY (SELECT id, family, member, source FROM submission WHERE id % 400 = 3 ORDER BY id LIMIT 50) TO STDOUT");
	open my $f, '<', "$dir/fresh.tsv" or die;
	push @sources, map { chomp; unescape((split /\t/, $_, 4)[3]) } <$f>;
	close $f;
	die "expected 100 programs, got " . @sources . "\n" unless @sources == 100;
	open my $sql, '>', "$dir/insert.sql" or die;
	my $id = $max + 1;
	for my $s (@sources)
	{
		die "a program holds the quote\n" if $s =~ /\$q\$/;
		printf $sql "INSERT INTO submission (id, source) VALUES (%d, \$q\$%s\$q\$);\n", $id++, $s;
	}
	close $sql;
	my @clean = map { ("-c", $_) } "DELETE FROM submission WHERE id > $max", "DELETE FROM alike_report",
		"VACUUM ANALYZE submission", "VACUUM alike_report";

	my %per;
	my @explain;
	for my $index ($withInsert ? @indexes : ())
	{
		# gin: the recipe's GIN index alone; gist: the GiST index alone;
		# both: the two, as the guide's table has them by its trigger recipe
		psql('-c', 'SET client_min_messages = warning',
			'-c', 'DROP INDEX IF EXISTS submission_shingles', '-c', 'DROP INDEX IF EXISTS submission_nearest',
			$index eq 'gist' ? () : ('-c', 'CREATE INDEX submission_shingles ON submission USING gin (shingles shingle_ops)'),
			$index eq 'gin' ? () : ('-c', 'CREATE INDEX submission_nearest ON submission USING gist (shingles shingle_gist_ops)'),
			'-c', 'VACUUM ANALYZE submission');
		for my $round (1 .. $rounds)
		{
			for my $trigger ($round % 2 ? (0, 1) : (1, 0))
			{
				psql('-c', $trigger
					? 'SET client_min_messages = warning; DROP TRIGGER IF EXISTS submission_alike ON submission; CREATE TRIGGER submission_alike AFTER INSERT ON submission FOR EACH ROW EXECUTE FUNCTION report_alike()'
					: 'SET client_min_messages = warning; DROP TRIGGER IF EXISTS submission_alike ON submission');
				my ($total, $count) = timed_file("$dir/insert.sql");
				die "timed $count statements\n" unless $count == 100;
				my ($reports) = psql('-c', 'SELECT count(*) FROM alike_report');
				psql(@clean);
				push @{ $per{"$index $trigger"} }, $total / 100;
				printf "round %d, %s index, %s: %.2f ms a row (%d reports)\n", $round, $index,
					$trigger ? 'trigger' : 'no trigger', $total / 100, $reports;
			}
		}
		# where a check's time goes: the trigger's query for one copy and one new program
		for my $k (0, 99)
		{
			my $src = $sources[$k];
			push @explain, "-- $index index, " . ($k ? 'a new program' : 'a copy of a program in the table'),
				psql('-c', 'SET max_parallel_workers_per_gather = 0', '-c',
				"EXPLAIN (ANALYZE, BUFFERS, COSTS OFF) SELECT s.id, shingle_similarity(s.shingles, q.shingles)
				 FROM submission s, (SELECT parse_shingles(\$q\$$src\$q\$) AS shingles) q
				 WHERE s.shingles %~ q.shingles");
		}
		# the plan the trigger's statement gets once PL/pgSQL keeps a generic one
		push @explain, "-- $index index, the trigger's statement as a generic plan",
			psql('-c', 'SET plan_cache_mode = force_generic_plan',
			'-c', 'PREPARE alike(integer[], int) AS SELECT $2, s.id, shingle_similarity(s.shingles, $1) FROM submission s WHERE s.shingles %~ $1 AND s.id <> $2',
			'-c', "EXPLAIN (COSTS OFF) EXECUTE alike('{1,2,3}', 0)");
		psql('-c', 'DROP TRIGGER IF EXISTS submission_alike ON submission');
	}
	for my $index ($withInsert ? @indexes : ())
	{
		printf "insert, %s index: trigger %s ms a row, no trigger %s ms a row\n", $index,
			spread('%.2f', @{ $per{"$index 1"} }), spread('%.2f', @{ $per{"$index 0"} });
	}
	print "$_\n" for @explain;

	if ($withNearest)
	{
		# the ten nearest through the GiST index (alone on the table) and by a scan
		psql('-c', 'SET client_min_messages = warning', '-c', 'DROP INDEX IF EXISTS submission_shingles',
			'-c', 'DROP INDEX IF EXISTS submission_nearest',
			'-c', 'CREATE INDEX submission_nearest ON submission USING gist (shingles shingle_gist_ops)',
			'-c', 'VACUUM ANALYZE submission');
		my @scan = ('SET enable_indexscan = off', 'SET enable_bitmapscan = off');
		for my $threshold (0, 1)
		{
			my $where = $threshold ? 'WHERE s.shingles %~ q.shingles' : '';
			my $nearest = qq{SELECT q.id, t.d FROM (SELECT id, shingles FROM submission WHERE id % 200 = 1) q,
	LATERAL (SELECT s.shingles <~> q.shingles AS d FROM submission s $where ORDER BY s.shingles <~> q.shingles LIMIT 10) t
ORDER BY 1, 2};
			my $plan = join "\n", psql('-c', 'SET max_parallel_workers_per_gather = 0', '-c', "EXPLAIN (COSTS OFF) $nearest");
			die "nearest: the plan uses no index scan of submission_nearest\n$plan\n"
				unless $plan =~ /Index Scan using submission_nearest/;
			my (@ri, @ti, @ts, $rows);
			for my $round (1 .. $rounds)
			{
				my (%m, %a);
				for my $side ($round % 2 ? qw(scan index) : qw(index scan))
				{
					($m{$side}, $a{$side}) = answer($side eq 'scan' ? \@scan : [], $nearest);
				}
				die "nearest: the index's answer is not the scan's\n" unless $a{index} eq $a{scan};
				$rows = () = $a{scan} =~ /\n/g;
				push @ti, $m{index};
				push @ts, $m{scan};
				push @ri, $m{scan} / $m{index};
				printf "round %d, nearest%s: index %.0f ms, scan %.0f ms\n", $round, $threshold ? ' at the threshold' : '',
					$m{index}, $m{scan};
			}
			printf "nearest%s: the index %s x faster than the scan (index %s ms, scan %s ms; %d rows, the same each run)\n",
				$threshold ? ' at the threshold' : '', spread('%.2f', @ri), spread('%.0f', @ti), spread('%.0f', @ts), $rows;
		}
	}

	next unless $withPairs;
	# every pair: the self-join through the GIN index, similar_pairs, parse_shingles
	psql('-c', 'SET client_min_messages = warning', '-c', 'DROP INDEX IF EXISTS submission_nearest',
		'-c', 'DROP INDEX IF EXISTS submission_shingles',
		'-c', 'CREATE INDEX submission_shingles ON submission USING gin (shingles shingle_ops)',
		'-c', 'VACUUM ANALYZE submission');
	my $self = q{SELECT a.id AS a, b.id AS b, round(shingle_similarity(a.shingles, b.shingles)::numeric, 3) AS similarity
FROM submission a JOIN submission b ON a.shingles %~ b.shingles AND a.id < b.id
ORDER BY similarity DESC, a.id, b.id};
	my $pairs = q{SELECT a, b, round(similarity::numeric, 3) AS similarity
FROM similar_pairs('SELECT id, shingles FROM submission') ORDER BY similarity DESC, a, b};
	my $base = q{SELECT count(parse_shingles(source)) FROM submission};
	my ($selfCount) = psql('-c', "SELECT count(*) FROM ($self) x");
	my ($pairCount) = psql('-c', "SELECT count(*) FROM ($pairs) x");
	print "pairs: the self-join gives $selfCount, similar_pairs $pairCount\n";
	my (%t, @rs, @rp);
	for my $round (1 .. $rounds)
	{
		my @order = $round % 2 ? ($base, $self, $pairs) : ($pairs, $self, $base);
		my %m = map { $_ => ms($_) } @order;
		push @{ $t{base} }, $m{$base};
		push @{ $t{self} }, $m{$self};
		push @{ $t{pairs} }, $m{$pairs};
		push @rs, $m{$self} / $m{$base};
		push @rp, $m{$pairs} / $m{$base};
		printf "round %d: parse_shingles %.0f ms, self-join %.0f ms, similar_pairs %.0f ms\n",
			$round, $m{$base}, $m{$self}, $m{$pairs};
	}
	printf "self-join: %s x parse_shingles over the table (%s ms against %s ms)\n", spread('%.1f', @rs),
		spread('%.0f', @{ $t{self} }), spread('%.0f', @{ $t{base} });
	printf "similar_pairs: %s x (%s ms)\n", spread('%.1f', @rp), spread('%.0f', @{ $t{pairs} });
}
