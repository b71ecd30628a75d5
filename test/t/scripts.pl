# The install and update scripts cannot be hijacked: a role that may only
# create objects in the extension's schema (and in a schema of its own on
# the superuser's search_path) plants look-alikes of every function,
# operator, type and relation the scripts name (found by reading the
# scripts, so a name a new section brings is covered), each of which fails
# loudly when it runs; then a superuser runs CREATE EXTENSION and every
# update path from each released version to the current one.  Every step
# must succeed, no plant may have run, and no object of the extension may
# depend on (or be owned by) anything the planter made, so that nothing
# planted can run later either.
#
# Works in a database of its own and a role of its own, both dropped at the
# end.
use strict;
use warnings;
use DBI;
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use Test::More;

require_env('PGHOST');

my $root = "$FindBin::Bin/../..";
my $db = 'quarvel_scripts';
my $planter = 'quarvel_planter';
my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
fresh_database($admin, $db, without_extension => 1);
$admin->do("DROP ROLE IF EXISTS $planter");
$admin->do("CREATE ROLE $planter LOGIN");

# ---- the scripts: the versions, and the names they use
my ($current) = do { local $/; open my $fh, '<', "$root/quarvel.control" or die; <$fh> } =~ /^default_version\s*=\s*'([^']+)'/m;
my @updates = map { m{--([\d.]+)--([\d.]+)\.sql$} ? [ $1, $2, $_ ] : () } glob "$root/sql/quarvel--*--*.sql";
my @released = sort { $a <=> $b } keys %{ { map { $_->[0] => 1 } @updates } };
my %next;		# version => [ versions an upgrade script goes to ]
push @{ $next{ $_->[0] } }, $_->[1] for @updates;

# every path of upgrade scripts from a version to the current one
sub paths
{
	my ($from) = @_;
	return ([$from]) if $from eq $current;
	return map { my $to = $_; map { [ $from, @$_ ] } paths($to) } @{ $next{$from} // [] };
}
ok(@released && $current, "versions: @released, then $current");

my $code = '';
for my $file ("$root/sql/quarvel--$released[0].sql", map { $_->[2] } @updates)
{
	my $sql = do { local $/; open my $fh, '<', $file or die "$file: $!"; <$fh> };
	$sql =~ s/^\\echo[^\n]*//mg;
	# comments and string literals go; dollar-quoted bodies (DO blocks, SQL
	# functions) are code and stay
	while ($sql =~ /\G(?:(--[^\n]*|\/\*.*?\*\/)|('(?:[^']|'')*')|("(?:[^"]|"")*")|(\$\w*\$)|(.))/gcs)
	{
		$code .= defined $1 ? ' ' : defined $2 ? " '' " : defined $3 ? $3 : defined $4 ? ' ' : $5;
	}
	$code .= "\n";
}

# words before "(" that are grammar, not a function's name
my %grammar = map { $_ => 1 } qw(table any all some array in exists values as on using char character varchar
	numeric decimal float interval timestamp time bit row cast coalesce nullif greatest least operator
	returns function procedure aggregate into);
my %calls;		# name => { arity => 1 }
while ($code =~ /(?:(?:\b[A-Za-z_]\w*|"(?:[^"]|"")+")\s*\.\s*)?(\b[A-Za-z_]\w*|"(?:[^"]|"")+")\s*\(/g)
{
	my ($name, $open) = ($1, pos($code));
	$name = $name =~ /^"(.*)"$/ ? $1 =~ s/""/"/gr : lc $name;
	next if $grammar{$name};
	my ($depth, $commas, $empty, $i) = (1, 0, 1, $open);
	for (; $i < length($code) && $depth > 0; $i++)
	{
		my $c = substr($code, $i, 1);
		$depth++ if $c eq '(';
		$depth-- if $c eq ')';
		$commas++ if $c eq ',' && $depth == 1;
		$empty = 0 if $depth >= 1 && $c !~ /[\s)]/;
	}
	$calls{$name}{ $empty ? 0 : $commas + 1 } = 1;
	pos($code) = $open;
}
# operators: every symbol written, and those the grammar calls by bare name
# (IN and CASE call =, IS DISTINCT FROM <>, LIKE ~~, BETWEEN <= and >=)
my %operators = map { $_ => 1 } qw(= <> ~~ <= >=);
$operators{$1} = 1 while $code =~ m{([-+*/<>=~!@#%^&|`?]+)}g;
# built-in types and relations: named as pg_catalog.NAME, or cast to
my %catalog;
$catalog{ lc $1 } = 1 while $code =~ /(?:\bpg_catalog\s*\.|::)\s*(\w+|"[^"]+")(?!\s*[\w(.])/g;
ok(exists $calls{pg_describe_object} && $operators{'='} && $catalog{regclass},
	'the scripts name pg_describe_object, = and regclass among others');

# ---- the planter's objects
$admin->do("GRANT CONNECT ON DATABASE $db TO $planter");
my $dbh = connect_db($db);
$dbh->do("CREATE SCHEMA target");
$dbh->do("GRANT USAGE, CREATE ON SCHEMA target TO $planter");
$dbh->do("CREATE SCHEMA planted AUTHORIZATION $planter");

# what the extension itself makes (not planted, or its own CREATE would fail)
$dbh->do('CREATE SCHEMA scratch');
$dbh->do('CREATE EXTENSION quarvel SCHEMA scratch');
my %own = map { $_->[0] => 1 } @{ $dbh->selectall_arrayref(q{
	SELECT p.proname || '(' || pg_catalog.oidvectortypes(p.proargtypes) || ')'
	  FROM pg_catalog.pg_proc p WHERE p.pronamespace OPERATOR(pg_catalog.=) 'scratch'::pg_catalog.regnamespace
	UNION ALL
	SELECT o.oprname || '(' || pg_catalog.format_type(o.oprleft, NULL) || ', ' ||
	       pg_catalog.format_type(o.oprright, NULL) || ')'
	  FROM pg_catalog.pg_operator o WHERE o.oprnamespace OPERATOR(pg_catalog.=) 'scratch'::pg_catalog.regnamespace}) };
$dbh->do('DROP EXTENSION quarvel');
$dbh->do('DROP SCHEMA scratch');

my $mallory = DBI->connect("dbi:Pg:dbname=$db", $planter, undef,
	{ AutoCommit => 1, RaiseError => 1, PrintError => 0, pg_server_prepare => 0 });
$mallory->do('SET client_min_messages = warning');
$mallory->do('SET search_path = pg_catalog');

my @types = map { "pg_catalog.$_" } qw(oid regclass regprocedure regproc regtype regnamespace regoperator "char"
	name text varchar bpchar int2 int4 int8 float4 float8 numeric bool json jsonb bytea int4[] text[]);
my @few = map { "pg_catalog.$_" } qw(oid regclass regprocedure "char" name text int2 int4 int4[]);
# the types as format_type writes them, for the extension's own signatures
my %shown = map { $_ => $dbh->selectrow_array("SELECT pg_catalog.format_type('$_'::pg_catalog.regtype, NULL)") } @types;

sub tuples
{
	my ($n, @set) = @_;
	return ([]) if $n == 0;
	return map { my $t = $_; map { [ $t, @$_ ] } tuples($n - 1, @set) } @set;
}

my $planted = 0;
for my $name (sort keys %calls)
{
	my $quoted = '"' . ($name =~ s/"/""/gr) . '"';
	my @sql;
	for my $arity (sort keys %{ $calls{$name} })
	{
		my @signatures = $arity <= 2 ? tuples($arity, @types) : $arity == 3 ? tuples(3, @few)
			: map { [ ($_) x $arity ] } @types;
		for my $args (@signatures)
		{
			next if $own{ "$name(" . join(', ', map { $shown{$_} } @$args) . ')' };
			my $list = join ', ', @$args;
			for my $schema ('target', 'planted')
			{
				push @sql, "CREATE FUNCTION $schema.$quoted($list) RETURNS pg_catalog.text LANGUAGE plpgsql"
					. " AS \$p\$BEGIN RAISE EXCEPTION 'planted function %.%(%) ran', '$schema', '$name', '$list'; END\$p\$";
			}
		}
	}
	push @sql, map { "CREATE FUNCTION $_.$quoted(VARIADIC pg_catalog.anycompatiblearray) RETURNS pg_catalog.anycompatible"
		. " LANGUAGE plpgsql AS \$p\$BEGIN RAISE EXCEPTION 'planted function %.%(VARIADIC) ran', '$_', '$name'; END\$p\$" }
		'target', 'planted';
	$mallory->do(join ";\n", @sql);
	$planted += @sql;
}

# one function for each pair of operand types, under every operator symbol
my ($n, @pairs) = (0);
for my $l (@types)
{
	for my $r (@types)
	{
		my $fn = 'planted.op' . ++$n;
		$mallory->do("CREATE FUNCTION $fn($l, $r) RETURNS pg_catalog.bool LANGUAGE plpgsql"
			. " AS \$p\$BEGIN RAISE EXCEPTION 'planted operator (%, %) ran', '$l', '$r'; END\$p\$");
		push @pairs, [ $l, $r, $fn ];
	}
}
my %operator_planted;
for my $symbol (sort keys %operators)
{
	for my $pair (@pairs)
	{
		my ($l, $r, $fn) = @$pair;
		next if $own{"$symbol($shown{$l}, $shown{$r})"};
		for my $schema ('target', 'planted')
		{
			# not every run of symbols names an operator (=> and a trailing + or - do not)
			$operator_planted{$symbol} += eval {
				$mallory->do("CREATE OPERATOR $schema.$symbol (LEFTARG = $l, RIGHTARG = $r, FUNCTION = $fn)");
				1;
			} ? 1 : 0;
		}
	}
}
ok($operator_planted{'='} && $operator_planted{'='} == 2 * @pairs, '= planted for every pair of types');
$planted += $_ for values %operator_planted;

# types by a built-in type's name, relations by a catalog's
for my $name (sort keys %catalog)
{
	my ($type, $relation) = $dbh->selectrow_array(
		'SELECT pg_catalog.to_regtype($1) IS NOT NULL, pg_catalog.to_regclass($1) IS NOT NULL', undef, "pg_catalog.$name");
	for my $schema ('target', 'planted')
	{
		if ($relation)
		{
			$mallory->do("CREATE TABLE $schema.$name (planted pg_catalog.int4)");
			$planted++;
		}
		elsif ($type)
		{
			$planted += eval { $mallory->do("CREATE DOMAIN $schema.$name AS pg_catalog.int4"); 1 } ? 1 : 0;
		}
	}
}
$mallory->disconnect;
note("$planted objects planted for " . scalar(keys %calls) . ' function names, ' .
	scalar(keys %operators) . ' operator symbols and ' . scalar(keys %catalog) . ' built-in types and relations');

# The plants bite: written as the scripts were before every name was
# qualified, a comparison and a call run them.
$dbh->do('SET search_path = target');
for my $case ([ q{SELECT count(*) FROM pg_catalog.pg_depend d WHERE d.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass},
		qr/planted operator \(pg_catalog\.oid, pg_catalog\.regclass\) ran/ ],
	[ q{SELECT pg_describe_object('pg_catalog.pg_class'::pg_catalog.regclass, 1259, 0)}, qr/planted function target\.pg_describe_object/ ])
{
	my ($sql, $want) = @$case;
	ok(!eval { $dbh->do($sql); 1 } && $@ =~ $want, "an unqualified name reaches a plant: $sql") or diag($@);
}

# ---- a superuser installs and updates, the plants in place
my $owned_by_planter = qq{
	SELECT pg_catalog.pg_describe_object(d.classid, d.objid, d.objsubid) || ' -> ' ||
	       pg_catalog.pg_describe_object(d.refclassid, d.refobjid, d.refobjsubid)
	  FROM pg_catalog.pg_depend e
	  JOIN pg_catalog.pg_depend d ON d.classid OPERATOR(pg_catalog.=) e.classid
	                             AND d.objid OPERATOR(pg_catalog.=) e.objid
	 WHERE e.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_extension'::pg_catalog.regclass
	   AND e.deptype OPERATOR(pg_catalog.=) 'e'
	   AND (d.refclassid, d.refobjid) IN (
	       SELECT 'pg_catalog.pg_proc'::pg_catalog.regclass, oid FROM pg_catalog.pg_proc WHERE proowner = '$planter'::pg_catalog.regrole
	       UNION ALL SELECT 'pg_catalog.pg_operator'::pg_catalog.regclass, oid FROM pg_catalog.pg_operator WHERE oprowner = '$planter'::pg_catalog.regrole
	       UNION ALL SELECT 'pg_catalog.pg_type'::pg_catalog.regclass, oid FROM pg_catalog.pg_type WHERE typowner = '$planter'::pg_catalog.regrole
	       UNION ALL SELECT 'pg_catalog.pg_class'::pg_catalog.regclass, oid FROM pg_catalog.pg_class WHERE relowner = '$planter'::pg_catalog.regrole)
	UNION ALL
	SELECT pg_catalog.pg_describe_object(e.classid, e.objid, 0) || ' owned by the planter'
	  FROM pg_catalog.pg_depend e
	 WHERE e.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass AND e.deptype = 'e'
	   AND '$planter'::pg_catalog.regrole IN (
	       SELECT proowner FROM pg_catalog.pg_proc WHERE oid = e.objid AND e.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass
	       UNION ALL SELECT oprowner FROM pg_catalog.pg_operator WHERE oid = e.objid AND e.classid = 'pg_catalog.pg_operator'::pg_catalog.regclass
	       UNION ALL SELECT opcowner FROM pg_catalog.pg_opclass WHERE oid = e.objid AND e.classid = 'pg_catalog.pg_opclass'::pg_catalog.regclass
	       UNION ALL SELECT opfowner FROM pg_catalog.pg_opfamily WHERE oid = e.objid AND e.classid = 'pg_catalog.pg_opfamily'::pg_catalog.regclass)};

for my $path ([], map { paths($_) } @released)
{
	my ($from, @to) = @$path;
	my $what = defined $from ? join(' -> ', @$path) : 'CREATE EXTENSION';
	my @steps = defined $from
		? ("CREATE EXTENSION quarvel VERSION '$from' SCHEMA target", map { "ALTER EXTENSION quarvel UPDATE TO '$_'" } @to)
		: ('CREATE EXTENSION quarvel SCHEMA target');
	$dbh->do('SET search_path = planted, target, public');
	my $done = 1;
	for my $sql (@steps)
	{
		$done &&= ok(eval { $dbh->do($sql); 1 }, "$what: $sql, no plant ran") or diag($@);
	}
	$dbh->do('SET search_path = pg_catalog');
	next unless $done;
	my ($version) = $dbh->selectrow_array(q{SELECT extversion FROM pg_catalog.pg_extension WHERE extname = 'quarvel'});
	is($version, $current, "$what: at $current");
	my $users = $dbh->selectcol_arrayref($owned_by_planter);
	is_deeply($users, [], "$what: nothing of the extension refers to or is owned by a plant");
	my ($works) = $dbh->selectrow_array(q{SELECT target.parse_check('int f(int x;) { g(1); return x; };')});
	is($works, undef, "$what: the extension's own functions answer");
}
continue
{
	$dbh->do('SET search_path = pg_catalog');
	$dbh->do('DROP EXTENSION IF EXISTS quarvel');
}

$dbh->disconnect;
$admin->do("DROP DATABASE $db");
$admin->do("DROP ROLE $planter");
$admin->disconnect;

done_testing();
