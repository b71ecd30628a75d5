# The fuzz and stress driver in its short form: four connections, random
# call sequences over genLexerStream, parse and "extract" for about half a
# minute, checked against the driver's model of the module (test/fuzz/),
# with parse_tree, parse_check and parse_tree_json of every parsed text of
# up to 64 KB checked against the cycle's rows and called inside cycles, and
# format_program of every accepted one checked: its tree is the program's
# and it is its own layout; parse_fingerprint, parse_functions,
# format_program and parse_matches of each, which make no node store,
# checked against the same from a store; and
# parse_shingles of each: null exactly for a rejected one, the same for a
# copy with the names it defines renamed; and parse_diagnostics of every
# one checked against parse_check.
# The long form is run by hand:
#   scripts/with-cluster.sh test/fuzz/run.sh --seed 42 --minutes 30
# QUARVEL_FUZZ_SEED and QUARVEL_FUZZ_SECONDS change the seed and the length.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use Test::More;

require_env('PGHOST');

my $seed = $ENV{QUARVEL_FUZZ_SEED} // 1;
my $seconds = $ENV{QUARVEL_FUZZ_SECONDS} // 35;
my $run = "$FindBin::Bin/../fuzz/run.sh";
# the server's captured output is left whole (a few hundred MB): the tests
# after this one read it from offsets they take
my $output = qx{"$run" --seed $seed --seconds $seconds --workers 4 --trim-server-out 0 --quiet 2>&1};
my $status = $? >> 8;

my ($summary) = $output =~ /^(quarvel-fuzz: \d.*scenarios.*)$/m;
note $summary if $summary;
my ($stateless) = $output =~ /^quarvel-fuzz: (stateless: .*)$/m;
note $stateless if $stateless;
ok($status == 0 && $output =~ /: PASS$/m,
	"seed $seed, $seconds s: no check failed, no backend lost, no postmaster restart")
	or diag $output;
ok(defined $stateless && $stateless =~ /^stateless: [1-9]\d* texts checked/,
	'parse_tree, parse_check and parse_tree_json were checked against the cycle')
	or diag $output;

my ($layouts) = $output =~ /^quarvel-fuzz: format_program: (\d+) layouts/m;
ok(($layouts // 0) > 0,
	'format_program of every accepted program checked: the same tree, and its own layout')
	or diag $output;

my ($diagnosed) = $output =~ /^quarvel-fuzz: parse_diagnostics: (\d+) texts checked/m;
ok(($diagnosed // 0) > 0,
	'parse_diagnostics of every text checked: parse_check as its first row, no syntax row when accepted')
	or diag $output;
note "format_program: $layouts layouts checked" if $layouts;

my ($storeless) = $output =~ /without a store equal to a store's on (\d+) texts/m;
ok(($storeless // 0) > 0,
	'parse_fingerprint and parse_functions without a store equal to a store\'s on every text')
	or diag $output;
note "without a store: $storeless texts" if $storeless;

my ($renamed) = $output =~ /^quarvel-fuzz: parse_shingles: (\d+) renamed copies/m;
ok(($renamed // 0) > 0,
	'parse_shingles of every accepted program checked: null exactly when rejected, the same for a renamed copy')
	or diag $output;
note "parse_shingles: $renamed renamed copies checked" if $renamed;

done_testing();
