# What the Perl test files share: connections to the throwaway cluster of
# scripts/with-cluster.sh, databases of their own on it, and what the
# server wrote to its captured standard output and error.
package QuarvelTest;

use strict;
use warnings;
use DBI;
use Exporter 'import';

our @EXPORT = qw(connect_db fresh_database file_size read_from streams_of rss_anon_kb);

# A connection to database db, raising on every error.
sub connect_db
{
	my ($db) = @_;
	my $dbh = DBI->connect("dbi:Pg:dbname=$db", undef, undef,
		{ AutoCommit => 1, RaiseError => 1, PrintError => 0, pg_server_prepare => 0 });
	$dbh->do('SET client_min_messages = warning');
	return $dbh;
}

# Makes database db anew through the admin connection (options go after
# TEMPLATE template0, e.g. "ENCODING 'SQL_ASCII'"), with the extension
# created in it unless without_extension is set.
sub fresh_database
{
	my ($admin, $db, %opt) = @_;
	my $options = $opt{options} // q{ENCODING 'UTF8'};
	$admin->do("DROP DATABASE IF EXISTS $db");
	$admin->do("CREATE DATABASE $db TEMPLATE template0 $options");
	return if $opt{without_extension};
	my $dbh = connect_db($db);
	$dbh->do('CREATE EXTENSION quarvel');
	$dbh->disconnect;
}

sub file_size { return -s $_[0] // 0 }

# The resident anonymous memory of process pid, in kB (/proc/PID/status).
sub rss_anon_kb
{
	my ($pid) = @_;
	open my $fh, '<', "/proc/$pid/status" or die "/proc/$pid/status: $!";
	while (<$fh>) { return $1 if /^RssAnon:\s+(\d+) kB/ }
	die "no RssAnon in /proc/$pid/status";
}

# The bytes of file from offset on (length of them at most, if given).
sub read_from
{
	my ($file, $offset, $length) = @_;
	open my $fh, '<:raw', $file or die "$file: $!";
	seek $fh, $offset, 0;
	read $fh, my $data, $length // 1 << 30;
	return $data // '';
}

# Runs code and returns what the server's standard output and error
# (QUARVEL_SERVER_OUT, QUARVEL_SERVER_ERR) gained, then code's results.
sub streams_of
{
	my ($code) = @_;
	my ($out, $err) = @ENV{qw(QUARVEL_SERVER_OUT QUARVEL_SERVER_ERR)};
	my ($o, $e) = (file_size($out), file_size($err));
	my @result = $code->();
	return (read_from($out, $o), read_from($err, $e), @result);
}

1;
