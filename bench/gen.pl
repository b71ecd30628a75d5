#!/usr/bin/perl
# Makes the benchmark inputs, the same bytes on every machine (a fixed linear
# congruential generator, no dependence on Perl's own rand).
#
#   gen.pl program BYTES     a program of at least BYTES bytes: whole functions
#                            of 200-600 statements each (calls, declarations,
#                            loops), indented and one statement a line
#   gen.pl json BYTES        a JSON array of objects of exactly BYTES bytes
#   gen.pl lines N           the first N lines of a program, one a line
#
# A program stays well inside the parser's stack: the function list nests
# (2 entries per pending function) and so does a body (2 per statement), so
# functions are kept under 2,000 and bodies under 700 statements.
use strict;
use warnings;

my $seed = 20240601;
sub rnd {
    my $n = shift;
    $seed = ($seed * 1103515245 + 12345) % 2147483648;
    return int($seed / 65536) % $n;
}

my @verbs = qw(read write parse load store count scale tick log run step emit
               check open close fetch push pop merge sort scan send flush trim);
my @nouns = qw(Record Value Buffer Index Node Table Entry Token Frame Block
               Queue Stack Header Offset Cursor Packet Stream Window Chunk);
my @words = qw(start stop ready done retry warmup phase alpha beta gamma delta
               epsilon idle busy error final pending closed opened);

sub pick { my ($list) = @_; $list->[rnd(scalar @$list)] }
sub name { my $s = pick(\@verbs) . pick(\@nouns); $s .= rnd(10) if rnd(3) == 0; $s }
sub var  { my $s = lc(pick(\@nouns)); $s .= rnd(100) if rnd(2); $s }
sub const {
    return rnd(3) ? rnd(100000) : "'" . pick(\@words) . (rnd(2) ? rnd(10) : '') . "'";
}
sub type { (qw(int int int float void))[rnd(5)] }

sub simple {
    my $r = rnd(100);
    return name() . '(' . rnd(10000) . ');' if $r < 45;
    return name() . "('" . pick(\@words) . "');" if $r < 65;
    return 'int ' . var() . ' = ' . const() . ';;' if $r < 85;
    return 'float ' . var() . ';;';
}

sub stmt {
    my ($indent, $depth) = @_;
    if ($depth < 2 && rnd(100) < 12) {
        my @inner = map { stmt($indent . '    ', $depth + 1) } 1 .. 1 + rnd(4);
        return "${indent}loop\n" . join('', @inner) . "${indent}end;\n";
    }
    return $indent . simple() . "\n";
}

sub expr {
    my @terms = map {
        my $r = rnd(3);
        $r == 0 ? var() : $r == 1 ? name() . '(' . const() . ')' : const()
    } 1 .. 1 + rnd(4);
    my $e = shift @terms;
    $e .= (rnd(2) ? ' * ' : ' / ') . $_ for @terms;
    return $e;
}

sub function {
    my $param = rnd(2) ? type() . ' ' . var() . ';' : type() . ' ' . var() . ' = ' . const() . ';';
    my $body = join('', map { stmt('    ', 0) } 1 .. 200 + rnd(401));
    return type() . ' ' . name() . "($param) {\n$body    return " . expr() . ";\n};\n";
}

# ---- dense: the worked example's style, about 2 bytes of source per node:
# names of 1-4 letters, small constants, single blanks, a function a line
my @short = map { chr(97 + $_) } 0 .. 25;
sub sname {
    my $s = pick(\@short);
    $s .= pick(\@short) for 1 .. rnd(4);
    return $s =~ /^(int|end|loop|void)$/ ? "${s}x" : $s;    # not a keyword
}
sub dconst { rnd(3) ? rnd(10 ** (1 + rnd(5))) : "'" . sname() . "'" }
sub dsimple {
    my $r = rnd(100);
    return sname() . '(' . dconst() . ');' if $r < 55;
    return type() . ' ' . sname() . ' = ' . dconst() . ';;' if $r < 80;
    return type() . ' ' . sname() . ';;';
}
sub dstmt {
    my ($depth) = @_;
    if ($depth < 2 && rnd(100) < 10) {
        return 'loop ' . join(' ', map { dstmt($depth + 1) } 1 .. 1 + rnd(4)) . ' end;';
    }
    return dsimple();
}
sub dterm { my $r = rnd(3); $r == 0 ? sname() : $r == 1 ? sname() . '(' . dconst() . ')' : dconst() }
sub dfunction {
    my $param = type() . ' ' . sname() . (rnd(2) ? ';' : ' = ' . dconst() . ';');
    my $body = join(' ', map { dstmt(0) } 1 .. 200 + rnd(401));
    my $e = dterm();
    $e .= (rnd(2) ? ' * ' : ' / ') . dterm() for 1 .. rnd(4);
    return type() . ' ' . sname() . "($param) { $body return $e; };\n";
}

# ---- deep: loops nested 200-400 levels (one statement before each inner
# loop), and a return of a '*' chain of 500-2,000 terms.  On the parser's
# stack: 3 entries a loop level, 2 a chain term, 2 a pending function.
sub deepfunction {
    my $levels = 200 + rnd(201);
    my $open = join('', map { 'loop ' . dsimple() . ' ' } 1 .. $levels);
    my $close = 'end; ' x $levels;
    my $e = dterm();
    $e .= ' * ' . dterm() for 1 .. 500 + rnd(1501);
    return type() . ' ' . sname() . '(' . type() . ' ' . sname() . ";) {\n"
        . $open . dsimple() . ' ' . $close . "\nreturn $e;\n};\n";
}

# ---- short lines: statements of about 16 bytes, one a line
sub shortline {
    my $r = rnd(3);
    return name() . '(' . rnd(1000) . ');' if $r == 0;
    return 'int ' . var() . ' = ' . rnd(100) . ';;' if $r == 1;
    return name() . "('" . pick(\@words) . "');";
}

sub program {
    my ($make, $n) = @_;
    my $size = 0;
    while ($size < $n) { my $f = $make->(); print $f; $size += length $f; }
}

my ($kind, $n) = @ARGV;
die "usage: $0 program|indented|dense|deep BYTES | json BYTES | lines N | short N\n" unless $kind && defined $n && $n =~ /^\d+$/;

if ($kind eq 'program' || $kind eq 'indented') {
    program(\&function, $n);
} elsif ($kind eq 'dense') {
    program(\&dfunction, $n);
} elsif ($kind eq 'deep') {
    program(\&deepfunction, $n);
} elsif ($kind eq 'short') {
    print shortline(), "\n" for 1 .. $n;
} elsif ($kind eq 'lines') {
    my $count = 0;
    while ($count < $n) {
        for my $line (split /\n/, function()) {
            last if $count++ >= $n;
            print "$line\n";
        }
    }
} elsif ($kind eq 'json') {
    my $out = '[';
    while (1) {
        my $o = sprintf('{"id":%d,"kind":"%s","name":"%s","args":[%d,"%s",%s],"line":%d,'
                        . '"scope":{"depth":%d,"inLoop":%s,"owner":"%s"}}',
                        rnd(1000000), (qw(call decl loop return))[rnd(4)], name(), rnd(10000),
                        pick(\@words), rnd(2) ? 'true' : 'null', rnd(100000), rnd(5),
                        rnd(2) ? 'true' : 'false', name());
        last if length($out) + length($o) + 3 > $n;
        $out .= (length($out) > 1 ? ",\n" : '') . $o;
    }
    $out .= ' ' x ($n - length($out) - 1) . ']';
    print $out;
} else {
    die "$0: unknown kind $kind\n";
}
