# An applier of parse_diff's rows, written from the guide's definition of
# each action and independent of the module: the old version's tree from
# parse_tree, the rows applied in order of n, and the result compared with
# parse_tree of the new version.
#
# Both trees are read as list trees, as the guide defines them: a chain of
# stmtLst (or fndeflst) links is one list whose children are the chain's
# items, the chain's first link standing for the list.  Applying a row:
#   insert  a copy of the new tree's node new_id (with its whole subtree
#           when the row stands for more than the node and its link) goes
#           under new_parent (null: the top of the forest) at new_place;
#   delete  the old node old_id goes, with what is left below it (nothing
#           may be left below it when the row stands for the node alone);
#   update  the old node old_id takes new_content (a leaf) or the new
#           node's operator (a binary expr);
#   move    the old node old_id, with its subtree, goes under new_parent at
#           new_place.
# A node's new_parent is found as the node inserted for it, or through
# parse_mapping as the old node it was matched with.  A node put in place
# by insert or move takes place new_place among its parent's final
# children; the children that stay keep their order and fill the others.
package QuarvelDiff;

use strict;
use warnings;
no warnings 'recursion';
use Exporter 'import';

our @EXPORT = qw(diff_applies tree_rows);

my %list_kind = (stmtLst => 1, fndeflst => 1);

# parse_tree's rows of source: id => { kind, text, op, parent, kids }
sub tree_rows
{
	my ($dbh, $source) = @_;
	my $rows = $dbh->selectall_arrayref(
		q{SELECT id, nodename, content, parent, op, operator FROM parse_tree(?)}, { Slice => {} }, $source);
	my %n;
	$n{ $_->{id} } = {
		id => $_->{id}, kind => $_->{nodename}, leaf => $_->{op} eq 'a',
		text => $_->{content}, op => $_->{operator} // '', parent => $_->{parent}, kids => []
	} for @$rows;
	my @roots;
	for my $id (sort { $a <=> $b } keys %n)
	{
		my $p = $n{$id}{parent};
		if ($p >= 0 && exists $n{$p}) { push @{ $n{$p}{adopted} }, $id if $p > $id; push @{ $n{$p}{left} }, $id if $p < $id }
		else { push @roots, $id }
	}
	for my $node (values %n)
	{
		$node->{kids} = [ @{ $node->{adopted} // [] }, @{ $node->{left} // [] } ];
		$node->{leftover} = $node->{leaf} && $node->{parent} >= 0 && $node->{parent} < $node->{id};
	}
	return (\%n, \@roots);
}

sub is_link
{
	my ($n, $id) = @_;
	my $node = $n->{$id};
	return 0 unless $list_kind{ $node->{kind} };
	my @k = @{ $node->{kids} };
	return 0 if @k < 1 || @k > 2;
	return 0 if $n->{ $k[0] }{kind} eq $node->{kind} || $n->{ $k[0] }{leftover};
	return @k == 1 || $n->{ $k[1] }{kind} eq $node->{kind};
}

# The list tree: nodes { id, kind, text, op, kids => [nodes] }, the root id undef
sub list_tree
{
	my ($n, $roots) = @_;
	my $make;
	$make = sub {
		my ($id) = @_;
		my $node = $n->{$id};
		my @items;
		if (is_link($n, $id))
		{
			for (my $link = $id; defined $link;)
			{
				my @k = @{ $n->{$link}{kids} };
				push @items, $k[0];
				undef $link;
				if (@k == 2) { if (is_link($n, $k[1])) { $link = $k[1] } else { push @items, $k[1] } }
			}
		}
		else { @items = @{ $node->{kids} } }
		return { id => $id, kind => $node->{kind}, leaf => $node->{leaf}, text => $node->{text},
			op => $node->{op}, list => is_link($n, $id), kids => [ map { $make->($_) } @items ] };
	};
	return { id => undef, kind => '', leaf => 0, text => '', op => '', kids => [ map { $make->($_) } @$roots ] };
}

sub index_tree
{
	my ($t, $by, $parent, $size) = @_;
	$by->{ $t->{id} } = $t if defined $t->{id};
	$t->{parent} = $parent;
	$_->{item} = $t->{list} ? 1 : 0 for @{ $t->{kids} };
	index_tree($_, $by, $t) for @{ $t->{kids} };
}

sub copy_tree
{
	my ($t, $whole) = @_;
	return { kind => $t->{kind}, leaf => $t->{leaf}, text => $t->{text}, op => $t->{op},
		kids => $whole ? [ map { copy_tree($_, 1) } @{ $t->{kids} } ] : [] };
}

sub parse_size
{
	my ($n, $id) = @_;
	my $s = 1;
	$s += parse_size($n, $_) for @{ $n->{$id}{kids} };
	return $s;
}

# the final children of a node: the placed ones at their places, the rest in order
sub finish
{
	my ($t) = @_;
	my @stay = @{ $t->{kids} };
	my %placed = %{ $t->{placed} // {} };
	my $count = @stay + keys %placed;
	my @final;
	for my $i (0 .. $count - 1) { push @final, exists $placed{$i} ? delete $placed{$i} : shift @stay }
	die "places past the end of " . $t->{kind} . ": " . join(',', keys %placed) . "\n" if %placed;
	$t->{kids} = \@final;
	delete $t->{placed};
	finish($_) for @final;
}

sub same_tree
{
	my ($a, $b, $path) = @_;
	return "$path: kind $a->{kind} against $b->{kind}" if $a->{kind} ne $b->{kind};
	return "$path: text '$a->{text}' against '$b->{text}'" if $a->{leaf} && $a->{text} ne $b->{text};
	return "$path: operator '$a->{op}' against '$b->{op}'" if $a->{op} ne $b->{op};
	my ($ka, $kb) = ($a->{kids}, $b->{kids});
	return "$path: " . scalar(@$ka) . " children against " . scalar(@$kb) if @$ka != @$kb;
	for my $i (0 .. $#$ka)
	{
		my $d = same_tree($ka->[$i], $kb->[$i], "$path/$b->{kids}[$i]{kind}\[$i]");
		return $d if $d;
	}
	return '';
}

sub detach
{
	my ($node) = @_;
	my $p = $node->{at} or return;
	$p->{kids} = [ grep { $_ != $node } @{ $p->{kids} } ];
	for my $k (keys %{ $p->{placed} // {} }) { delete $p->{placed}{$k} if $p->{placed}{$k} == $node }
	delete $node->{at};
}

# Applies parse_diff(old, new) to old's tree; '' when it gives new's tree,
# else what went wrong.  Also returns the rows.
sub diff_applies
{
	my ($dbh, $old, $new) = @_;
	my $rows = $dbh->selectall_arrayref(q{SELECT * FROM parse_diff(?, ?) ORDER BY n}, { Slice => {} }, $old, $new);
	my %newToOld = map { $_->[1] => $_->[0] } @{ $dbh->selectall_arrayref(q{SELECT old_id, new_id FROM parse_mapping(?, ?)}, undef, $old, $new) };
	my ($on, $oroots) = tree_rows($dbh, $old);
	my ($nn, $nroots) = tree_rows($dbh, $new);
	my ($ot, $nt) = (list_tree($on, $oroots), list_tree($nn, $nroots));
	my (%oldBy, %newBy, %inserted);
	index_tree($ot, \%oldBy);
	index_tree($nt, \%newBy);
	# the current tree: each node knows the node it hangs under ("at")
	my $mark;
	$mark = sub { my ($t) = @_; for (@{ $t->{kids} }) { $_->{at} = $t; $mark->($_) } };
	$mark->($ot);
	my $target = sub {
		my ($id) = @_;
		return $ot unless defined $id;
		return $inserted{$id} if $inserted{$id};
		my $o = $newToOld{$id};
		return defined $o ? $oldBy{$o} : undef;
	};
	my $result = eval {
		for my $r (@$rows)
		{
			my $what = "row $r->{n} ($r->{action} $r->{nodename})";
			my ($a, $o, $nw) = ($r->{action}, $r->{old_id}, $r->{new_id});
			my $node;
			if ($a eq 'insert')
			{
				my $src = $newBy{$nw} or die "$what: no list-tree node $nw in the new tree\n";
				my $link = $src->{item};
				my $whole = $src->{leaf} || $r->{nodes} - $link > 1;
				my $expect = $whole ? parse_size($nn, $nw) + $link : 1 + $link;
				die "$what: nodes $r->{nodes}, the subtree has $expect\n" if $r->{nodes} != $expect;
				$node = copy_tree($src, $whole);
				$mark->($node);
				$inserted{$nw} = $node;
			}
			else
			{
				$node = $oldBy{$o} or die "$what: no list-tree node $o in the old tree\n";
				die "$what: node $o is no longer in the tree\n" unless $node->{at};
				die "$what: node $o is a $node->{kind}\n" if $node->{kind} ne $r->{nodename} && $a ne 'update';
			}
			if ($a eq 'delete')
			{
				my $left = @{ $node->{kids} } + keys %{ $node->{placed} // {} };
				my $link = $node->{item} ? 1 : 0;
				if ($r->{nodes} - $link == 1) { die "$what: $left children left below a node deleted alone\n" if $left && !$node->{leaf} }
				elsif ($r->{nodes} != parse_size($on, $o) + $link) { die "$what: nodes $r->{nodes}, the subtree has " . (parse_size($on, $o) + $link) . "\n" }
				detach($node);
				next;
			}
			if ($a eq 'update')
			{
				my $src = $newBy{$nw};
				if ($node->{leaf}) { $node->{text} = $r->{new_content}; $node->{kind} = $r->{nodename} }
				else { $node->{op} = $src->{op} }
				next;
			}
			die "$what: unknown action\n" unless $a eq 'insert' || $a eq 'move';
			my $p = $target->($r->{new_parent}) or die "$what: no node stands for the new parent $r->{new_parent}\n";
			detach($node);
			die "$what: place $r->{new_place} taken\n" if $p->{placed} && $p->{placed}{ $r->{new_place} };
			$p->{placed}{ $r->{new_place} } = $node;
			$node->{at} = $p;
		}
		finish($ot);
		same_tree($ot, $nt, '');
	};
	return ($@ ? $@ : $result, $rows);
}

1;
