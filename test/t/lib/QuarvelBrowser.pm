# Headless chromium for the tests and the benchmark of the explorer page:
# a throwaway profile per run, and the sandbox turned off only where it
# cannot run (as root always; as a normal user when chromium says it has no
# usable sandbox, as in many containers).
package QuarvelBrowser;

use strict;
use warnings;
use Exporter 'import';
use File::Temp qw(tempdir);
use IPC::Run qw(run timeout);

our @EXPORT = qw(chromium_path chromium selftest_report);

sub chromium_path
{
	for my $name (qw(chromium chromium-browser))
	{
		for my $dir (split /:/, $ENV{PATH} // '/usr/bin')
		{
			return "$dir/$name" if -x "$dir/$name";
		}
	}
	return undef;
}

my $no_sandbox = $> == 0;

# Runs chromium headless with args (--dump-dom URL, --screenshot=...);
# returns its standard output, standard error and exit code.
sub chromium
{
	my (@args) = @_;
	my $path = chromium_path() or die "chromium is not installed (scripts/deps.sh installs it)\n";
	for my $attempt (1, 2)
	{
		my $profile = tempdir(CLEANUP => 1);
		my @cmd = ($path, '--headless', '--disable-gpu', "--user-data-dir=$profile",
			'--no-first-run', '--no-default-browser-check', '--disable-extensions',
			'--disable-background-networking', '--disable-sync', '--mute-audio',
			($no_sandbox ? '--no-sandbox' : ()), @args);
		my ($out, $err) = ('', '');
		run \@cmd, \undef, \$out, \$err, timeout(180);
		my $status = $? >> 8;
		if ($status != 0 && !$no_sandbox && $err =~ /sandbox/i)
		{
			$no_sandbox = 1;
			next;
		}
		return ($out, $err, $status);
	}
}

# Opens url (a page and its #selftest fragment) and returns the page's
# self-test report, decoded (and the page's DOM after it, in list
# context), or dies with chromium's complaint.
sub selftest_report
{
	my ($url, @args) = @_;
	my ($dom, $err, $status) = chromium('--window-size=1200,800', @args, '--dump-dom', $url);
	my ($json) = $dom =~ m{<pre id="selftest-result">([^<]*)</pre>};
	die "no self-test report from $url (exit $status): $err\n" unless defined $json && length $json;
	$json =~ s/&lt;/</g;
	$json =~ s/&gt;/>/g;
	$json =~ s/&quot;/"/g;
	$json =~ s/&amp;/&/g;
	require JSON::PP;
	my $report = JSON::PP->new->utf8->decode($json);
	return wantarray ? ($report, $dom) : $report;
}

1;
