# The servers that scripts/shards.sh starts, seen from a Perl program it
# runs (test/t/shards.pl, bench/shards-similar.pl): a connection to one of
# them by its name (COORD, SHARD1, ..., or SINGLE for the server the
# program was started in), and the named queries of
# scripts/lib/shards/queries.sql.
package QuarvelShards;

use strict;
use warnings;
use DBI;
use Exporter 'import';

our @EXPORT = qw(connect_to read_file shard_queries);

sub connect_to
{
	my ($name, $db) = @_;
	my ($host, $port) = @ENV{"QUARVEL_${name}_HOST", "QUARVEL_${name}_PORT"};
	my $dbh = DBI->connect("dbi:Pg:dbname=$db;host=$host;port=$port", 'postgres', undef,
		{ AutoCommit => 1, RaiseError => 1, PrintError => 0, pg_server_prepare => 0 });
	$dbh->do('SET client_min_messages = warning');
	return $dbh;
}

sub read_file
{
	my ($file) = @_;
	open my $fh, '<', $file or die "$file: $!";
	local $/;
	return scalar <$fh>;
}

# [name, sql] of each query of queries.sql, in their order
sub shard_queries
{
	my ($file) = @_;
	my @queries;
	for my $part (split /^-- query: /m, read_file($file))
	{
		push @queries, [ $1, $2 ] if $part =~ /\A(\w+)\n(.*?);\s*\z/s;
	}
	return @queries;
}

1;
