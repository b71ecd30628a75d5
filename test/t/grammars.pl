# The build's check of the two parsers' grammars: the recovering parser's
# (recovery.y's error rules added to grammar.y's rules) may differ from the
# front end's by its error rules alone.  Each case builds the recovering
# parser with the Makefile's own rule in a copy of the grammar files, one
# of them changed, and expects the build to fail naming the difference
# (or, unchanged or with one more error rule, to pass).
use strict;
use warnings;
use FindBin;
use File::Copy qw(copy);
use File::Temp qw(tempdir);
use Test::More;

my $root = "$FindBin::Bin/../..";
my @files = qw(Makefile src/grammar.y src/recovery.y src/derive-recovery.pl src/check-grammars.pl);

# change: what is done to the copy before the build; fails: what the build's error says, or
# undef when it passes
my @cases = (
	{ name => 'unchanged', change => sub { }, fails => undef },
	{
		name => 'a rule added to the recovering parser alone',
		change => sub { append_rule('src/recovery.y', 'fnCall', 'IDENT BOPEN BCLOSE') },
		fails => qr/the front end's rule 16 is const: INTCONST, the recovering parser's in its place fnCall: IDENT BOPEN BCLOSE/,
	},
	{
		name => 'a rule left out of the derived grammar',
		change => sub {
			derive();
			edit('src/recovery-grammar.y', sub { s/^\t\| IDENT\t+\{[^\n]*\n//m or die 'no expr: IDENT' });
		},
		fails => qr/the front end's rule 20 is expr: IDENT, the recovering parser's in its place expr: fnCall/,
	},
	{
		name => 'a token code changed in the derived grammar',
		change => sub {
			derive();
			edit('src/recovery-grammar.y', sub { s/\bSTAR 276\b/STAR 277/ or die 'no STAR 276' });
		},
		fails => qr/a token of the front end's alone: STAR 276 1 right/,
	},
	{
		name => 'one more error rule',
		change => sub { append_rule('src/recovery.y', 'loopStmt', 'LOOP error END') },
		fails => undef,
	},
);

my $dir;

sub edit
{
	my ($file, $how) = @_;
	open(my $in, '<', "$dir/$file") or die "$file: $!";
	local $_ = do { local $/; <$in> };
	close $in;
	$how->();
	open(my $out, '>', "$dir/$file") or die "$file: $!";
	print $out $_;
	close $out;
}

# a group of one alternative at the end of the file's rules section
sub append_rule
{
	my ($file, $name, $rule) = @_;
	edit($file, sub {
		s/\n%%\n(?![\s\S]*\n%%\n)/\n$name:\n\t$rule\t{ \$\$ = 0; }\n\t;\n\n%%\n/ or die 'no second %%';
	});
}

sub derive
{
	system("make -s -C '$dir' src/recovery-grammar.y >/dev/null 2>&1") == 0 or die 'derive failed';
	# later than its sources, so that the build takes it as it is
	utime(time + 2, time + 2, "$dir/src/recovery-grammar.y");
}

for my $case (@cases)
{
	$dir = tempdir(CLEANUP => 1);
	mkdir "$dir/src";
	copy("$root/$_", "$dir/$_") or die "$_: $!" for @files;
	$case->{change}->();
	my $output = qx{make -C '$dir' src/recovery.cpp 2>&1};
	my $status = $?;
	if (defined $case->{fails})
	{
		isnt($status, 0, "$case->{name}: the build fails");
		like($output, $case->{fails}, "$case->{name}: the build names the difference");
		ok(!-e "$dir/src/recovery.cpp", "$case->{name}: no recovering parser is left");
	}
	else
	{
		is($status, 0, "$case->{name}: the build passes") or diag $output;
	}
}
done_testing();
