# The release metadata says what the control file and the build say: the
# PGXN META.json (meta-spec 1.0.0), the Debian changelog's version, and
# debian/control as pg_buildext makes it from debian/control.in.
use strict;
use warnings;
use FindBin;
use JSON::PP;
use Test::More;

my $root = "$FindBin::Bin/../..";

sub slurp
{
	my ($path) = @_;
	open(my $fh, '<', "$root/$path") or die "$path: $!";
	local $/;
	return scalar <$fh>;
}

my $control = slurp('quarvel.control');
my %control = $control =~ /^(\w+)\s*=\s*'([^']*)'/mg;
my $default = $control{default_version};
ok(defined $default && $default =~ /^\d+\.\d+(\.\d+)?$/, "the control file names a default version ($default)");
# PGXN versions are semantic versions: 1.6 is 1.6.0
(my $semver = $default) =~ s/^(\d+\.\d+)$/$1.0/;

my ($extension) = slurp('Makefile') =~ /^EXTENSION\s*=\s*(\S+)/m;
my ($extversion) = slurp('Makefile') =~ /^EXTVERSION\s*=\s*(\S+)/m;
is($extversion, $default, 'the Makefile builds the script of the default version');

my $meta = eval { decode_json(slurp('META.json')) };
ok($meta, 'META.json is JSON') or diag($@);
$meta //= {};

subtest 'META.json has what meta-spec 1.0.0 requires' => sub {
	is($meta->{'meta-spec'}{version}, '1.0.0', 'meta-spec version');
	for my $key (qw(name abstract version maintainer license provides))
	{
		ok(defined $meta->{$key} && $meta->{$key} ne '', "$key is given");
	}
	like($meta->{version} // '', qr/^\d+\.\d+\.\d+$/, 'version is a semantic version');
	like($meta->{license} // '',
		qr/^(agpl_3|apache_1_1|apache_2_0|artistic_1|artistic_2|bsd|freebsd|gfdl_1_2|gfdl_1_3|gpl_1|gpl_2|gpl_3|lgpl_2_1|lgpl_3_0|mit|mozilla_1_0|mozilla_1_1|openssl|perl_5|postgresql|qpl_1_0|ssleay|sun|zlib|open_source|restricted|unrestricted|unknown)$/,
		'license is one of the names PGXN knows');
	ok(ref $meta->{provides} eq 'HASH' && %{ $meta->{provides} }, 'provides names an extension');
	for my $name (sort keys %{ $meta->{provides} // {} })
	{
		my $p = $meta->{provides}{$name};
		ok(defined $p->{file} && defined $p->{version}, "provides $name: file and version");
	}
};

subtest 'META.json agrees with the control file' => sub {
	is($meta->{name}, $extension, 'name is the extension');
	is($meta->{version}, $semver, "version is default_version $default");
	my $p = $meta->{provides}{$extension} // {};
	is($p->{version}, $semver, "provides $extension at default_version");
	ok(defined $p->{file} && -f "$root/$p->{file}", "provides $extension: its file exists");
	ok(!defined $p->{docfile} || -f "$root/$p->{docfile}", "provides $extension: its docfile exists");
	is(lc($p->{abstract} // ''), lc($control{comment}), 'its abstract is the control file\'s comment');
	is(lc($meta->{abstract}), lc($control{comment}), 'the abstract is the control file\'s comment');
};

my @pgversions = grep { /\S/ && !/^#/ } split /\n/, slurp('debian/pgversions');
is_deeply(\@pgversions, ['15'], 'debian/pgversions: PostgreSQL 15');
like($meta->{prereqs}{runtime}{requires}{PostgreSQL} // '', qr/^>= 15\.0\.0, < 16\.0\.0$/,
	'META.json requires the PostgreSQL of debian/pgversions');

my ($changelog_version) = slurp('debian/changelog') =~ /^quarvel \(([^)]+)\)/;
(my $upstream = $changelog_version // '') =~ s/-[^-]+$//;
is($upstream, $default, "debian/changelog's newest version is default_version");

(my $generated = slurp('debian/control.in')) =~ s/PGVERSION/$pgversions[0]/g;
is(slurp('debian/control'), $generated,
	'debian/control is debian/control.in made for debian/pgversions (pg_buildext updatecontrol)');

done_testing();
