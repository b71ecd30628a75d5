# Every released version, updated to the current one along every path the
# upgrade scripts allow, holds exactly what a fresh CREATE EXTENSION makes:
# the same member objects, functions with the same result, volatility,
# strictness, parallel safety, cost, rows, library symbol, defaults and
# settings, the same operators, operator classes and families with their
# members, types and casts, and the same comments.
#
# Works in databases of its own, dropped at the end.
use strict;
use warnings;
use DBI;
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use Test::More;

require_env('PGHOST');

my $root = "$FindBin::Bin/../..";
my ($current) = do { local $/; open my $fh, '<', "$root/quarvel.control" or die; <$fh> } =~ /^default_version\s*=\s*'([^']+)'/m;
my %next;		# version => [ versions an upgrade script goes to ]
for (glob "$root/sql/quarvel--*--*.sql")
{
	push @{ $next{$1} }, $2 if m{--([\d.]+)--([\d.]+)\.sql$};
}
my @released = sort { $a <=> $b } keys %next;

# every path from a version to the current one
sub paths
{
	my ($from) = @_;
	return ([$from]) if $from eq $current;
	return map { my $to = $_; map { [ $from, @$_ ] } paths($to) } @{ $next{$from} // [] };
}

# What the extension is made of, one line an object or property, the names
# as the extension's schema (public) and pg_catalog make them read.
my $snapshot = q{
WITH members AS (
    SELECT d.classid, d.objid FROM pg_catalog.pg_depend d
      JOIN pg_catalog.pg_extension e ON e.oid OPERATOR(pg_catalog.=) d.refobjid
     WHERE d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_extension'::pg_catalog.regclass
       AND d.deptype OPERATOR(pg_catalog.=) 'e' AND e.extname OPERATOR(pg_catalog.=) 'quarvel')
SELECT 'member ' || pg_catalog.pg_describe_object(m.classid, m.objid, 0)
       || COALESCE(' comment ' || pg_catalog.obj_description(m.objid, c.relname::pg_catalog.text), '')
  FROM members m JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) m.classid
UNION ALL
SELECT pg_catalog.format('function %s returns %s%s kind %s volatile %s strict %s parallel %s cost %s rows %s '
                         'symbol %s library %s security definer %s leakproof %s defaults %s config %s '
                         'argument names %s modes %s acl %s',
       p.oid::pg_catalog.regprocedure, CASE WHEN p.proretset THEN 'setof ' ELSE '' END,
       pg_catalog.format_type(p.prorettype, NULL), p.prokind, p.provolatile, p.proisstrict,
       p.proparallel, p.procost, p.prorows, p.prosrc, p.probin, p.prosecdef, p.proleakproof,
       pg_catalog.pg_get_expr(p.proargdefaults, 0), p.proconfig, p.proargnames, p.proargmodes,
       p.proacl)
  FROM members m JOIN pg_catalog.pg_proc p ON p.oid OPERATOR(pg_catalog.=) m.objid
 WHERE m.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass
UNION ALL
SELECT pg_catalog.format('operator %s result %s function %s commutator %s negator %s restrict %s join %s '
                         'merges %s hashes %s',
       o.oid::pg_catalog.regoperator, pg_catalog.format_type(o.oprresult, NULL), o.oprcode,
       o.oprcom::pg_catalog.regoperator, o.oprnegate::pg_catalog.regoperator, o.oprrest, o.oprjoin,
       o.oprcanmerge, o.oprcanhash)
  FROM members m JOIN pg_catalog.pg_operator o ON o.oid OPERATOR(pg_catalog.=) m.objid
 WHERE m.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_operator'::pg_catalog.regclass
UNION ALL
SELECT pg_catalog.format('operator class %s for %s default %s family %s storage %s',
       pg_catalog.pg_describe_object(m.classid, m.objid, 0), pg_catalog.format_type(c.opcintype, NULL),
       c.opcdefault, pg_catalog.pg_describe_object('pg_catalog.pg_opfamily'::pg_catalog.regclass, c.opcfamily, 0),
       pg_catalog.format_type(c.opckeytype, NULL))
  FROM members m JOIN pg_catalog.pg_opclass c ON c.oid OPERATOR(pg_catalog.=) m.objid
 WHERE m.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_opclass'::pg_catalog.regclass
UNION ALL
SELECT pg_catalog.format('in %s: operator %s %s (%s, %s) purpose %s order by %s',
       pg_catalog.pg_describe_object('pg_catalog.pg_opfamily'::pg_catalog.regclass, a.amopfamily, 0),
       a.amopstrategy, a.amopopr::pg_catalog.regoperator, pg_catalog.format_type(a.amoplefttype, NULL),
       pg_catalog.format_type(a.amoprighttype, NULL), a.amoppurpose, a.amopsortfamily)
  FROM pg_catalog.pg_amop a
 WHERE a.amopfamily OPERATOR(pg_catalog.=) ANY (
       SELECT c.opcfamily FROM members m JOIN pg_catalog.pg_opclass c ON c.oid OPERATOR(pg_catalog.=) m.objid
        WHERE m.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_opclass'::pg_catalog.regclass)
UNION ALL
SELECT pg_catalog.format('in %s: function %s (%s, %s) %s',
       pg_catalog.pg_describe_object('pg_catalog.pg_opfamily'::pg_catalog.regclass, a.amprocfamily, 0),
       a.amprocnum, pg_catalog.format_type(a.amproclefttype, NULL),
       pg_catalog.format_type(a.amprocrighttype, NULL), a.amproc::pg_catalog.regprocedure)
  FROM pg_catalog.pg_amproc a
 WHERE a.amprocfamily OPERATOR(pg_catalog.=) ANY (
       SELECT c.opcfamily FROM members m JOIN pg_catalog.pg_opclass c ON c.oid OPERATOR(pg_catalog.=) m.objid
        WHERE m.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_opclass'::pg_catalog.regclass)
UNION ALL
SELECT pg_catalog.format('type %s type %s category %s input %s output %s', t.oid::pg_catalog.regtype,
       t.typtype, t.typcategory, t.typinput, t.typoutput)
  FROM members m JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) m.objid
 WHERE m.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_type'::pg_catalog.regclass
UNION ALL
SELECT pg_catalog.format('cast (%s AS %s) function %s context %s method %s',
       pg_catalog.format_type(k.castsource, NULL), pg_catalog.format_type(k.casttarget, NULL),
       k.castfunc::pg_catalog.regprocedure, k.castcontext, k.castmethod)
  FROM pg_catalog.pg_cast k
 WHERE k.oid OPERATOR(pg_catalog.=) ANY (SELECT objid FROM members
        WHERE classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_cast'::pg_catalog.regclass)
    OR k.castfunc OPERATOR(pg_catalog.=) ANY (SELECT objid FROM members
        WHERE classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass)
ORDER BY 1};

my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
my $serial = 0;

# The snapshot of a database made by the statements, which is then dropped.
sub made_by
{
	my (@statements) = @_;
	my $db = 'quarvel_upgrade_' . ++$serial;
	fresh_database($admin, $db, without_extension => 1);
	my $dbh = connect_db($db);
	$dbh->do($_) for @statements;
	$dbh->do('SET search_path = public, pg_catalog');
	my $lines = $dbh->selectcol_arrayref($snapshot);
	my ($version) = $dbh->selectrow_array(q{SELECT extversion FROM pg_catalog.pg_extension WHERE extname = 'quarvel'});
	$dbh->disconnect;
	$admin->do("DROP DATABASE $db");
	return ($lines, $version);
}

my ($fresh) = made_by('CREATE EXTENSION quarvel');
ok(scalar(grep { /^function parse_check\(text\) returns text / } @$fresh), 'a fresh install: its functions, as the snapshot reads them')
	or diag(join "\n", @$fresh);
ok(scalar(grep { /^operator class / } @$fresh) && scalar(grep { /^in .*: function 1 / } @$fresh),
	'a fresh install: its operator class and the family\'s support functions');

for my $from (@released)
{
	my @paths = paths($from);
	ok(@paths, "from $from: a path to $current");
	for my $path (@paths)
	{
		my ($lines, $version) = made_by("CREATE EXTENSION quarvel VERSION '$from'",
			map { "ALTER EXTENSION quarvel UPDATE TO '$_'" } @$path[1 .. $#$path]);
		my $what = join ' -> ', @$path;
		is($version, $current, "$what: at $current");
		# the lines of one side only, so that a difference names itself
		my %count;
		$count{$_}++ for @$fresh;
		$count{$_}-- for @$lines;
		my @differ = map { ($count{$_} > 0 ? 'only fresh: ' : 'only updated: ') . $_ } sort grep { $count{$_} } keys %count;
		is_deeply(\@differ, [], "$what: the same objects as a fresh install");
	}
}

$admin->disconnect;
done_testing();
