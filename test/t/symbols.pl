# The installed module exports only what the server looks up, so its
# scanner's and parser's globals can never collide with another module's;
# so does an unoptimised build.
# (Names starting with "__" belong to instrumentation such as AddressSanitizer.)
use strict;
use warnings;
use FindBin;
use File::Temp qw(tempdir);
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use Test::More;

require_env('PGHOST');

# the module the cluster loads (a private installation has its own), else
# the one installed for the machine
chomp(my $libdir = `psql -XAtc "SELECT setting FROM pg_config WHERE name = 'PKGLIBDIR'" 2>/dev/null`);
chomp($libdir = `pg_config --pkglibdir`) if $? != 0 || $libdir eq '';
my $module = "$libdir/quarvel.so";
BAIL_OUT("$module not installed") unless -e $module;

# the names a module exports, _init, _fini and instrumentation left out
sub exported
{
	my ($so) = @_;
	return [ sort grep { !/^(_init|_fini|__.*)$/ }
		map { (split ' ')[2] } grep { /^\S+ [TDBRVWiu] / } `nm -D --defined-only $so` ];
}

my @expected = sort qw(Pg_magic_func _PG_init pg_finfo_genLexerStream pg_finfo_parse pg_finfo_extract
		  genLexerStream parse extract pg_finfo_parse_tree pg_finfo_parse_check
		  pg_finfo_parse_tree_json parse_tree parse_check parse_tree_json
		  pg_finfo_parse_tree_json_fields parse_tree_json_fields pg_finfo_parse_match parse_match
		  pg_finfo_parse_matches parse_matches pg_finfo_parse_tokens parse_tokens
		  pg_finfo_format_program format_program pg_finfo_parse_fingerprint parse_fingerprint
		  pg_finfo_parse_functions parse_functions pg_finfo_parse_shingles parse_shingles
		  pg_finfo_shingle_similarity shingle_similarity pg_finfo_parse_similarity parse_similarity
		  pg_finfo_shingle_similarity_op shingle_similarity_op
		  pg_finfo_gin_extract_value_shingles gin_extract_value_shingles
		  pg_finfo_gin_extract_query_shingles gin_extract_query_shingles
		  pg_finfo_gin_consistent_shingles gin_consistent_shingles
		  pg_finfo_gin_triconsistent_shingles gin_triconsistent_shingles
		  pg_finfo_similar_fragments similar_fragments
		  pg_finfo_parse_diagnostics parse_diagnostics pg_finfo_parse_fixes parse_fixes
		  pg_finfo_apply_fixes apply_fixes
		  pg_finfo_parse_diff parse_diff pg_finfo_parse_mapping parse_mapping
		  pg_finfo_shingle_distance shingle_distance pg_finfo_similar_pairs similar_pairs
		  pg_finfo_similar_clusters similar_clusters),
		(map { ("pg_finfo_gist_shingles_$_", "gist_shingles_$_") }
			qw(compress consistent decompress distance options penalty picksplit same union));
is_deeply(exported($module), \@expected, 'exported symbols');

# The same from an unoptimised build of the tree (made here, in a copy),
# where the C++ library's template code is not inlined and would be
# exported with default visibility but for the version script
my $root = "$FindBin::Bin/../..";
my $copy = tempdir(CLEANUP => 1);
system('cp', '-r', map({ "$root/$_" } qw(Makefile quarvel.control src sql)), $copy) == 0 or die 'copy failed';
system("make -C '$copy' -s clean >/dev/null 2>&1");
my $build = qx{make -C '$copy' -s -j2 with_llvm=no PG_CXXFLAGS='-std=c++17 -Wall -Wextra -fvisibility=hidden -O0' quarvel.so 2>&1};
is($?, 0, 'the unoptimised build') or diag $build;
is_deeply(exported("$copy/quarvel.so"), \@expected, 'exported symbols of the unoptimised build');
done_testing();
