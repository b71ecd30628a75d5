/*
 * quarvel-tree.cpp
 *    A command-line client that sends source files through the quarvel
 *    extension (genLexerStream per line, parse, "extract") and prints the
 *    syntax tree it gets back as an outline, as rows, as a Graphviz graph or
 *    as JSON.  With --positions the rows come from parse_tree and
 *    parse_check instead (the whole file as one parameter), and every node
 *    carries the lines and columns of its first and last byte.
 *
 * What a run does is its mode (modes[]: the tree, --match, --check-format,
 * --lint, --similar),
 * how it writes it its format (formats[]); each mode names the formats it
 * takes, and every option is checked against them in one place (checkOptions).
 * The outline, the JSON and the graph walk the file's forest once, in
 * preorder (common.h).  See --help for the usage and the exit codes.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <libpq-fe.h>

#include "common.h"
#include "explorer.h"
#include "similar.h"
#include "lint.h"

namespace {

/* exit codes */
constexpr int exitOk = 0;
// eachFile returns this for a false verdict, so it also stands for a file that is not canonical
// (--check-format), a lint problem that counts as an error, and a --match run that printed
// nothing.
constexpr int exitFailed = 1;		/* a program was rejected */
// Outranks exitFailed: eachFile looks at its error flag before the verdicts, so one unreadable
// file among rejected ones still gives 2.
constexpr int exitError = 2;		/* anything else went wrong */

// The paragraph on options that do not go together restates in prose what checkOptions and the
// formats lists of modes[] enforce. Nothing ties the two, so a change to one has to be made in the
// other by hand.
const char *const usageText =
	"Usage: quarvel-tree [OPTION]... FILE...\n"
	"Sends each FILE (standard input for -) through one parse cycle of the quarvel\n"
	"extension and prints the syntax tree it returns.\n"
	"\n"
	"Options:\n"
	"  -d, --dbname=CONNSTR   database name or libpq connection string/URI; without\n"
	"                         it the usual PGHOST, PGPORT, PGDATABASE, PGUSER... apply\n"
	"      --format=FORMAT    output format:\n"
	"                           tree  indented outline, root first (default)\n"
	"                           rows  the 8 columns of \"extract\"(), tab-separated,\n"
	"                                 with a header line, in the order received\n"
	"                           dot   a Graphviz digraph: quarvel-tree --format=dot\n"
	"                                 prog.qv | dot -Tsvg > prog.svg\n"
	"                           json  one JSON document per file, on one line\n"
	"                           html  one self-contained page for all files: the\n"
	"                                 source beside the tree (client/explorer.html)\n"
	"                           tokens  every token of the file (parse_tokens()):\n"
	"                                 n, kind, text and LINE:COL-LINE:COL,\n"
	"                                 tab-separated, with a header line\n"
	"                           source  the program laid out canonically\n"
	"                                 (format_program()); a rejected one is\n"
	"                                 reported on standard error instead\n"
	"      --positions        show where each node is in the file: the line and\n"
	"                         column (1-based, in bytes) of its first and last\n"
	"                         byte, as LINE:COL-LINE:COL after each node (tree), in a\n"
	"                         position column (rows), as the last label line (dot),\n"
	"                         as start_line, start_col, end_line, end_col members and\n"
	"                         an \"error\" member for a rejected program (json); the\n"
	"                         tree comes from parse_tree(), the whole file sent as\n"
	"                         one text (extension version 1.1); html and tokens\n"
	"                         always show positions\n"
	"      --match=PATTERN    print the matches of PATTERN (parse_match's pattern\n"
	"                         language, extension version 1.2) instead of the\n"
	"                         tree, grep's way: one line a match,\n"
	"                         FILE:LINE:COL: NODENAME TEXT, then @NAME=TEXT for\n"
	"                         each captured node; with --format=json one JSON\n"
	"                         object a line; with --format=html the page lists\n"
	"                         them; exit 0 when something matched, 1 when nothing\n"
	"                         did, 2 on an error; a rejected file's partial forest\n"
	"                         is searched, and said so on standard error\n"
	"      --at=@NAME         with --match: one line for each node captured as\n"
	"                         @NAME, its place, kind and text leading the line\n"
	"                         instead of the matched (outer) node's; a match that\n"
	"                         captured nothing as @NAME prints nothing\n"
	"      --selftest         with --format=html: the page carries its self-test,\n"
	"                         which test/t/explorer.pl drives (#selftest&...)\n"
	"      --check-format     print the name of each FILE whose text is not laid\n"
	"                         out canonically (format_program() differs from it);\n"
	"                         a rejected one is reported on standard error\n"
	"      --lint             print every problem of each FILE (parse_diagnostics(),\n"
	"                         extension version 1.4) instead of the tree, the\n"
	"                         compilers' way: one line a problem,\n"
	"                         FILE:LINE:COL: SEVERITY: MESSAGE [RULE], a syntax\n"
	"                         error's message followed by what was expected;\n"
	"                         --format=jsonl: one JSON object a problem (file,\n"
	"                         line, col, end_line, end_col, severity, rule,\n"
	"                         message, and expected for a syntax error);\n"
	"                         --format=sarif: one SARIF 2.1.0 log for all the\n"
	"                         files; --format=html: the page lists them; exit 0\n"
	"                         when no problem is an error, 1 when some is\n"
	"      --warnings-as-errors  with --lint: a warning counts as an error for\n"
	"                         the exit status\n"
	"      --similar          print the pairs of FILEs whose programs are alike\n"
	"                         (parse_shingles, extension version 1.5), most\n"
	"                         similar first: SIMILARITY FILE_A FILE_B, one pair a\n"
	"                         line; with --format=html one page that shows each\n"
	"                         pair side by side, the fragments they share lit;\n"
	"                         exit 0 when some pair reached the threshold, 1 when\n"
	"                         none did, 2 on an error; a rejected file is said so\n"
	"                         on standard error and left out\n"
	"      --threshold=X      with --similar: the least similarity of a pair\n"
	"                         printed, 0 to 1 (default: the server's\n"
	"                         quarvel.similarity_threshold)\n"
	"      --help             show this help and exit\n"
	"\n"
	"Options that do not go together are refused (exit 2): two of --match,\n"
	"--check-format, --lint and --similar; --match with --format=rows, dot,\n"
	"tokens, source, jsonl or sarif, or with --positions; --check-format with\n"
	"--format or --positions; --lint with --format=rows, dot, json, tokens or\n"
	"source, or with --positions; --similar with --positions or a --format\n"
	"other than html; --format=jsonl or sarif without --lint;\n"
	"--warnings-as-errors without --lint; --threshold without --similar;\n"
	"--positions with --format=source; --at without --match or with\n"
	"--format=html; --selftest without --format=html.  Of an option given\n"
	"twice, the last counts.\n"
	"\n"
	"Every line of a file goes to genLexerStream as one piece; then parse() and\n"
	"\"extract\"() run (with --positions: one parse_tree() and parse_check() of\n"
	"the whole file), all files on one connection (a new one after a file the\n"
	"server refused).  The extension's functions are called in the schema\n"
	"pg_extension names for it, whatever the search_path.  Interior nodes print\n"
	"by name, leaves as name and text (\"ID f\").  Children follow their sibling\n"
	"order.\n"
	"\n"
	"When parse answers FAILED (a syntax error, or the parser's stack limit), the\n"
	"partial forest it left is printed: every node whose parent is -1 or not among\n"
	"the rows is a root, and roots come in ascending id order (source order).\n"
	"\n"
	"With several files, each file's output starts with a line \"== FILE\" (tree,\n"
	"rows) or \"// == FILE\" (dot); json documents carry a \"file\" member instead.\n"
	"JSON: {\"file\":F,\"result\":\"OK\",\"tree\":NODE} or\n"
	"      {\"file\":F,\"result\":\"FAILED\",\"forest\":[NODE,...]}, where NODE is\n"
	"      {\"id\":N,\"nodename\":S,\"op\":\"a\"|\"-\",\"content\":S (leaves only),\n"
	"       \"children\":[NODE,...]}.\n"
	"      With --positions a NODE also has \"start_line\", \"start_col\", \"end_line\"\n"
	"      and \"end_col\", and a FAILED document an \"error\" member after\n"
	"      \"result\": {\"message\":S,\"line\":N,\"col\":N}, as parse_tree_json has.\n"
	"      A file name's bytes that are not UTF-8 are written as U+FFFD, one each.\n"
	"A progress line (files done / total) goes to standard error when it is a\n"
	"terminal, several files are given and the run takes more than a second.\n"
	"\n"
	"--format=tokens, --format=source and --check-format send each whole file as\n"
	"one text (extension version 1.3).\n"
	"\n"
	"Exit status:\n"
	"  0  every program was accepted (parse answered OK); with --check-format,\n"
	"     every file is canonical; with --format=tokens, no error; with --lint, no\n"
	"     problem is an error (nor a warning, with --warnings-as-errors)\n"
	"  1  some program was rejected (parse answered FAILED), or with\n"
	"     --check-format some file is not canonical, or with --lint some problem\n"
	"     is an error, and no other error\n"
	"  2  any other error: bad usage, an unreadable file, no server, the extension\n"
	"     not installed, an error reported by the server\n";

/* ----------------------------------------------------------------
 * Modes and formats
 * ----------------------------------------------------------------
 */

enum class Format { tree, rows, dot, json, html, tokens, source, jsonl, sarif };

/* --format=NAME */
const std::pair<const char *, Format> formats[] = {
	{"tree", Format::tree}, {"rows", Format::rows}, {"dot", Format::dot}, {"json", Format::json},
	{"html", Format::html}, {"tokens", Format::tokens}, {"source", Format::source},
	{"jsonl", Format::jsonl}, {"sarif", Format::sarif}};

// Each value needs its row in modes[], since setMode finds a mode by searching that table, and a
// case in main, which picks the per-file worker from it.
enum class Mode { tree, match, check, lint, similar };

/*
 * What a run does with each file, the option that asks for it, the formats
 * it writes (tree, the default, first; none: it takes no --format) and
 * what it says when given another.
 */
struct ModeInfo
{
	Mode		mode;
	// Null for the tree, which no option asks for. setMode builds a std::string from this field
	// and so must rule out Mode::tree first.
	const char *option;
	// Searched only when --format was given. That is why an empty list can mean "no --format at
	// all" although Options::format still holds Format::tree.
	std::vector<Format> formats;
	// Also the answer to --positions under --match and --similar, so its wording has to make sense
	// there too.
	const char *formatsMessage;
};

// The tree's row must stay first: Options starts out pointing at modes[0], and a run without a
// mode option keeps that pointer.
const ModeInfo modes[] = {
	{Mode::tree, nullptr,
	 {Format::tree, Format::rows, Format::dot, Format::json, Format::html, Format::tokens,
	  Format::source}, "--format=jsonl and --format=sarif write the problems of --lint"},
	{Mode::match, "--match", {Format::tree, Format::json, Format::html},
	 "--match prints matches as lines, as JSON (--format=json) or in the page of --format=html"},
	{Mode::check, "--check-format", {}, "--check-format prints file names: it takes no --format"},
	{Mode::lint, "--lint", {Format::tree, Format::jsonl, Format::sarif, Format::html},
	 "--lint prints problems as lines, as JSON Lines (--format=jsonl), as one SARIF log "
	 "(--format=sarif) or in the page of --format=html"},
	{Mode::similar, "--similar", {Format::tree, Format::html},
	 "--similar prints pairs of files as lines or in the page of --format=html"},
};

/* The run as the options ask for it. */
struct Options
{
	// Points into the static table and is never null; setMode only moves it from one row to
	// another.
	const ModeInfo *mode = &modes[0];
	Format		format = Format::tree;
	// Serves as a flag: null means that format is merely the default. Without it checkOptions
	// could not tell plain --check-format, which is fine, from --check-format --format=tree, which
	// is refused.
	const char *formatGiven = nullptr;	/* the --format option as written */
	const char *connstr = nullptr;
	bool		positions = false;
	// Set together with Mode::match, so it is not null in that mode and null in the others.
	// explorerPage relies on the null to know that no matches are wanted.
	const char *pattern = nullptr;	/* --match */
	// Empty means that --at was not given; parseOptions refuses a bare "@", so the two cannot be
	// confused.
	std::string at;				/* --at, without its '@' */
	bool		selftest = false;	/* --selftest: the page with its self-test */
	bool		warningsAsErrors = false;	/* --warnings-as-errors */
	// Kept as the text the user wrote. checkOptions converts it just to test its range, and
	// similarFiles gets the text, or null when the option was not given.
	const char *threshold = nullptr;	/* --threshold */
	std::vector<std::string> files;
};

// Callers count on this not returning: they go on to use a table entry, an option's value or a
// pattern that the failed check has just ruled out.
[[noreturn]] void
usageError(const std::string &message)
{
	fprintf(stderr, "%s: %s\nTry \"%s --help\" for more information.\n", program, message.c_str(),
			program);
	exit(exitError);
}

// Moves the run to a mode. Leaving the tree is allowed, and so is asking for the same mode again,
// so with --match=a --match=b the second pattern counts; --lint followed by --match is refused,
// with both options named in the order given.
void
setMode(Options *o, Mode mode)
{
	for (const ModeInfo &m : modes)
		if (m.mode == mode)
		{
			if (o->mode->mode != Mode::tree && o->mode->mode != mode)
				usageError(std::string(o->mode->option) + " and " + m.option + " do not go together");
			o->mode = &m;
		}
}

/* Whether a capture @name stands in pattern (a name ends at a byte no name has). */
bool
namesCapture(const std::string &pattern, const std::string &name)
{
	auto		nameChar = [](char c) {
		// The cast matters for bytes above 127: where char is signed they would reach isalnum as
		// negative numbers, for which it is not defined.
		return c == '_' || c == '-' || isalnum((unsigned char) c);
	};

	// A hit counts when the name ends there, at the end of the pattern or before a byte that is
	// not a name's. For the name "a" in "@ab @a" the hit at 0 is followed by "b" and passed over;
	// the search resumes at 1 and finds the one at 4, where 4 + 1 + 1 is the pattern's size of 6.
	for (size_t at = pattern.find('@' + name); at != std::string::npos;
		 at = pattern.find('@' + name, at + 1))
		if (at + 1 + name.size() == pattern.size() || !nameChar(pattern[at + 1 + name.size()]))
			return true;
	return false;
}

/* Refuses what does not go together: the one place that knows which options do. */
void
checkOptions(Options *o)
{
	// Runs once the whole command line is read, so the order of the options does not matter. The
	// checks themselves are ordered: later ones lean on what earlier ones have refused.
	const ModeInfo &m = *o->mode;

	if (o->files.empty())
		usageError("no input file (use - for standard input)");
	if (o->formatGiven &&
		std::find(m.formats.begin(), m.formats.end(), o->format) == m.formats.end())
		usageError(m.formatsMessage);
	// For the mode that is left, --check-format, the last message applies. After this check
	// positions implies Mode::tree, which is why the test against Format::source further down need
	// not look at the mode.
	if (o->positions && m.mode != Mode::tree)
		usageError(m.mode == Mode::match || m.mode == Mode::similar ? m.formatsMessage
				   : m.mode == Mode::lint ? "--lint gives every problem's place: it takes no --positions"
				   : "--check-format compares the text: it takes no --positions");
	if (o->warningsAsErrors && m.mode != Mode::lint)
		usageError("--warnings-as-errors says how --lint counts: it needs --lint");
	if (o->threshold && m.mode != Mode::similar)
		usageError("--threshold is the least similarity of --similar's pairs: it needs --similar");
	if (o->threshold)
	{
		char	   *end;
		double		t = strtod(o->threshold, &end);

		// Three ways to fail: nothing converted (an empty value), something left over ("0.5x"), or
		// a number out of range. The range test is written as a negation so that "nan", which
		// strtod accepts and which compares false with everything, is refused as well.
		if (end == o->threshold || *end || !(t >= 0 && t <= 1))
			usageError(std::string("--threshold takes a number from 0 to 1, not \"") + o->threshold + "\"");
	}
	if (o->positions && o->format == Format::source)
		usageError("--format=source lays the program out: it takes no --positions");
	if (o->selftest && o->format != Format::html)
		usageError("--selftest is the page's: it needs --format=html");
	if (!o->at.empty() && m.mode != Mode::match)
		usageError("--at names a capture of --match's pattern: it needs --match");
	if (!o->at.empty() && o->format == Format::html)
		usageError("--at goes with --match's lines or JSON: the page of --format=html lists every capture");
	// Needs the --match check above to have passed: in another mode pattern is null and could not
	// be turned into a string.
	if (!o->at.empty() && !namesCapture(o->pattern, o->at))
		usageError("the pattern has no capture @" + o->at);
}

/* The value of an option: "--name=value", or "--name value" (short: "-dvalue", "-d value"). */
const char *
optionValue(int argc, char **argv, int *i, const char *name, const char *shortName = nullptr)
{
	// Returns null when the argument is not this option, and moves *i only when the value is taken
	// from the next argument. parseOptions can therefore try one name after another. The result
	// points into argv, which lasts as long as the process, so Options can keep it uncopied.
	const char *arg = argv[*i];
	size_t		n = strlen(name);

	// For "--format=dot" n is 8, arg[8] is the "=", and the value starts at arg + 9. Asking for
	// the "=" keeps a longer option that merely begins with the same letters from matching.
	// "--format=" yields an empty string, not null, so it still counts as given.
	if (strncmp(arg, name, n) == 0 && arg[n] == '=')
		return arg + n + 1;
	if (shortName && strncmp(arg, shortName, 2) == 0 && arg[2])
		return arg + 2;
	if (strcmp(arg, name) == 0 || (shortName && strcmp(arg, shortName) == 0))
	{
		// The next argument is taken whatever it looks like, even one that begins with "-"; only
		// the end of the command line is an error.
		if (*i + 1 >= argc)
			usageError(std::string("option ") + arg + " needs a value");
		return argv[++*i];
	}
	return nullptr;
}

// Reads the arguments from left to right, options and files in any mix, and returns a set of
// options that checkOptions has passed. Every refusal ends the process with exitError, so the
// caller has no error to handle.
Options
parseOptions(int argc, char **argv)
{
	Options		o;
	bool		optionsDone = false;

	for (int i = 1; i < argc; i++)
	{
		std::string arg = argv[i];
		const char *value;

		// A lone "-" is a file, standard input, and so is an empty argument. After "--" everything
		// is a file, a second "--" included.
		if (optionsDone || arg == "-" || arg.empty() || arg[0] != '-')
			o.files.push_back(arg);
		else if (arg == "--")
			optionsDone = true;
		else if (arg == "--help" || arg == "-?")
		{
			// Acts as soon as it is met, before checkOptions, so --help needs no file; a bad
			// option to the left of it is still reported first.
			fputs(usageText, stdout);
			exit(exitOk);
		}
		else if (arg == "--positions")
			o.positions = true;
		else if (arg == "--selftest")
			o.selftest = true;
		else if (arg == "--check-format")
			setMode(&o, Mode::check);
		else if (arg == "--lint")
			setMode(&o, Mode::lint);
		else if (arg == "--warnings-as-errors")
			o.warningsAsErrors = true;
		else if (arg == "--similar")
			setMode(&o, Mode::similar);
		else if ((value = optionValue(argc, argv, &i, "--threshold")))
			o.threshold = value;
		else if ((value = optionValue(argc, argv, &i, "--match")))
		{
			setMode(&o, Mode::match);
			o.pattern = value;
		}
		else if ((value = optionValue(argc, argv, &i, "--at")))
		{
			// An empty value fails the first test, as its first byte is the terminating zero; a
			// bare "@" fails the second.
			if (value[0] != '@' || !value[1])
				usageError(std::string("--at takes a capture, @NAME, not \"") + value + "\"");
			o.at = value + 1;
		}
		else if ((value = optionValue(argc, argv, &i, "--format")))
		{
			auto		f = std::find_if(std::begin(formats), std::end(formats),
										 [&](const auto &e) { return strcmp(e.first, value) == 0; });

			if (f == std::end(formats))
				usageError(std::string("unknown format \"") + value +
						   "\" (tree, rows, dot, json, html, tokens, source, jsonl or sarif)");
			// Both fields are overwritten by a later --format, so the last one counts and an
			// earlier one that the mode would not take does no harm.
			o.format = f->second;
			o.formatGiven = value;
		}
		else if ((value = optionValue(argc, argv, &i, "--dbname", "-d")))
			o.connstr = value;
		else
			usageError("unknown option " + arg);
	}
	checkOptions(&o);
	return o;
}

/* ----------------------------------------------------------------
 * Messages, progress and the files
 * ----------------------------------------------------------------
 */

struct Progress
{
	// eachFile sets this; while it is false update writes nothing, so shown stays false and clear
	// and finish do nothing either.
	bool		enabled = false;	/* several files, stderr a terminal */
	bool		shown = false;		/* the line is on the terminal now */
	size_t		total = 0;
	std::chrono::steady_clock::time_point start;

	/* take the line away before anything else is written */
	void clear()
	{
		// The carriage return goes to the start of the line and the escape sequence erases to its
		// end. With nothing shown this writes nothing, so it can be called freely before any
		// output.
		if (shown)
		{
			fputs("\r\033[K", stderr);
			fflush(stderr);
			shown = false;
		}
	}

	void update(size_t done)
	{
		if (!enabled)
			return;
		auto		elapsed = std::chrono::steady_clock::now() - start;

		// Short runs stay silent: nothing is drawn until a full second has passed since eachFile
		// began.
		if (elapsed < std::chrono::seconds(1))
			return;
		// The erase sequence at the end removes what a longer earlier line would leave behind.
		fprintf(stderr, "\r%s: %zu/%zu files done\033[K", program, done, total);
		fflush(stderr);
		shown = true;
	}

	// Unlike clear, this leaves the last count on the terminal and moves below it.
	void finish()
	{
		if (shown)
		{
			fputc('\n', stderr);
			shown = false;
		}
	}
};

// Shared by eachFile, which advances it, and by complain and the printing functions, which must
// take its line off the terminal before they write.
Progress	progress;

void
complain(const std::string &message)
{
	// The order keeps a shared terminal readable: first the progress line goes, then the output
	// buffered so far is written, and only then the message, which thus lands after the output
	// that came before it.
	progress.clear();
	fflush(stdout);
	fprintf(stderr, "%s: %s\n", program, message.c_str());
}

void
out(const std::string &s)
{
	// Goes by the string's size, so a zero byte does not cut it short. A failed write is not
	// noticed here: the stream remembers it and eachFile asks ferror at the end.
	fwrite(s.data(), 1, s.size(), stdout);
}

/*
 * Runs work on each file's text, on one connection; a file that cannot be
 * read or that the server refuses is reported and the next one goes on,
 * an error after which nothing can (no server) ends the run.  work returns
 * its verdict on the file; the exit status is exitFailed when a verdict was
 * false (every verdict with anyTrue), exitError after any error.
 */
int
eachFile(const std::vector<std::string> &files, bool anyTrue,
		 const std::function<bool(const std::string &, const std::string &)> &work)
{
	// Errors are kept apart from the verdicts, because a file that threw has no verdict: it
	// changes neither allTrue nor someTrue, only the final status.
	bool		errors = false;
	bool		allTrue = true;
	bool		someTrue = false;

	progress.enabled = files.size() > 1 && isatty(STDERR_FILENO);
	progress.total = files.size();
	progress.start = std::chrono::steady_clock::now();
	for (size_t i = 0; i < files.size(); i++)
	{
		const std::string &name = files[i];
		std::string text;
		std::string error;

		if (!readSource(name, &text, &error))
		{
			complain(error);
			errors = true;
		}
		else
		{
			try
			{
				bool		verdict = work(name, text);

				allTrue &= verdict;
				someTrue |= verdict;
				// Flushing after each file lets a reader of a pipe see finished files while later
				// ones are still being parsed.
				fflush(stdout);
			}
			catch (const FileError &e)
			{
				complain(e.message);
				// The exception ends work for this file only; the loop goes on with the next one
				// on the same Connection object.
				errors = true;
			}
			catch (const Fatal &e)
			{
				complain(e.message);
				// The files left are not tried. progress.finish is not needed on this way out,
				// since complain has already taken the progress line away.
				return exitError;
			}
		}
		progress.update(i + 1);
	}

	progress.finish();
	// Both tests are needed: fflush reports what is still in the buffer, while ferror remembers a
	// write that failed earlier, such as on a full disk. Output that did not arrive outranks the
	// verdicts.
	if (fflush(stdout) != 0 || ferror(stdout))
	{
		fprintf(stderr, "%s: cannot write the output: %s\n", program, strerror(errno));
		return exitError;
	}
	if (errors)
		return exitError;
	// With verdicts true and false the status is 0 under anyTrue and 1 otherwise. An empty list
	// would count as success without anyTrue, but checkOptions refuses a run without files.
	return (anyTrue ? someTrue : allTrue) ? exitOk : exitFailed;
}

/* ----------------------------------------------------------------
 * The cycle
 * ----------------------------------------------------------------
 */

/* Sends one file through a cycle, genLexerStream once per line; true when parse answered OK. */
bool
cycle(Connection &conn, const std::string &name, const std::string &text, Forest *forest)
{
	// The whole cycle goes over one connection: the lines in order, then parse, then "extract".
	// The last two take no arguments, so they depend on what the calls before them left on the
	// server.
	auto		lines = splitLines(text);
	const std::string append = "SELECT " + conn.fn("genLexerStream") + "($1::text, ''::text)";

	for (size_t i = 0; i < lines.size(); i++)
	{
		Result		r(conn.query(append, {&lines[i]}));

		if (!r.ok())
		{
			std::string message = conn.message(r.res);

			// Closing ends the session that has already taken this file's earlier lines; the next
			// file begins on a new one. The message counts lines from 1, so a failure at i = 2
			// reads FILE:3.
			conn.close();
			throw FileError{name + ":" + std::to_string(i + 1) + ": " + message};
		}
	}

	bool		ok;

	{
		Result		r(conn.query("SELECT " + conn.fn("parse") + "()", {}));

		if (!r.ok() || r.rows() != 1)
		{
			std::string message = "parse() failed: " + conn.message(r.res);

			conn.close();
			throw FileError{name + ": " + message};
		}
		// Anything but "OK" is taken as a rejection and not as an error: the function goes on to
		// fetch the partial forest.
		ok = strcmp(r.text(0, 0), "OK") == 0;
	}

	// The name is written in double quotes because EXTRACT is a keyword of SQL with a syntax of
	// its own.
	Result		r(conn.query("SELECT * FROM " + conn.fn("\"extract\"") + "()", {}));

	if (!r.ok())
	{
		// Either field can be null, hence the tests before strcmp. 0A000 is the general state for
		// a feature not supported, so the message has to match too, and only after a rejection;
		// the same answer after OK is an error. In the accepted case the forest stays empty and
		// the connection stays open.
		const char *state = PQresultErrorField(r.res, PG_DIAG_SQLSTATE);
		const char *primary = PQresultErrorField(r.res, PG_DIAG_MESSAGE_PRIMARY);

		/* a rejected program that made no node leaves nothing to extract */
		if (!ok && state && strcmp(state, "0A000") == 0 && primary &&
			strcmp(primary, "head is NULL") == 0)
			return false;
		std::string message = "\"extract\"() failed: " + conn.message(r.res);

		conn.close();
		throw FileError{name + ": " + message};
	}
	// Fills in the nodes in the order received; printFile links them for the formats that walk the
	// tree.
	readNodes(r.res, false, forest);
	return ok;
}

/* ----------------------------------------------------------------
 * Output
 * ----------------------------------------------------------------
 */

/* LINE:COL-LINE:COL of a node's first and last byte */
std::string
position(const Node &r)
{
	return std::to_string(r.startLine) + ':' + std::to_string(r.startCol) + '-' +
		std::to_string(r.endLine) + ':' + std::to_string(r.endCol);
}

void
printTree(const Forest &forest)
{
	std::string line;

	// Goes by forest.order, the preorder, so a parent comes before its children and the depth
	// alone is enough to draw the outline.
	for (size_t k : forest.order)
	{
		const Node &n = forest.nodes[k];

		// Also discards the previous node's text, as the one buffer serves all lines. A node at
		// depth 2 starts after four spaces.
		line.assign(2 * n.depth, ' ');
		line += n.nodename;
		if (n.leaf())
		{
			line += ' ';
			line += n.content;
		}
		if (forest.positions)
		{
			line += ' ';
			line += position(n);
		}
		line += '\n';
		out(line);
	}
}

/* COPY's text format: backslash, tab, newline and carriage return escaped */
std::string
rowField(const std::string &s)
{
	std::string e;

	for (char c : s)
	{
		// The backslash itself has to be escaped, or the text backslash-t in a field could not be
		// told from a tab. With tabs and newlines gone, splitting a line at its tabs gives the
		// same number of fields for every row.
		switch (c)
		{
			case '\\': e += "\\\\"; break;
			case '\t': e += "\\t"; break;
			case '\n': e += "\\n"; break;
			case '\r': e += "\\r"; break;
			default: e += c;
		}
	}
	return e;
}

void
printRows(const Forest &forest)
{
	out(forest.positions
		? "id\tversion\trefversion\top\tcontent\tnodename\tnextsibling\tparent\tposition\n"
		: "id\tversion\trefversion\top\tcontent\tnodename\tnextsibling\tparent\n");
	// Walks nodes, not order: printFile does not link the forest for rows, and the usage promises
	// the order received.
	for (const Node &r : forest.nodes)
		out(std::to_string(r.id) + '\t' + std::to_string(r.version) + '\t' +
			std::to_string(r.refversion) + '\t' + rowField(r.op) + '\t' +
			rowField(r.content) + '\t' + rowField(r.nodename) + '\t' +
			std::to_string(r.nextsibling) + '\t' + std::to_string(r.parent) +
			(forest.positions ? '\t' + position(r) : std::string()) + '\n');
}

/* A DOT double-quoted string: the quotes and backslashes escaped, newlines as \n. */
std::string
dotString(const std::string &s)
{
	std::string e = "\"";

	for (char c : s)
	{
		switch (c)
		{
			case '"': e += "\\\""; break;
			// Doubling matters beyond plain quoting: Graphviz expands sequences such as \N in a
			// label, so a program's own backslashes would otherwise change what is shown.
			case '\\': e += "\\\\"; break;
			case '\n': e += "\\n"; break;
			// Dropped, so a CR LF pair in a node's text makes a single line break in the label.
			case '\r': break;
			default: e += c;
		}
	}
	return e + '"';
}

void
printDot(const std::string &name, const Forest &forest, bool ok)
{
	const auto &nodes = forest.nodes;

	out("digraph " + dotString(name) + " {\n");
	// ordering=out makes Graphviz place a node's children from left to right in the order its
	// edges are written, so the order of the edge statements below carries the sibling order.
	out("  graph [ordering=out, label=" +
		dotString(name + (ok ? "" : " (parse FAILED: partial forest)")) + ", labelloc=t, fontname=\"Helvetica\"];\n");
	out("  node [shape=box, style=\"rounded\", fontname=\"Helvetica\"];\n");
	out("  edge [arrowhead=none];\n");

	/* the edges in preorder, so each parent's come in sibling order */
	std::vector<std::pair<size_t, size_t>> edges;	/* parent, child */
	std::vector<size_t> path;

	for (size_t k : forest.order)
	{
		// Cuts the path back to this node's ancestors, whose last is its parent. For A, B, C, D at
		// depths 0, 1, 2, 1 the path is A B C when D comes; cut to one entry it leaves A, which
		// gives the edge A to D. A root empties the path and gets no edge. This needs preorder,
		// with depth growing by at most one from node to node.
		path.resize(nodes[k].depth);
		if (!path.empty())
			edges.emplace_back(path.back(), k);
		path.push_back(k);
	}

	// Sorts indices and leaves the nodes where they are, because edges and forest.order refer to
	// them by position.
	std::vector<size_t> byId(nodes.size());

	for (size_t i = 0; i < nodes.size(); i++)
		byId[i] = i;
	std::sort(byId.begin(), byId.end(),
			  [&](size_t a, size_t b) { return nodes[a].id < nodes[b].id; });
	for (size_t n : byId)
	{
		const Node &r = nodes[n];
		// The leading newline makes the position a label line of its own; dotString turns it into
		// the escape Graphviz reads.
		std::string at = forest.positions ? "\n" + position(r) : std::string();

		if (r.leaf())
			out("  n" + std::to_string(r.id) + " [label=" + dotString(r.nodename + "\n" + r.content + at) +
				", shape=ellipse, style=filled, fillcolor=\"#fff2b3\"];\n");
		else
			out("  n" + std::to_string(r.id) + " [label=" + dotString(r.nodename + at) + "];\n");
	}
	// Groups the edges by parent id. The sort must be stable: edges of one parent compare equal,
	// and their present order is the sibling order that the picture shows.
	std::stable_sort(edges.begin(), edges.end(), [&](const auto &a, const auto &b) {
		return nodes[a.first].id < nodes[b.first].id;
	});
	for (const auto &[parent, child] : edges)
		out("  n" + std::to_string(nodes[parent].id) + " -> n" + std::to_string(nodes[child].id) + ";\n");
	out("}\n");
}

/* A node's members up to its children: id, nodename, op, content, positions, structure. */
std::string
jsonMembers(const Forest &forest, const Node &r)
{
	// Leaves the object open, without its closing brace; printJsonNodes appends the children and
	// closes it.
	std::string s = "{\"id\":" + std::to_string(r.id) + ",\"nodename\":" + jsonString(r.nodename) +
		",\"op\":" + jsonString(r.op);

	if (r.leaf())
		s += ",\"content\":" + jsonString(r.content);
	if (forest.positions)
		s += ",\"start_line\":" + std::to_string(r.startLine) + ",\"start_col\":" +
			std::to_string(r.startCol) + ",\"end_line\":" + std::to_string(r.endLine) +
			",\"end_col\":" + std::to_string(r.endCol);
	/* descendants, and field and operator where not null, as parse_tree_json has them (1.2) */
	if (r.descendants >= 0)
	{
		// A negative count leaves out all three members; field and operator are further left out
		// when empty.
		s += ",\"descendants\":" + std::to_string(r.descendants);
		if (!r.field.empty())
			s += ",\"field\":" + jsonString(r.field);
		if (!r.oper.empty())
			s += ",\"operator\":" + jsonString(r.oper);
	}
	return s;
}

/* The forest's nodes, nested, each root's tree after the one before it with a comma. */
void
printJsonNodes(const Forest &forest)
{
	// Nests by depth without recursion, so a deep tree uses no more call stack than a flat one.
	// For depths 0, 1, 1 the second child finds two nodes open, closes one, and writes a comma
	// because the node before it was not shallower.
	int			open = 0;		/* nodes whose children are being written */
	int			before = -1;	/* the depth of the node written last */

	for (size_t k : forest.order)
	{
		const Node &r = forest.nodes[k];

		for (; open > r.depth; open--)
			out("]}");
		// True after a sibling or the end of a deeper subtree. A first child follows its parent,
		// which is one level up, and the first root follows the initial -1, so neither gets a
		// comma.
		if (before >= r.depth)
			out(",");
		out(jsonMembers(forest, r) + ",\"children\":[");
		open++;
		before = r.depth;
	}
	// Closes the nodes on the path to the last one written; with an empty forest there are none,
	// and printJson's brackets stay empty.
	for (; open > 0; open--)
		out("]}");
}

void
printJson(const std::string &name, const Forest &forest, bool ok)
{
	out("{\"file\":" + jsonString(name) + ",\"result\":" + jsonString(ok ? "OK" : "FAILED"));
	// Both conditions are needed for the "tree" member, which holds exactly one node. An accepted
	// program whose forest has another number of roots is written as a "forest", still with the
	// result OK.
	if (ok && forest.roots == 1)
	{
		out(",\"tree\":");
		printJsonNodes(forest);
	}
	else
	{
		// Only the way through readTree has a reason and a place to give; cycle learns no more
		// than that parse did not answer OK.
		if (forest.positions && !ok)
			out(",\"error\":{\"message\":" + jsonString(forest.rejection) + ",\"line\":" +
				std::to_string(forest.rejectionLine) + ",\"col\":" +
				std::to_string(forest.rejectionCol) + "}");
		out(",\"forest\":[");
		printJsonNodes(forest);
		out("]");
	}
	out("}\n");
}

/* One file's tree in the format asked for; true when the program was accepted. */
bool
printFile(Connection &conn, const Options &o, const std::string &name, const std::string &text)
{
	Forest		forest;
	// Two ways to the same Forest: readTree with positions, cycle without. Both throw for errors
	// and return false just for a rejected program, whose partial forest is then printed.
	bool		ok = o.positions ? readTree(conn, name, text, "--positions", o.format != Format::rows, &forest)
		: cycle(conn, name, text, &forest);

	// cycle leaves the forest unlinked, and the outline, the graph and the JSON go through
	// forest.order. Rows do without it.
	if (!o.positions && o.format != Format::rows)
		linkPreorder(&forest);
	if (!ok && o.positions)
		complain(name + ": parse FAILED: " + forest.rejection + "; printing the partial forest");
	else if (!ok)
		complain(name + ": parse FAILED (a syntax error or the parser's stack limit); "
				 "printing the partial forest");
	// complain has done this for a rejected program; an accepted one reaches its output without
	// it, and the progress line may be on the same terminal.
	progress.clear();

	bool		several = o.files.size() > 1;

	switch (o.format)
	{
		case Format::tree:
			if (several)
				out("== " + name + "\n");
			printTree(forest);
			break;
		case Format::rows:
			if (several)
				out("== " + name + "\n");
			printRows(forest);
			break;
		case Format::dot:
			if (several)
				out("// == " + name + "\n");
			printDot(name, forest, ok);
			break;
		case Format::json:
			printJson(name, forest, ok);
			break;
		case Format::html:		/* written by explorerPage */
		case Format::tokens:	/* and these by printText */
		case Format::source:
		case Format::jsonl:		/* and these by Lint */
		case Format::sarif:
			break;
	}
	return ok;
}

/* ----------------------------------------------------------------
 * --match: the matches of a pattern, from parse_match
 * ----------------------------------------------------------------
 */

/* A node's text in the file, its blanks and line breaks as single spaces */
std::string
nodeTextAt(const std::string &text, const std::vector<size_t> &lineStarts, int startLine,
		   int startCol, int endLine, int endCol)
{
	auto offset = [&](int line, int col) -> size_t {
		if (line < 1 || (size_t) line > lineStarts.size())
			return text.size();
		return std::min(text.size(), lineStarts[line - 1] + (size_t) (col - 1));
	};
	// The end column is inclusive while last is exclusive, hence the 1 added. In that text 2:1-2:2
	// gives first 3 and last 5, which is "cd".
	size_t		first = offset(startLine, startCol),
				last = std::min(text.size(), offset(endLine, endCol) + 1);
	std::string shown;

	for (size_t i = first; i < last; i++)
	{
		char		c = text[i];

		if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
		{
			// A run of blanks becomes one space, and one at the very start becomes none, so the
			// text stays on one output line even when the node spans several.
			if (!shown.empty() && shown.back() != ' ')
				shown += ' ';
		}
		else
			shown += c;
	}
	while (!shown.empty() && shown.back() == ' ')
		shown.pop_back();
	return shown;
}

/* Prints the matches of the pattern in one file; true when a line was printed. */
bool
printMatches(Connection &conn, const Options &o, const std::string &name, const std::string &text)
{
	// The query below gives a row for each captured node, spreading captures that hold an array.
	// Its LEFT JOIN keeps a match without captures as one row whose columns from 7 on are null.
	// Columns 2 to 5 place the match and 8 to 11 the captured node, in the same order, so one
	// function can read either group.
	const std::string pattern = o.pattern;

	{
		Result		c(conn.query("SELECT " + conn.fn("parse_check") + "($1)", {&text}));

		if (!c.ok())
		{
			// Comes before the general error so that a server whose extension lacks the function
			// is told apart from one that refused this file.
			conn.needs(c.res, "--match", "1.2");
			throw FileError{name + ": " + conn.message(c.res)};
		}
		// parse_check answers null for an accepted program and a message otherwise. A rejection is
		// reported but does not end the search, nor does it affect the verdict.
		if (!c.null(0, 0))
			complain(name + ": parse FAILED: " + c.value(0, 0) + "; searching the partial forest");
	}

	/* one row a captured node (or one for a match without captures), in order */
	Result		r(conn.query(
		"SELECT m.match, m.nodename, m.start_line, m.start_col, m.end_line, m.end_col,"
		"       m.captures::text, c.name, (c.node->>'start_line')::int, (c.node->>'start_col')::int,"
		"       (c.node->>'end_line')::int, (c.node->>'end_col')::int, c.node->>'nodename'"
		" FROM " + conn.fn("parse_match") + "($1, $2) m"
		" LEFT JOIN LATERAL (SELECT e.key AS name, n.node FROM jsonb_each(m.captures) e,"
		"     jsonb_array_elements(CASE jsonb_typeof(e.value) WHEN 'array' THEN e.value"
		"                          ELSE jsonb_build_array(e.value) END) n(node)) c ON true"
		" ORDER BY m.match, (c.node->>'start_line')::int, (c.node->>'start_col')::int, c.name",
		{&text, &pattern}));

	if (!r.ok())
	{
		const char *state = PQresultErrorField(r.res, PG_DIAG_SQLSTATE);

		conn.needs(r.res, "--match", "1.2");
		// 42601 is SQL's state for a syntax error. It is raised as Fatal because the pattern is
		// the same for every file, and going on would repeat the complaint for each of them.
		if (state && strcmp(state, "42601") == 0)
			throw Fatal{conn.message(r.res)};
		conn.close();
		throw FileError{name + ": " + conn.message(r.res)};
	}

	// The offset at which each line begins, for nodeTextAt: 0, then the byte after each newline.
	std::vector<size_t> lineStarts{0};

	for (size_t i = 0; i < text.size(); i++)
		if (text[i] == '\n')
			lineStarts.push_back(i + 1);

	int			rows = r.rows();
	bool		printed = false;
	// col is the first of four neighbouring columns, start line to end column: 2 for the match
	// itself, 8 for a captured node.
	auto		shownAt = [&](int row, int col) {
		return nodeTextAt(text, lineStarts, r.number(row, col), r.number(row, col + 1),
						  r.number(row, col + 2), r.number(row, col + 3));
	};

	/* a line for the node whose place, kind and text lead it (columns from: its first) */
	auto		line = [&](int first, int row, int from, const char *nodename) {
		// first is the first row of the match and row the one whose node leads the line. They
		// differ under --at, where the captures must still be listed from the start of the match.
		std::string shown = shownAt(row, from);

		// The match number, the places and the captures are pasted in unquoted: the server already
		// gives them as numbers and as JSON text. The names and the source text go through
		// jsonString.
		if (o.format == Format::json)
			return "{\"file\":" + jsonString(name) + ",\"match\":" + r.text(first, 0) +
				",\"line\":" + r.text(row, from) + ",\"col\":" + r.text(row, from + 1) +
				",\"end_line\":" + r.text(row, from + 2) + ",\"end_col\":" +
				r.text(row, from + 3) + ",\"nodename\":" + jsonString(nodename) +
				",\"text\":" + jsonString(shown) + ",\"captures\":" + r.text(first, 6) + "}\n";
		std::string s = name + ":" + r.text(row, from) + ":" + r.text(row, from + 1) + ": " + nodename + " " + shown;
		// Runs over the rows of this match, which are adjacent because the query sorts by match
		// number. Under --at the leading node is listed again here among the captures.
		for (int c = first; c < rows && r.number(c, 0) == r.number(first, 0); c++)
			if (!r.null(c, 7))
				s += std::string(" @") + r.text(c, 7) + "=" + shownAt(c, 8);
		return s + "\n";
	};

	for (int first = 0, next = 0; first < rows; first = next)
	{
		// Takes in the rows of one match: for match numbers 1, 1, 2 the first round covers rows 0
		// and 1 and the second row 2. The bound is tested before the row is read.
		while (next < rows && r.number(next, 0) == r.number(first, 0))
			next++;
		if (o.at.empty())
		{
			out(line(first, first, 2, r.text(first, 1)));
			printed = true;
		}
		else
			for (int c = first; c < next; c++)
				if (!r.null(c, 7) && o.at == r.text(c, 7))
				{
					// A capture that holds several nodes has a row for each and so prints several
					// lines under the same match number.
					out(line(first, c, 8, r.text(c, 12)));
					printed = true;
				}
	}
	// With --at, matches that captured nothing under that name print nothing and do not count, so
	// a run can exit with 1 although the pattern matched.
	return printed;
}

/* ----------------------------------------------------------------
 * Program text: --format=tokens, --format=source, --check-format
 * ----------------------------------------------------------------
 */

/* One statement over the whole text; option names what needs the function when it is missing. */
PGresult *
textQuery(Connection &conn, const std::string &name, const std::string &sql,
		  const std::string &text, const char *option)
{
	// The result passes to the caller, who wraps it in a Result. Here the caller is assured of
	// rows; the other outcomes throw.
	PGresult   *res = conn.query(sql, {&text});

	if (PQresultStatus(res) == PGRES_TUPLES_OK)
		return res;

	// Wrapped as the results of other queries are, because both ways out from here are exceptions
	// and res does not reach the caller.
	Result		failed(res);

	conn.needs(res, option, "1.3");
	throw FileError{name + ": " + conn.message(res)};
}

/* The tokens of one file, as rows with a header line. */
bool
printTokens(Connection &conn, const Options &o, const std::string &name, const std::string &text)
{
	Result		r(textQuery(conn, name, "SELECT n, kind, text, start_line, start_col, end_line, "
							"end_col FROM " + conn.fn("parse_tokens") + "($1)", text,
							"--format=tokens"));

	progress.clear();
	if (o.files.size() > 1)
		out("== " + name + "\n");
	out("n\tkind\ttext\tposition\n");
	// Kind and text are escaped, since a token's text may hold a tab or a newline that would break
	// the columns; the numbers need no escaping.
	for (int i = 0; i < r.rows(); i++)
		out(r.value(i, 0) + '\t' + rowField(r.value(i, 1)) + '\t' + rowField(r.value(i, 2)) + '\t' +
			r.value(i, 3) + ':' + r.value(i, 4) + '-' + r.value(i, 5) + ':' + r.value(i, 6) + '\n');
	// Printing the tokens gives no verdict on the program, so with --format=tokens a run fails
	// only through an error that was thrown.
	return true;
}

/* One file's canonical layout, or (check) its name when it is not canonical; false for that or a rejection. */
bool
printLayout(Connection &conn, const Options &o, const std::string &name, const std::string &text,
			bool check)
{
	// Asks for the layout and the rejection's message in one statement, so the text is sent once
	// and both answers concern the same text.
	Result		r(textQuery(conn, name, "SELECT " + conn.fn("format_program") + "($1), " +
							conn.fn("parse_check") + "($1)", text,
							check ? "--check-format" : "--format=source"));

	progress.clear();
	// A null layout stands for a rejected program; the message in the second column is read only
	// then.
	if (r.null(0, 0))
	{
		complain(name + ": parse FAILED: " + r.value(0, 1));
		return false;
	}
	if (!check)
	{
		if (o.files.size() > 1)
			out("== " + name + "\n");
		out(r.value(0, 0));
		return true;
	}
	// Compares byte for byte, so a missing final newline or a CR LF line end makes a file not
	// canonical if the server's layout differs there. A canonical file prints nothing.
	if (r.value(0, 0) == text)
		return true;
	out(name + "\n");
	return false;
}

}								/* namespace */

int
main(int argc, char **argv)
{
	Options		o = parseOptions(argc, argv);

	// These two ways leave before the buffer and the connection below are made; the functions take
	// the connection string itself.
	if (o.mode->mode == Mode::similar)
		return similarFiles(o.connstr, o.files, o.threshold, o.format == Format::html);
	if (o.format == Format::html)
		return explorerPage(o.connstr, o.files, o.pattern, o.selftest);

	// Static because stdout still uses it when it is flushed at exit, after main has returned.
	// setvbuf has to come before the first output on the stream; full buffering lets the many
	// small writes of out go in blocks of 65536 bytes.
	static char outBuffer[1 << 16];

	setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

	// One connection for all the files. The workers below hold it and the options by reference,
	// which works because eachFile returns before either goes out of scope.
	Connection	conn(o.connstr);
	using namespace std::placeholders;

	switch (o.mode->mode)
	{
		case Mode::match:
			// The one call with anyTrue: as with grep, a match in one file is enough for success.
			return eachFile(o.files, true, std::bind(printMatches, std::ref(conn), std::cref(o), _1, _2));
		case Mode::check:
			return eachFile(o.files, false,
							std::bind(printLayout, std::ref(conn), std::cref(o), _1, _2, true));
		case Mode::lint:
			{
				// Made once for the run and not per file, because for SARIF it gathers the
				// problems of all files into a single log.
				Lint		lint(o.format == Format::jsonl ? LintFormat::jsonl
								 : o.format == Format::sarif ? LintFormat::sarif : LintFormat::lines,
								 o.warningsAsErrors);
				int			status = eachFile(o.files, false,
											  std::bind(&Lint::file, &lint, std::ref(conn), _1, _2));

				// Must follow eachFile: the SARIF log holds the results of every file and the
				// run's exit status. For the other formats it returns at once, their output having
				// been written file by file.
				lint.finish(status);
				return status;
			}
		case Mode::tree:
		case Mode::similar:		/* similarFiles, above */
			break;
	}
	switch (o.format)
	{
		case Format::tokens:
			return eachFile(o.files, false, std::bind(printTokens, std::ref(conn), std::cref(o), _1, _2));
		case Format::source:
			return eachFile(o.files, false,
							std::bind(printLayout, std::ref(conn), std::cref(o), _1, _2, false));
		// In the tree's mode this leaves the outline, rows, dot and json: html has returned above,
		// and checkOptions refuses jsonl and sarif without --lint.
		default:
			return eachFile(o.files, false, std::bind(printFile, std::ref(conn), std::cref(o), _1, _2));
	}
}
