#!/usr/bin/perl
# check-grammars.pl FRONT.xml RECOVERY.xml
#    Compares bison's reports (--xml) of the front end's grammar and the
#    recovering parser's, and fails, naming the difference, unless they have
#    the same tokens (names, codes, precedence) and the same rules in the
#    same order once the recovering parser's error rules (those with the
#    error token on their right side) are left out.
use strict;
use warnings;

die "usage: $0 FRONT.xml RECOVERY.xml\n" unless @ARGV == 2;

# the report's rules as "lhs: rhs ..." and its tokens as "name code prec assoc"
sub readReport
{
	my ($file) = @_;
	open(my $in, '<', $file) or die "$file: $!\n";
	local $/;
	my $xml = <$in>;
	my (@rules, @tokens);
	while ($xml =~ m{<rule number="\d+"[^>]*>\s*<lhs>([^<]*)</lhs>\s*<rhs>(.*?)</rhs>}gs)
	{
		my ($lhs, $rhs) = ($1, $2);
		my @symbols = $rhs =~ m{<symbol>([^<]*)</symbol>}g;
		push @rules, "$lhs: " . (@symbols ? "@symbols" : '%empty');
	}
	while ($xml =~ m{<terminal ([^>]*)/>}g)
	{
		my $attributes = $1;
		my %a = $attributes =~ m{([\w-]+)="([^"]*)"}g;
		push @tokens, join ' ', map { $_ // '-' } @a{qw(name token-number prec assoc)};
	}
	die "$file: no rules in the report\n" unless @rules;
	return (\@rules, \@tokens);
}

my ($frontRules, $frontTokens) = readReport($ARGV[0]);
my ($recoveryRules, $recoveryTokens) = readReport($ARGV[1]);
my @shared = grep { !/:(?:.* )?error(?: |$)/ } @$recoveryRules;
my @problems;

for my $i (0 .. ($#$frontRules > $#shared ? $#$frontRules : $#shared))
{
	my ($f, $r) = ($frontRules->[$i], $shared[$i]);
	next if defined $f && defined $r && $f eq $r;
	push @problems, sprintf("the front end's rule %d is %s, the recovering parser's in its place %s",
							$i, $f // '(none)', $r // '(none)');
	last;
}
my %front = map { $_ => 1 } @$frontTokens;
my %recovery = map { $_ => 1 } @$recoveryTokens;
push @problems, "a token of the front end's alone: $_" for grep { !$recovery{$_} } @$frontTokens;
push @problems, "a token of the recovering parser's alone: $_" for grep { !$front{$_} } @$recoveryTokens;

if (@problems)
{
	print STDERR "the two grammars differ other than by the error rules ($ARGV[0], $ARGV[1]):\n";
	print STDERR "  $_\n" for @problems;
	exit 1;
}
