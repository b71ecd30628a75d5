# The pattern language's fuzz driver in its short form (test/fuzz/
# pattern-fuzz.cpp): random and mutated patterns, some past a limit, over
# random and mutated programs, through parse_match and parse_matches, some
# with a small quarvel.match_memory, some cancelled: no error but 42601,
# 2201B, 54000 and 57014, no backend lost, no call past its timeout or long
# after its cancel, rows numbered and bound once, parse_matches agreeing.
# The long form is run by hand (doc/reliability.md):
#   scripts/with-cluster.sh test/fuzz/run.sh --patterns --seed 42 --seconds 1800
# QUARVEL_PATTERN_FUZZ_SEED and QUARVEL_PATTERN_FUZZ_SECONDS change the seed
# and the length.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use Test::More;

require_env('PGHOST');

my $seed = $ENV{QUARVEL_PATTERN_FUZZ_SEED} // 1;
my $seconds = $ENV{QUARVEL_PATTERN_FUZZ_SECONDS} // 20;
my $run = "$FindBin::Bin/../fuzz/run.sh";
my $output = qx{"$run" --patterns --seed $seed --seconds $seconds --quiet 2>&1};
my $status = $? >> 8;

my ($summary) = $output =~ /^(pattern-fuzz: seed .*)$/m;
note $summary if $summary;
ok($status == 0 && $output =~ /^pattern-fuzz: PASS$/m,
	"seed $seed, $seconds s: no check failed, no backend lost, no postmaster restart")
	or diag $output;
my ($cases, $rows) = ($summary // '') =~ /(\d+) cases .*?, (\d+) rows;/;
cmp_ok($cases // 0, '>', 0, 'cases were run');
cmp_ok($rows // 0, '>', 0, 'some matched');
like($summary // '', qr/\b42601 \d+.*\b54000 \d+.*\brows \d+/, 'refused patterns, limits and matches all came up');

done_testing();
