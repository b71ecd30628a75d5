# What the Perl test files share: connections to the throwaway cluster of
# scripts/with-cluster.sh and databases of their own on it.
package QuarvelTest;

use strict;
use warnings;
use DBI;
use Exporter 'import';

our @EXPORT = qw(connect_db fresh_database);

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

1;
