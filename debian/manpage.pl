#!/usr/bin/perl
# Writes the manual page of quarvel-tree from its --help (standard input)
# and the sections of debian/quarvel-tree.sections ("[NAME]" heads roff text):
#
#   quarvel-tree --help | debian/manpage.pl VERSION DATE debian/quarvel-tree.sections
#
# The help's first line is the synopsis, the rest of its paragraph the
# description;
# "Options:" lists the options (an option at column 2 or 6, its text at
# column 25, a list inside the text further in, kept as it is laid out), and
# the paragraph on refused options becomes a list; every other paragraph is
# description, filled unless its lines are indented.
use strict;
use warnings;

my ($version, $date, $sections) = @ARGV;
die "usage: $0 VERSION DATE SECTIONS-FILE\n" unless defined $sections;

sub roff
{
	my ($text) = @_;
	$text =~ s/\\/\\e/g;
	$text =~ s/-/\\-/g;
	$text =~ s/^([.'])/\\&$1/mg;
	return $text;
}

# text lines: filled, or kept as laid out where indented past `fill`
sub block
{
	my ($fill, @lines) = @_;
	my ($out, $kept) = ('', 0);
	for my $line (@lines)
	{
		my $deeper = $line =~ /^ {$fill} +\S/;
		$out .= $deeper ? ".nf\n" : ".fi\n" if $deeper != $kept;
		$kept = $deeper;
		$line = substr($line, $fill) if $deeper;
		$line =~ s/^\s+// unless $deeper;
		$out .= roff($line) . "\n";
	}
	return $out . ($kept ? ".fi\n" : '');
}

my @paragraphs = split /\n[ \t]*\n/, do { local $/; <STDIN> };
my ($synopsis, $first) = (shift(@paragraphs) // '') =~ /^Usage: (quarvel-tree [^\n]*)\n(.*)$/s
	or die "$0: the help does not start with Usage: quarvel-tree\n";
my $description = ".PP\n" . roff($first) . "\n";
my $options = '';
for my $paragraph (@paragraphs)
{
	my @lines = split /\n/, $paragraph;
	if ($lines[0] eq 'Options:')
	{
		shift @lines;
		my @entry;
		my $flush = sub {
			return unless @entry;
			my ($tag, @text) = @entry;
			$options .= ".TP\n.B " . roff($tag) . "\n" . block(25, @text);
			@entry = ();
		};
		for my $line (@lines)
		{
			if ($line =~ /^ {2}(?: {4})?(-\S.*?)(?: {2,}(\S.*))?$/)
			{
				$flush->();
				@entry = ($1, defined $2 ? (' ' x 25) . $2 : ());
			}
			else
			{
				push @entry, $line;
			}
		}
		$flush->();
	}
	elsif ($lines[0] =~ /^Options that do not go together/)
	{
		$options .= ".PP\n" . roff(shift @lines) . "\n";
		my @items;
		for my $line (@lines)
		{
			if ($line =~ /^ {4}\S/ && @items) { $items[-1] .= ' ' . ($line =~ s/^\s+//r) }
			elsif ($line =~ /^ {2}\S/) { push @items, $line =~ s/^\s+//r }
			else { push @items, "\n$line" }
		}
		for my $item (@items)
		{
			$options .= $item =~ s/^\n// ? ".PP\n" . roff($item) . "\n" : ".IP \\(bu 2\n" . roff($item) . "\n";
		}
	}
	elsif (grep { /^\s/ } @lines)
	{
		$description .= ".PP\n" . block(0, @lines);
	}
	else
	{
		$description .= ".PP\n" . roff($paragraph) . "\n";
	}
}

open(my $fh, '<', $sections) or die "$sections: $!";
my $more = do { local $/; <$fh> };
$more =~ s/^\[([^]]+)\]$/.SH $1/mg;

print <<"ROFF";
.TH QUARVEL-TREE 1 "$date" "quarvel-tree $version" "User Commands"
.SH NAME
quarvel-tree \\- print the syntax tree of programs parsed by the quarvel extension
.SH SYNOPSIS
.B quarvel-tree
@{[ roff($synopsis =~ s/^quarvel-tree //r) ]}
.SH DESCRIPTION
$description.SH OPTIONS
$options$more
ROFF
