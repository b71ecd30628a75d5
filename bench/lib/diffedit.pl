#!/usr/bin/perl
# Makes pairs of versions for bench/diff.sh: each program of the input and
# an edited copy of it, with the number of edits planted, the same bytes on
# every machine (a fixed linear congruential generator).
#
#   diffedit.pl < programs.tsv > pairs.tsv
#
# Input: COPY text lines whose last field is a program laid out one
# statement a line (bench/corpus.pl, bench/gen.pl); output: COPY text lines
# "number, old, new, planted".  The edits, each counted as the rows a
# statement-level diff should give for it:
#   - in one function in five, the parameter renamed everywhere in the
#     function (one edit per occurrence: an update each);
#   - about one statement in ten (not loop, end or return): deleted (when
#     the statement after it in its list is another), followed by an
#     inserted call, or its first constant changed (a third each; one edit);
#   - one pair of neighbouring functions in ten swapped (one move).
use strict;
use warnings;

my $seed = 20270104;
sub rnd {
    my $n = shift;
    $seed = ($seed * 1103515245 + 12345) % 2147483648;
    return int($seed / 65536) % $n;
}

sub unescape { my $s = shift; $s =~ s/\\n/\n/g; $s =~ s/\\t/\t/g; $s =~ s/\\\\/\\/g; return $s }
sub escape { my $s = shift; $s =~ s/\\/\\\\/g; $s =~ s/\n/\\n/g; $s =~ s/\t/\\t/g; return $s }

sub statement { my $l = shift; return $l =~ /;\s*$/ && $l !~ /^\s*(end;|return\b|};)/ && $l !~ /^\S/ }
sub indent { my $l = shift; $l =~ /^(\s*)/; return length $1 }

# one function's lines edited; returns the lines and the edits planted
sub edit_function {
    my @l = @_;
    my $planted = 0;
    if (rnd(5) == 0 && $l[0] =~ /\(\s*\w+\s+(\w+)/) {
        my $name = $1;
        my $count = () = join("\n", @l) =~ /\b\Q$name\E\b/g;
        s/\b\Q$name\E\b/${name}r/g for @l;
        $planted += $count;
    }
    my @out = ($l[0]);
    for (my $i = 1; $i < @l; $i++) {
        my $line = $l[$i];
        if (!statement($line) || rnd(10) != 0) { push @out, $line; next }
        my $kind = rnd(3);
        if ($kind == 0 && $i + 1 < @l && statement($l[$i + 1]) && indent($l[$i + 1]) == indent($line)) {
            $planted++;
            next;
        }
        if ($kind == 1) {
            push @out, $line, (' ' x indent($line)) . 'noteLine(' . rnd(1000) . ');';
            $planted++;
            next;
        }
        if ($line =~ s/\b(\d+)\b/$1 + 1/e || $line =~ s/'(\w+)'/'$1z'/) { $planted++ }
        push @out, $line;
    }
    return (\@out, $planted);
}

my $n = 0;
while (my $row = <STDIN>) {
    chomp $row;
    my @f = split /\t/, $row;
    my $source = unescape($f[-1]);
    my (@functions, $current);
    for my $line (split /\n/, $source) {
        if ($line =~ /^(int|void|float)\b/) { push @functions, $current = [] }
        push @$current, $line if $current && $line ne '';
    }
    my ($planted, @edited) = (0);
    for my $fn (@functions) {
        my ($lines, $p) = edit_function(@$fn);
        push @edited, $lines;
        $planted += $p;
    }
    for (my $i = 0; $i + 1 < @edited; $i++) {
        next if rnd(10) != 0;
        @edited[$i, $i + 1] = @edited[$i + 1, $i];
        $planted++;
        $i++;
    }
    my $old = join("\n\n", map { join "\n", @$_ } @functions) . "\n";
    my $new = join("\n\n", map { join "\n", @$_ } @edited) . "\n";
    print join("\t", ++$n, escape($old), escape($new), $planted), "\n";
}
