#!/usr/bin/perl
# Makes a corpus for measuring which programs are alike (bench/similarity.sh,
# bench/similarity.md): families of one program and its variants, mixed
# among unrelated programs from the same generator, the same bytes on every
# machine (a fixed linear congruential generator, no dependence on Perl's
# own rand).
#
#   corpus.pl FAMILIES SIZE UNRELATED [SEED [VOCABULARY [FUNCTIONS [STATEMENTS]]]]
#
# writes one line per program in COPY's text format: program number, family
# number (\N for an unrelated program), member number (0 for the original)
# and the source.  Each family is an original and SIZE - 1 variants of it.
#
# A program is 3 to 7 functions (FUNCTIONS, as MIN-MAX) of 4 to 20
# statements (STATEMENTS) at the top level: calls of library
# functions (a vocabulary of 120 names drawn with Zipf weights, so a few
# names are in most programs, as print and read are), calls of the
# program's own functions, declarations and loops, and a return of one to
# three terms.  Every variant is made by all of these together:
#   - every name the program defines (functions, parameters, variables)
#     renamed consistently;
#   - every constant changed;
#   - another layout: indentation, line breaks and blanks, and stray bytes
#     (characters that start no token) between tokens;
#   - the functions in another order;
#   - about one statement in ten edited: deleted, replaced by a new
#     statement, or followed by an inserted one (a third each).
use strict;
use warnings;

my ($families, $size, $unrelated, $seed, $vocabulary, $functionRange, $statementRange) = @ARGV;
die "usage: $0 FAMILIES SIZE UNRELATED [SEED [VOCABULARY [FUNCTIONS [STATEMENTS]]]]\n" unless defined $unrelated;
my ($fewestFunctions, $mostFunctions) = split /-/, $functionRange // '3-7';
my ($fewestStatements, $mostStatements) = split /-/, $statementRange // '4-20';
$seed //= 20261225;

sub rnd {
    my $n = shift;
    $seed = ($seed * 1103515245 + 12345) % 2147483648;
    return int($seed / 65536) % $n;
}
sub chance { rnd(1000) < 1000 * $_[0] }
sub pick { my ($list) = @_; $list->[rnd(scalar @$list)] }

my @verbs = qw(read write print parse load store count scale log send open close
               fetch push pop merge sort scan flush trim check emit draw);
my @nouns = qw(Line Value Buffer Index Node Table Entry Token Frame Block);
my @library = map { my $v = $_; map { $v . $_ } @nouns[0 .. 4] } @verbs;
# (VOCABULARY, default 120: fewer names make programs as alike as a course's)
splice(@library, $vocabulary // 120);
# Zipf weights: name r (from 1) is drawn with weight 1/r
my @cumulative;
{
    my $sum = 0;
    for my $r (1 .. @library) { $sum += 1 / $r; push @cumulative, $sum }
}
sub library_name {
    my $x = rnd(32768) / 32768 * $cumulative[-1];
    for my $i (0 .. $#cumulative) { return $library[$i] if $x < $cumulative[$i] }
    return $library[-1];
}

my @syllables = qw(ka ro mi tu se na li po ve da zi fo bu ne ta);
sub fresh_name {
    my ($used) = @_;
    for (;;) {
        my $s = join '', map { pick(\@syllables) } 1 .. 2 + rnd(3);
        $s .= rnd(100) if chance(0.3);
        next if $used->{$s}++;
        return $s;
    }
}
sub type { (qw(int int int float void))[rnd(5)] }
sub constant { chance(0.7) ? rnd(100000) : "'" . pick(\@syllables) . pick(\@syllables) . "'" }

# ---------------------------------------------------------------------
# A program: functions, each with its statements and return
# ---------------------------------------------------------------------
# statement: [call => name, const] | [own => function index, const]
#            | [decl => type, variable, const or undef] | [loop => [statements]]
sub statement {
    my ($fn, $functions, $depth) = @_;
    my $r = rnd(100);
    return [call => library_name(), constant()] if $r < 50;
    return [own => rnd($functions), constant()] if $r < 58 && $functions > 1;
    if ($r < 88) {
        my $var = 'v' . $fn->{vars}++;
        return [decl => type(), $var, chance(0.6) ? constant() : undef];
    }
    return [call => library_name(), constant()] if $depth >= 2;
    return [loop => [map { statement($fn, $functions, $depth + 1) } 1 .. 1 + rnd(4)]];
}

sub term {
    my ($fn, $functions) = @_;
    my $r = rnd(100);
    my @locals = grep { $_->[0] eq 'decl' } @{ $fn->{body} };
    return ['param'] if $r < 35;
    return ['local', $locals[rnd(scalar @locals)][2]] if $r < 60 && @locals;
    return [call => library_name(), constant()] if $r < 75;
    return [own => rnd($functions), constant()] if $r < 85 && $functions > 1;
    return ['const', constant()];
}

sub program {
    my $functions = $fewestFunctions + rnd($mostFunctions - $fewestFunctions + 1);
    my @fns;
    for my $f (0 .. $functions - 1) {
        my $fn = { type => type(), ptype => type(), default => chance(0.3) ? constant() : undef,
                   vars => 0 };
        $fn->{body} = [map { statement($fn, $functions, 0) } 1 .. $fewestStatements + rnd($mostStatements - $fewestStatements + 1)];
        my @terms = map { term($fn, $functions) } 1 .. 1 + rnd(3);
        my @ops = map { chance(0.5) ? '*' : '/' } 1 .. $#terms;
        $fn->{return} = [\@terms, \@ops];
        push @fns, $fn;
    }
    return { functions => \@fns, order => [0 .. $functions - 1] };
}

# ---------------------------------------------------------------------
# Variants
# ---------------------------------------------------------------------
sub clone {
    my $x = shift;
    return ref $x eq 'ARRAY' ? [map { clone($_) } @$x]
         : ref $x eq 'HASH' ? { map { $_ => clone($x->{$_}) } keys %$x } : $x;
}

sub new_constants {
    my $s = shift;
    if ($s->[0] eq 'loop') { new_constants($_) for @{ $s->[1] } }
    elsif ($s->[0] eq 'decl') { $s->[3] = constant() if defined $s->[3] }
    else { $s->[2] = constant() }
}

# about one statement in ten deleted, replaced or followed by a new one
sub edit_list {
    my ($list, $fn, $functions, $depth) = @_;
    my @out;
    for my $s (@$list) {
        edit_list($s->[1], $fn, $functions, $depth + 1) if $s->[0] eq 'loop';
        if (chance(0.1)) {
            my $what = rnd(3);
            next if $what == 0;
            push @out, $what == 1 ? statement($fn, $functions, $depth) : ($s, statement($fn, $functions, $depth));
            next;
        }
        push @out, $s;
    }
    @out = (statement($fn, $functions, $depth)) unless @out;
    @$list = @out;
}

sub variant {
    my $p = clone(shift);
    my $functions = @{ $p->{functions} };
    for my $fn (@{ $p->{functions} }) {
        $fn->{default} = constant() if defined $fn->{default};
        new_constants($_) for @{ $fn->{body} };
        $_->[0] eq 'const' and $_->[1] = constant() for @{ $fn->{return}[0] };
        $_->[0] =~ /^(call|own)$/ and $_->[2] = constant() for @{ $fn->{return}[0] };
        edit_list($fn->{body}, $fn, $functions, 0);
        # a return of a local that an edit deleted names a parameter instead
        my %declared = map { $_->[0] eq 'decl' ? ($_->[2] => 1) : () } @{ $fn->{body} };
        $_->[0] eq 'local' && !$declared{ $_->[1] } and @$_ = ('param') for @{ $fn->{return}[0] };
    }
    # another order of the functions
    my @order = @{ $p->{order} };
    for (my $i = $#order; $i > 0; $i--) {
        my $j = rnd($i + 1);
        @order[$i, $j] = @order[$j, $i];
    }
    $p->{order} = \@order;
    return $p;
}

# ---------------------------------------------------------------------
# Printing: the names and the layout are chosen here, so that every
# variant renames everything
# ---------------------------------------------------------------------
sub render {
    my ($p) = @_;
    my %used;
    my @fnames = map { fresh_name(\%used) } @{ $p->{functions} };
    my $style = { indent => (2, 3, 4, 8)[rnd(4)], dense => chance(0.25), stray => chance(0.5) };
    my $out = '';
    my $gap = sub {
        my $g = $style->{dense} ? (chance(0.5) ? '' : ' ') : ' ';
        $g .= (split //, q{#@$`~})[rnd(5)] . ' ' if $style->{stray} && chance(0.03);
        return $g;
    };
    for my $f (@{ $p->{order} }) {
        my $fn = $p->{functions}[$f];
        my %vars = map { $_ => fresh_name(\%used) } map { "v$_" } 0 .. $fn->{vars} - 1;
        my $param = fresh_name(\%used);
        my $g = $gap;
        $out .= "$fn->{type} $fnames[$f]" . $g->() . '(' . $g->() . "$fn->{ptype} $param"
            . (defined $fn->{default} ? $g->() . '=' . $g->() . $fn->{default} : '')
            . $g->() . ';' . $g->() . ')' . $g->() . "{\n";
        my $body;
        $body = sub {
            my ($list, $level) = @_;
            my $ind = ' ' x ($style->{indent} * $level);
            for my $s (@$list) {
                my $t = $s->[0];
                if ($t eq 'loop') {
                    $out .= "${ind}loop\n";
                    $body->($s->[1], $level + 1);
                    $out .= "${ind}end;\n";
                } elsif ($t eq 'decl') {
                    $out .= "$ind$s->[1] $vars{$s->[2]}"
                        . (defined $s->[3] ? $g->() . '=' . $g->() . $s->[3] : '') . ';' . $g->() . ";\n";
                } else {
                    my $name = $t eq 'call' ? $s->[1] : $fnames[$s->[1]];
                    $out .= "$ind$name" . $g->() . '(' . $g->() . $s->[2] . $g->() . ')' . $g->() . ";\n";
                }
            }
        };
        $body->($fn->{body}, 1);
        my ($terms, $ops) = @{ $fn->{return} };
        my @words = map {
            my $t = $_->[0];
            $t eq 'param' ? $param : $t eq 'local' ? $vars{ $_->[1] } : $t eq 'const' ? $_->[1]
                : ($t eq 'call' ? $_->[1] : $fnames[$_->[1]]) . '(' . $_->[2] . ')'
        } @$terms;
        my $expr = $words[0];
        $expr .= $g->() . $ops->[$_ - 1] . $g->() . $words[$_] for 1 .. $#words;
        $out .= (' ' x $style->{indent}) . "return $expr;\n};\n";
        $out .= "\n" unless $style->{dense};
    }
    return $out;
}

sub copy_text {
    my $s = shift;
    $s =~ s/\\/\\\\/g;
    $s =~ s/\n/\\n/g;
    $s =~ s/\t/\\t/g;
    return $s;
}

my $n = 0;
my @rows;
for my $family (1 .. $families) {
    my $p = program();
    push @rows, [$family, 0, render($p)];
    push @rows, [$family, $_, render(variant($p))] for 1 .. $size - 1;
}
push @rows, ['\N', 0, render(program())] for 1 .. $unrelated;
# mixed: families' members spread among the unrelated programs
for (my $i = $#rows; $i > 0; $i--) {
    my $j = rnd($i + 1);
    @rows[$i, $j] = @rows[$j, $i];
}
for my $r (@rows) {
    $n++;
    print join("\t", $n, $r->[0], $r->[1], copy_text($r->[2])), "\n";
}
