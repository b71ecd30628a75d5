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
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use Test::More;
use IPC::Run ();

my $root = abs_path("$FindBin::Bin/../..");
chdir $root or die "$root: $!";

require_env('PGHOST');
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

# Makes dir/tree, with the packages' files in it, a private installation
# of the server (dir/postgres runs it).
sub private_installation
{
	my ($dir, @debs) = @_;
	-d $dir or mkdir $dir or die "$dir: $!";
	system('dpkg-deb', '-x', $_, "$dir/tree") == 0 or die "dpkg-deb -x $_" for @debs;
	system('bash', '-c', '. scripts/lib/private-install.sh && private_mirror "$1"', '_', $dir) == 0
		or die 'private_mirror';
	system("chmod -R a+rX $dir") == 0 or die 'chmod';
}

# Runs a bash script against a throwaway cluster of the private
# installation in dir, with the environment given; its exit status and output.
sub in_cluster
{
	my ($dir, $script, %env) = @_;
	my ($in, $out) = ('', '');
	local %ENV = (%ENV, %env, QUARVEL_PG_WRAPPER => "$dir/postgres");
	IPC::Run::run([ 'scripts/with-cluster.sh', 'bash', '-c', $script ], \$in, '>&', \$out);
	return ($? >> 8, $out);
}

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
}
# the scripts make install installs: the Makefile's DATA and DATA_built
my @scripts = map { s{^.*/}{}r } split ' ',
	`printf 'print-data:\n\t\@echo \$(DATA) \$(DATA_built)\n' | make -s --no-print-directory -f Makefile -f - print-data`;
my $extdir = '/usr/share/postgresql/15/extension';
ok((grep { $_ eq "quarvel--$default.sql" } @scripts) && (grep { $_ eq 'quarvel--1.0.sql' } @scripts),
	'the Makefile installs the first and the current version\'s scripts: ' . join(' ', @scripts));
is_deeply([ grep { m{^\Q$extdir\E/} } @{ $files{'postgresql-15-quarvel'} } ],
	[ sort map { "$extdir/$_" } 'quarvel.control', @scripts ],
	'postgresql-15-quarvel: the control file and every script make install installs');
ok((grep { $_ eq '/usr/lib/postgresql/15/lib/quarvel.so' } @{ $files{'postgresql-15-quarvel'} }),
	'postgresql-15-quarvel: the module');
is_deeply([ grep { m{^/usr/(bin|share/man)/} } @{ $files{'quarvel-tree'} } ],
	[ '/usr/bin/quarvel-tree', '/usr/share/man/man1/quarvel-tree.1.gz' ],
	'quarvel-tree: the client and its manual page');
like(`dpkg-deb -f $deb{'postgresql-15-quarvel'} Depends`, qr/(^|, )postgresql-15( |,|$)/,
	'postgresql-15-quarvel depends on the server');
# The packaged files in a private installation: the server loads the
# packaged module, and the client of the package talks to it.
private_installation($work, @deb{ sort keys %deb });
my $man = `zcat $work/tree/usr/share/man/man1/quarvel-tree.1.gz`;
like($man, qr/^\.TH QUARVEL-TREE 1 /m, 'the manual page is section 1');
my @options = sort `$root/quarvel-tree --help` =~ /^ {2}(?:-\w, | {4})(--[a-z-]+)/mg;
ok(@options > 5, 'the help lists options: ' . join(' ', @options));
is_deeply([ grep { my $o = s/-/\\-/gr; $man !~ /^\.B .*\Q$o\E/m } @options ], [],
	'the manual page has an entry for every option of the help');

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
my ($status, $out) = in_cluster($work, $check, WORK => $work, ROOT => $root);
is($status, 0, 'the packaged extension and client run') or diag($out);
my %got;
push @{ $got{$1} }, $2 while $out =~ /^(\w+)=(.*)$/mg;
is_deeply($got{version}, [$default], "CREATE EXTENSION quarvel: $default");
is_deeply($got{loaded}, ['yes'], 'the server runs the packaged module');
my @versions = map { s/:.*//r } @{ $got{updated} // [] };
ok(@versions >= 2 && $versions[0] eq '1.0', 'every version is available, from 1.0 on: ' . join(' ', @versions));
is_deeply([ grep { !/:\Q$default\E$/ } @{ $got{updated} // [] } ], [],
	"every version updates to $default with ALTER EXTENSION quarvel UPDATE");
is_deeply($got{client}, ['same'], 'the packaged client prints what the tree\'s prints for examples/worked.qv');

# A package upgrade: the previous release's packages (its tree at the commit
# before the one that made the current version the default, built with this
# packaging) hold a database in use; the current packages replace their
# files while the server runs, as dpkg does; the database works at its old
# version on the new module, then after ALTER EXTENSION quarvel UPDATE.
SKIP: {
	my ($opened) = `git log -1 --format=%H -G'^default_version' -- quarvel.control 2>/dev/null` =~ /(\w+)/;
	my ($previous) = $opened ? `git show $opened^:quarvel.control 2>/dev/null` =~ /^default_version\s*=\s*'([^']+)'/m : ();
	skip 'no earlier version in the history (a shallow clone?)', 1 unless $previous;

	my $old = "$work/previous/quarvel-$previous";
	mkdir "$work/previous" or die $!;
	mkdir $old or die $!;
	system("git archive $opened^ | tar -x -C $old") == 0 or die 'git archive';
	system('cp', '-r', 'debian', $old) == 0 or die 'cp debian';
	open(my $fh, '>', "$old/debian/changelog") or die $!;
	print $fh "quarvel ($previous) unstable; urgency=medium\n\n  * The release $previous.\n\n"
		. " -- quarvel maintainers <maintainers\@users.noreply.c-seed-76e7841f.example>  Mon, 04 Jan 2027 00:00:00 +0000\n";
	close $fh;
	system("chmod -R a+rX $work/previous") == 0 or die 'chmod';
	my $log = `cd $old && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b -j4 2>&1`;
	is($?, 0, "the packages of $previous build") or diag($log);
	my $arch = `dpkg --print-architecture` =~ s/\s+//r;

	my $up = "$work/upgrade";
	private_installation($up, map { "$work/previous/${_}_${previous}_$arch.deb" } qw(postgresql-15-quarvel quarvel-tree));

	my $upgrade = <<'SH';
set -eu
q() { psql -X -q -At -v ON_ERROR_STOP=1 "$@"; }
q <<'SQL'
CREATE EXTENSION quarvel;
CREATE TABLE submission (
    id int PRIMARY KEY,
    source text NOT NULL,
    problem text GENERATED ALWAYS AS (parse_check(source)) STORED,
    shingles integer[] GENERATED ALWAYS AS (parse_shingles(source)) STORED);
CREATE INDEX submission_shingles ON submission USING gin (shingles shingle_ops);
CREATE INDEX submission_fingerprint ON submission (parse_fingerprint(source));
INSERT INTO submission (id, source)
SELECT i, format('int f%s(int x;) { int k = %s;; loop tick(1); end; g(1); return x * k; };', i % 7, i)
FROM generate_series(1, 200) i;
INSERT INTO submission VALUES (201, 'int f(int x;) { return x');
CREATE VIEW nodes AS SELECT s.id, t.nodename FROM submission s, parse_tree(s.source) t;
SQL
use() {
    q <<'SQL'
SET enable_seqscan = off;
SELECT 'state=' || concat_ws(' ',
    (SELECT extversion FROM pg_extension WHERE extname = 'quarvel'),
    (SELECT count(*) FROM submission WHERE problem IS NOT NULL),
    (SELECT count(*) FROM submission s, submission q WHERE q.id = 1 AND s.shingles %~ q.shingles),
    (SELECT count(*) FROM submission WHERE parse_fingerprint(source) = (SELECT parse_fingerprint(source) FROM submission WHERE id = 8)),
    (SELECT count(*) FROM nodes WHERE id = 3),
    (SELECT count(*) FROM parse_diagnostics((SELECT source FROM submission WHERE id = 201))),
    (SELECT count(*) FROM submission, parse_matches(source, '(loopStmt) @l') WHERE id <= 10));
SQL
}
use
# as dpkg upgrades a package: the old package's files that the new one
# lacks go, the new one's files take the place of the old ones
for deb in "$OLD"/*_"$ARCH".deb; do
    dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '/$' | sed 's#^\./##' >>"$UP/old.list"
done
for deb in "$NEW"/postgresql-15-quarvel_*_"$ARCH".deb "$NEW"/quarvel-tree_*_"$ARCH".deb; do
    dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '/$' | sed 's#^\./##' >>"$UP/new.list"
    dpkg-deb -x "$deb" "$UP/tree"
done
sort -u "$UP/old.list" | comm -23 - <(sort -u "$UP/new.list") | while read -r f; do rm -f "$UP/tree/$f"; done
chmod -R a+rX "$UP/tree"
use
q -c 'ALTER EXTENSION quarvel UPDATE'
use
echo "client=$("$UP/tree/usr/bin/quarvel-tree" examples/worked.qv | cmp -s - "$WORK/tree.out" && echo same || echo differs)"
SH
	($status, $out) = in_cluster($up, $upgrade,
		WORK => $work, UP => $up, OLD => "$work/previous", NEW => "$work/dist", ARCH => $arch);
	is($status, 0, "a database at $previous through the package upgrade") or diag($out);
	my @states = $out =~ /^state=(.*)$/mg;
	my @figures = map { s/^\S+ //r } @states;
	is_deeply([ map { s/ .*//r } @states ], [ $previous, $previous, $default ],
		"the database stays at $previous when the packages are upgraded, then updates to $default");
	ok(@figures == 3 && $figures[0] eq $figures[1] && $figures[1] eq $figures[2],
		'the same answers before the upgrade, on the new module and after the update: '
		. join(' | ', @figures)) or diag($out);
	like($figures[0] // '', qr/^1 200 200 [1-9]\d* [1-9]\d* 10$/,
		'the answers: one rejected program, the indexes find the alike and the same fingerprint, the view, diagnostics and matches work');
	like($out, qr/^client=same$/m, 'the upgraded client prints what the tree\'s prints');
}

done_testing();
