# quarvel-tree --lint in a course's CI and for a code-scanning upload: the
# SARIF log's fingerprints, fixes, rule properties, category, source root
# and result cap (validated against the SARIF 2.1.0 schema, as diagnostics.pl
# does), --rules and --ignore-rules, --baseline, and --fix.
#
# Works in a database of its own, dropped at the end.
use strict;
use warnings;
use File::Temp qw(tempdir);
use FindBin;
use lib "$FindBin::Bin/lib";
use QuarvelTest;
use IPC::Run qw(run);
use JSON::PP;
use Test::More;

my $root = "$FindBin::Bin/../..";
my $client = "$root/quarvel-tree";
require_env('PGHOST');

my $admin = connect_db($ENV{PGDATABASE} // 'postgres');
my $db = 'quarvel_lint_ci';
fresh_database($admin, $db);

my $dir = tempdir(CLEANUP => 1);
mkdir "$dir/lab";
sub put
{
	my ($name, $text) = @_;
	open my $fh, '>', "$dir/$name" or die "$dir/$name: $!";
	print $fh $text;
	close $fh;
}
sub slurp { open my $fh, '<', $_[0] or die "$_[0]: $!"; local $/; return <$fh> }
sub lint { return client_run($client, $db, [ '--lint', @_ ]) }

my $first = "int f(int x;) {\n    int k;;\n    g(1;\n    return x / 0 * 2;\n};\n";
put('lab/a.qv', $first);
put('lab/b.qv', "int h(int y;) { g(1); # return y; };\n");

# ---- the SARIF log
sub valid_sarif
{
	my ($log, $name) = @_;
	put('log.sarif', $log);
	my ($vout, $verr) = ('', '');
	run [ 'python3', '-c', <<'PY', "$root/test/sarif-schema-2.1.0.json", "$dir/log.sarif" ], \'', \$vout, \$verr;
import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
log = json.load(open(sys.argv[2]))
errors = sorted(jsonschema.Draft4Validator(schema).iter_errors(log), key=str)
for e in errors:
    print(list(e.path), e.message)
print("valid" if not errors else "invalid")
PY
	is($vout, "valid\n", "$name: valid against the SARIF 2.1.0 schema") or diag $verr;
	return decode_json($log);
}

subtest 'SARIF for upload' => sub {
	my ($out, $err, $status) = lint('--format=sarif', '--category=lab/1', "--source-root=$dir", "$dir/lab/a.qv",
		"$dir/lab/b.qv");
	is($status, 1, 'exit 1: a syntax error') or diag $err;
	my $log = valid_sarif($out, 'the log');
	my $run = $log->{runs}[0];
	is($run->{automationDetails}{id}, 'lab/1', '--category: the run\'s automationDetails.id');
	like($run->{originalUriBaseIds}{SRCROOT}{uri}, qr{^file:///.*/$}, '--source-root: SRCROOT is a file URI ending in /');
	my @results = @{ $run->{results} };
	is(scalar(grep { $_->{locations}[0]{physicalLocation}{artifactLocation}{uri} =~ m{^lab/[ab]\.qv$} } @results),
		scalar @results, 'every URI relative to the source root');
	is(scalar(grep { ($_->{locations}[0]{physicalLocation}{artifactLocation}{uriBaseId} // '') eq 'SRCROOT' } @results),
		scalar @results, 'with uriBaseId SRCROOT');
	my %prints = map { ($_->{partialFingerprints}{'quarvel/v1'} // '') => 1 } @results;
	is(scalar(grep { /^[0-9a-f]{16}$/ } keys %prints), scalar @results, 'partialFingerprints: one of its own for every result');
	my ($syntax) = grep { $_->{ruleId} eq 'syntax' } @results;
	my ($unused) = grep { $_->{ruleId} eq 'unused-variable' } @results;
	my $change = $syntax->{fixes}[0]{artifactChanges}[0];
	is_deeply([ $change->{replacements}[0]{insertedContent}{text}, $change->{replacements}[0]{deletedRegion} ],
		[ ')', { startLine => 3, startColumn => 8, endLine => 3, endColumn => 8 } ],
		'a syntax error\'s fix: the mark inserted, an empty region');
	is($change->{artifactLocation}{uri}, 'lab/a.qv', 'on its file');
	is_deeply($unused->{fixes}[0]{artifactChanges}[0]{replacements}[0]{deletedRegion},
		{ startLine => 2, startColumn => 5, endLine => 2, endColumn => 12 }, 'an unused variable\'s: its declaration removed');
	my %rules = map { $_->{ruleId} => 1 } @results;
	ok($rules{'stray-character'} && $rules{'division-by-zero'}, "1.6's rules reported");
	for my $rule (@{ $run->{tool}{driver}{rules} })
	{
		ok($rule->{help}{markdown} =~ /\S/ && @{ $rule->{properties}{tags} } && $rule->{properties}{precision}
			&& $rule->{properties}{'problem.severity'} =~ /^(error|warning)$/, "rule $rule->{id}: help.markdown and properties");
	}
};

subtest 'at most --max-results results, and the log says so' => sub {
	my ($out, $err, $status) = lint('--format=sarif', '--max-results=2', "$dir/lab/a.qv", "$dir/lab/b.qv");
	my $log = valid_sarif($out, 'the capped log');
	is(scalar @{ $log->{runs}[0]{results} }, 2, 'two results');
	like($err, qr/results past --max-results=2 are left out/, 'standard error says so');
	like($log->{runs}[0]{invocations}[0]{toolExecutionNotifications}[0]{message}{text}, qr/left out/,
		'the invocation\'s notification says so');
	is($status, 1, 'the exit status still counts every problem');
};

subtest '--rules and --ignore-rules' => sub {
	my ($out, undef, $status) = lint('--rules=division-by-zero,unused-variable', "$dir/lab/a.qv");
	is(join(',', sort map { /\[([\w-]+)\]$/ } split /\n/, $out), 'division-by-zero,unused-variable', '--rules: only those');
	is($status, 0, 'no error among them: exit 0');
	($out) = lint('--ignore-rules=syntax', "$dir/lab/a.qv");
	unlike($out, qr/\[syntax\]/, '--ignore-rules: none of those');
	my ($o, $err, $s) = lint('--rules=no-such-rule', "$dir/lab/a.qv");
	is($s, 2, 'an unknown rule: exit 2');
	like($err, qr/no rule "no-such-rule"/, 'with the reason');
};

subtest '--baseline: only what is new' => sub {
	my ($old) = lint('--format=sarif', "$dir/lab/a.qv");
	put('old.sarif', $old);
	# lines added above and a problem added: only that one is reported
	put('lab/a.qv', "\n\n" . $first . "int e(int v;) { g(1); return q; };\n");
	my ($out, $err, $status) = lint('--baseline=' . "$dir/old.sarif", "$dir/lab/a.qv");
	my @lines = split /\n/, $out;
	is(scalar @lines, 2, 'the new problems alone') or diag $out;
	like($out, qr/"q" is not declared/, 'the new undefined name');
	is($status, 0, 'exit status from what is reported: warnings only');
	put('lab/a.qv', $first);
	($out, $err, $status) = lint('--baseline=' . "$dir/old.sarif", "$dir/lab/a.qv");
	is($out, '', 'the same file: nothing new');
	is($status, 0, 'exit 0');
};

subtest '--fix and --unsafe-fixes' => sub {
	put('lab/c.qv', "int f(int x;) {\n    int k;;\n    g(1;\n    h(2);\n    return x;\n};\n");
	my ($out, $err, $status) = lint('--fix', "$dir/lab/c.qv");
	is(slurp("$dir/lab/c.qv"), "int f(int x;) {\n    int k;;\n    g(1);\n    h(2);\n    return x;\n};\n",
		'the safe fix written, every other byte kept');
	is($status, 0, 'what is left is a warning: exit 0') or diag $err;
	like($out, qr/variable "k" is never used/, 'and reported');
	($out, $err, $status) = lint('--fix', '--unsafe-fixes', "$dir/lab/c.qv");
	is(slurp("$dir/lab/c.qv"), "int f(int x;) {\n    \n    g(1);\n    h(2);\n    return x;\n};\n",
		'--unsafe-fixes: the unused declaration removed');
	is($out, '', 'nothing left');
	my (undef, $e2, $s2) = client_run($client, $db, [ '--lint', '--fix', '-' ], stdin => "int f(;\n");
	is($s2, 2, '--fix on standard input: refused');
	my (undef, $e3, $s3) = client_run($client, $db, [ '--unsafe-fixes', '--lint', "$dir/lab/c.qv" ]);
	is($s3, 2, '--unsafe-fixes without --fix: refused');
};

$admin->do("DROP DATABASE $db");
done_testing();
