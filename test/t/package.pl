# The Debian packages, built by scripts/package.sh and installed into a
# private installation of the server: they hold every file an installation
# needs, the module they hold is the one the server loads, every version
# updates to the current one, and their client prints what the tree's does.
# Runs where the packaging tools are (debian/control's build dependencies,
# lintian); a machine without them skips it.  The packages are never
# installed for the machine: scripts/test.sh's own installation stays.
use strict;
use warnings;
use Cwd qw(abs_path);
use File::Temp qw(tempdir);
use FindBin;
use Test::More;
use IPC::Run ();

my $root = abs_path("$FindBin::Bin/../..");
chdir $root or die "$root: $!";

plan skip_all => 'no server (PGHOST not set)' unless $ENV{PGHOST};
# what scripts/package.sh would otherwise install with apt-get
for my $package (qw(build-essential dpkg-dev lintian))
{
	plan skip_all => "$package is not installed (scripts/package.sh installs the packaging tools)"
		unless `dpkg-query -W -f '\${Status}' $package 2>/dev/null` eq 'install ok installed';
}
plan skip_all => 'the build dependencies of debian/control are not installed (scripts/package.sh installs them)'
	unless system('dpkg-checkbuilddeps >/dev/null 2>&1') == 0;
-x "$root/quarvel-tree" or BAIL_OUT("$root/quarvel-tree is not built (run make)");

my $work = tempdir('quarvel-package-test.XXXXXX', TMPDIR => 1, CLEANUP => 1);
chmod 0755, $work;

my ($version) = `dpkg-parsechangelog -SVersion` =~ /(\S+)/;
my ($default) = do { local (@ARGV, $/) = ('quarvel.control'); <> } =~ /^default_version\s*=\s*'([^']+)'/m;

my $built = `scripts/package.sh $work/dist 2>&1`;
is($?, 0, 'scripts/package.sh builds both packages, lintian reports no error') or diag($built);
like($built, qr/during the build: All \d+ tests passed/, 'the build ran the regression suite against the packaged files');

my %deb = map { $_ => "$work/dist/${_}_${version}_" . `dpkg --print-architecture` =~ s/\s+//r . '.deb' }
	qw(postgresql-15-quarvel quarvel-tree);
ok(-f $deb{$_}, "$_ $version is in the named folder") for sort keys %deb;

# what each package holds, as dpkg lists it
my %files;
for my $package (sort keys %deb)
{
	$files{$package} = [ sort grep { !m{/$} } map { (split ' ')[5] =~ s{^\./}{/}r } `dpkg-deb -c $deb{$package}` ];
	system('dpkg-deb', '-x', $deb{$package}, "$work/tree") == 0 or die "dpkg-deb -x $deb{$package}";
}
my @scripts = map { s{^sql/}{}r } split /\n/, `git ls-files 'sql/quarvel--*.sql'`;
@scripts = map { s{^.*/}{}r } glob('sql/quarvel--1.0.sql sql/quarvel--*--*.sql') unless @scripts;
my $extdir = '/usr/share/postgresql/15/extension';
is_deeply([ grep { m{^\Q$extdir\E/} } @{ $files{'postgresql-15-quarvel'} } ],
	[ sort map { "$extdir/$_" } 'quarvel.control', "quarvel--$default.sql", @scripts ],
	'postgresql-15-quarvel: the control file, the current version\'s script and every script of the tree');
ok((grep { $_ eq '/usr/lib/postgresql/15/lib/quarvel.so' } @{ $files{'postgresql-15-quarvel'} }),
	'postgresql-15-quarvel: the module');
is_deeply([ grep { m{^/usr/(bin|share/man)/} } @{ $files{'quarvel-tree'} } ],
	[ '/usr/bin/quarvel-tree', '/usr/share/man/man1/quarvel-tree.1.gz' ],
	'quarvel-tree: the client and its manual page');
like(`dpkg-deb -f $deb{'postgresql-15-quarvel'} Depends`, qr/(^|, )postgresql-15( |,|$)/,
	'postgresql-15-quarvel depends on the server');
my $man = `zcat $work/tree/usr/share/man/man1/quarvel-tree.1.gz`;
like($man, qr/^\.TH QUARVEL-TREE "1"/m, 'the manual page is section 1');
like($man, qr/\\-\\-match/, 'the manual page has the options of the help');

# The packaged files in a private installation: the server loads the
# packaged module, and the client of the package talks to it.
system('bash', '-c', '. scripts/lib/private-install.sh && private_mirror "$1"', '_', $work) == 0
	or die 'private_mirror';
chmod 0755, $work;
system("chmod -R a+rX $work/tree") == 0 or die 'chmod';
my $check = <<'SH';
set -eu
q() { psql -X -q -At -v ON_ERROR_STOP=1 "$@"; }
. scripts/lib/private-install.sh
private_module_loaded "%$WORK/tree/usr/lib/postgresql/15/lib/quarvel.so" && echo loaded=yes
q -c 'CREATE EXTENSION quarvel'
echo "version=$(q -c "SELECT extversion FROM pg_extension WHERE extname = 'quarvel'")"
for v in $(q -c "SELECT version FROM pg_available_extension_versions WHERE name = 'quarvel' ORDER BY string_to_array(version, '.')::int[]"); do
    q -c 'DROP DATABASE IF EXISTS quarvel_package' -c 'CREATE DATABASE quarvel_package'
    q -d quarvel_package -c "CREATE EXTENSION quarvel VERSION '$v'" -c 'ALTER EXTENSION quarvel UPDATE'
    echo "updated=$v:$(q -d quarvel_package -c "SELECT extversion FROM pg_extension WHERE extname = 'quarvel'")"
done
"$WORK/tree/usr/bin/quarvel-tree" examples/worked.qv >"$WORK/packaged.out"
"$ROOT/quarvel-tree" examples/worked.qv >"$WORK/tree.out"
echo "client=$(cmp -s "$WORK/packaged.out" "$WORK/tree.out" && echo same || echo differs)"
SH
my ($in, $out) = ('', '');
{
	local $ENV{QUARVEL_PG_WRAPPER} = "$work/postgres";
	local $ENV{WORK} = $work;
	local $ENV{ROOT} = $root;
	IPC::Run::run([ 'scripts/with-cluster.sh', 'bash', '-c', $check ], \$in, '>&', \$out);
}
is($?, 0, 'the packaged extension and client run') or diag($out);
my %got;
push @{ $got{$1} }, $2 while $out =~ /^(\w+)=(.*)$/mg;
is_deeply($got{version}, [$default], "CREATE EXTENSION quarvel: $default");
is_deeply($got{loaded}, ['yes'], 'the server runs the packaged module');
my @versions = map { s/:.*//r } @{ $got{updated} // [] };
ok(@versions >= 2 && $versions[0] eq '1.0', 'every version is available, from 1.0 on: ' . join(' ', @versions));
is_deeply([ grep { !/:\Q$default\E$/ } @{ $got{updated} // [] } ], [],
	"every version updates to $default with ALTER EXTENSION quarvel UPDATE");
is_deeply($got{client}, ['same'], 'the packaged client prints what the tree\'s prints for examples/worked.qv');

done_testing();
