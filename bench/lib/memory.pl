# The figures of bench/memory.sh, against the server of with-cluster.sh.
# Reads the backend's /proc status, so it runs as root or as the server's
# user.
use strict;
use warnings;
use DBI;
use Time::HiRes qw(time);

my $cycles = $ENV{BENCH_CYCLES} // 10000;
my $warm = 100;

my $dbh = DBI->connect('dbi:Pg:', undef, undef,
	{ AutoCommit => 1, RaiseError => 1, PrintError => 0, pg_server_prepare => 0 });
$dbh->do('SET client_min_messages = warning');
$dbh->do('CREATE EXTENSION IF NOT EXISTS quarvel');
my $pid = $dbh->{pg_pid};

# kB figures of the backend: VmRSS and its anonymous part
sub memory
{
	open my $fh, '<', "/proc/$pid/status" or die "/proc/$pid/status: $!";
	my %m;
	while (<$fh>) { $m{$1} = $2 if /^(VmRSS|RssAnon):\s+(\d+) kB/ }
	return \%m;
}

sub verdict { return $_[0] ? 'met' : 'NOT MET' }

# ---- (a) bytes per node
my $body = join ' ', ('g(1);') x 40;
my $program = join ' ', map { "int f$_(int n;) { $body return n; };" } 1 .. 4000;
my $nodes = 1 + 4000 * (11 + 6 * 40);

# one small cycle first, so that the module and the catalog entries are loaded
$dbh->do(q{SELECT genLexerStream('int f(int n;) { g(1); return n; };', ''::text)});
$dbh->do('SELECT parse()');
$dbh->do('SELECT count(*) FROM "extract"()');

my $before = memory();
$dbh->do(q{SELECT genLexerStream(?::text, ''::text) IS NOT NULL}, undef, $program);
my $t0 = time;
my ($answer) = $dbh->selectrow_array('SELECT parse()');
my $parse_s = time - $t0;
my $held = memory();
my ($arena) = $dbh->selectrow_array(q{SELECT sum(total_bytes) FROM pg_backend_memory_contexts
	WHERE name = 'quarvel nodes'});
my ($n) = $dbh->selectrow_array('SELECT count(*) FROM "extract"()');
my $after = memory();
die "the 1-million-node program gave $answer with $n nodes, expected OK with $nodes\n"
	unless $answer eq 'OK' && $n == $nodes;

# the same cycle again: the memory freed by the first is reused
$dbh->do(q{SELECT genLexerStream(?::text, ''::text) IS NOT NULL}, undef, $program);
$dbh->do('SELECT parse()');
my $held2 = memory();
$dbh->do('SELECT count(*) FROM "extract"()');
my $after2 = memory();

my $per_node = ($held->{VmRSS} - $before->{VmRSS}) * 1024 / $nodes;
my $per_node_arena = ($arena // 0) / $nodes;
printf "(a) %d nodes (%.1f MB of text, parsed in %.2f s): VmRSS +%.1f MB after parse = %.1f bytes per node "
	. "(node storage context: %.1f bytes per node); after the row set VmRSS is +%.1f MB over the start\n",
	$nodes, length($program) / 1048576, $parse_s, ($held->{VmRSS} - $before->{VmRSS}) / 1024, $per_node,
	$per_node_arena, ($after->{VmRSS} - $before->{VmRSS}) / 1024;
printf "    a second cycle of the same program: VmRSS +%.1f MB after parse, +%.1f MB after its row set "
	. "(memory the first cycle freed is used again, not added)\n",
	($held2->{VmRSS} - $before->{VmRSS}) / 1024, ($after2->{VmRSS} - $before->{VmRSS}) / 1024;
printf "    goal: at most 16 bytes per node held (a 12-byte node record, its text, block overhead): %s\n",
	verdict($per_node <= 16);

# ---- (b) flatness over many cycles
my $small = join ' ', map { "int f$_(int n;) { log('start'); int k = 2;; loop tick($_); end; return n * k / limit(10); };" } 1 .. 22;
my $quoted = $dbh->quote($small);
my %variants = (
	'complete cycles' => qq{SELECT genLexerStream($quoted, ''::text) IS NOT NULL; SELECT parse(); SELECT count(*) FROM "extract"()},
	'cycles abandoned with SELECT "extract"() LIMIT 3' =>
		qq{SELECT genLexerStream($quoted, ''::text) IS NOT NULL; SELECT parse(); SELECT "extract"() LIMIT 3},
	'cycles never extracted' => qq{SELECT genLexerStream($quoted, ''::text) IS NOT NULL; SELECT parse()},
);
my $all_met = 1;
for my $name ('complete cycles', 'cycles abandoned with SELECT "extract"() LIMIT 3', 'cycles never extracted')
{
	my $sql = $variants{$name};
	# every variant starts from the idle module
	$dbh->do(q{SELECT genLexerStream('x', ''::text); SELECT parse(); SELECT count(*) FROM "extract"()});
	my ($at_warm, $start);
	$start = time;
	for my $i (1 .. $cycles)
	{
		$dbh->do($sql);
		$at_warm = memory() if $i == $warm;
	}
	my $secs = time - $start;
	my $end = memory();
	my $growth = ($end->{VmRSS} - $at_warm->{VmRSS}) / 1024;
	my $met = abs($growth) <= 5;
	$all_met &&= $met;
	printf "(b) %s: %d cycles of a %.1f KB program in %.1f s; VmRSS after %d: %.1f MB, after %d: %.1f MB (%+.2f MB; "
		. "anonymous %+.2f MB)\n", $name, $cycles, length($small) / 1024, $secs, $warm, $at_warm->{VmRSS} / 1024,
		$cycles, $end->{VmRSS} / 1024, $growth, ($end->{RssAnon} - $at_warm->{RssAnon}) / 1024;
	printf "    goal: within 5 MB of the figure after %d cycles (over 10,000 cycles): %s%s\n", $warm, verdict($met),
		$cycles < 10000 ? " (only $cycles cycles run)" : '';
}
$dbh->disconnect;
