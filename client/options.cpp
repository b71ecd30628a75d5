/*
 * options.cpp
 *    quarvel-tree's command line (options.h).  Every option is one row of
 *    optionTable: its names, its value, its help, what it sets and what it
 *    refuses to go with.  getopt_long reads the command line from the table,
 *    --help is written from it and the refusals are checked from it, so an
 *    option is added in one place.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>

#include "common.h"
#include "lint.h"
#include "options.h"

namespace {

/* --format=NAME; help: its lines in --help (null: described by the option that writes it) */
struct FormatInfo
{
	// The --format setter compares it with the given value by strcmp, so a name must match whole
	// and in lower case.
	const char *name;
	Format		format;
	const char *help;
};

// The order here is the order of the list in --help and of the names in the "unknown format"
// message. A row with null help is still accepted and still named in that message; only the --help
// list skips it.
const FormatInfo formatTable[] = {
	{"tree", Format::tree, "indented outline, root first (default)"},
	{"rows", Format::rows, "the 8 columns of \"extract\"(), tab-separated,\n"
	 "with a header line, in the order received"},
	{"dot", Format::dot, "a Graphviz digraph: quarvel-tree --format=dot\n"
	 "prog.qv | dot -Tsvg > prog.svg"},
	{"json", Format::json, "one JSON document per file, on one line"},
	{"html", Format::html, "one self-contained page for all files: the\n"
	 "source beside the tree (client/explorer.html)"},
	{"tokens", Format::tokens, "every token of the file (parse_tokens()):\n"
	 "n, kind, text and LINE:COL-LINE:COL,\n"
	 "tab-separated, with a header line"},
	{"source", Format::source, "the program laid out canonically\n"
	 "(format_program()); a rejected one is\n"
	 "reported on standard error instead"},
	{"jsonl", Format::jsonl, nullptr},
	{"sarif", Format::sarif, nullptr},
};

/* A combination an option refuses: when it holds, the run is refused with message. */
struct Refusal
{
	// It runs for every command line, whether or not the row's own option was given, so the
	// condition itself must test that the option is in use. It must hold no captures, since it is
	// kept as a plain function pointer.
	bool		(*when)(const Options &o);
	const char *message;		/* "%s": the capture --at names */
};

// A row's position matters: a row without a short name is known to getopt_long by its index,
// --help lists rows in this order, and the first refusal that holds in this order is the one
// reported.
struct OptionRow
{
	const char *name;			/* the long name, without "--" */
	char		shortName;		/* its one-letter form, or 0 */
	const char *value;			/* the name of its value in --help; null: it takes none */
	Mode		mode;			/* the mode it asks for; Mode::tree: none */
	const char *help;			/* its lines in --help */
	// Called while the command line is still being read, so it can't count on options or files
	// further to the right. Whatever depends on another option belongs in refusals. Rows without a
	// value leave the second argument alone.
	void		(*set)(Options &o, const char *value);
	std::vector<Refusal> refusals;	/* checked in order, once every option is read */
};

// Callers count on this not returning: lintRuleList, for one, would otherwise go on to store the
// id it has just refused.
[[noreturn]] void
usageError(const std::string &message)
{
	fprintf(stderr, "%s: %s\nTry \"%s --help\" for more information.\n", program, message.c_str(),
			program);
	exit(exitError);
}

// Declared ahead because the table's "help" row calls it, while its body walks the table.
[[noreturn]] void usage();

bool
among(Format f, std::initializer_list<Format> formats)
{
	return std::find(formats.begin(), formats.end(), f) != formats.end();
}

/* Whether a capture @name stands in pattern (a name ends at a byte no name has). */
bool
namesCapture(const std::string &pattern, const std::string &name)
{
	// The cast is needed because isalnum is undefined for a negative char, which a byte above 127
	// is where char is signed.
	auto		nameChar = [](char c) {
		return c == '_' || c == '-' || isalnum((unsigned char) c);
	};

	// A hit that is only the start of a longer name is passed over and the search goes on one byte
	// later. With name "f" and pattern "(ID @foo) @f", the hit at 4 is followed by 'o' and
	// rejected; the one at 10 ends the pattern and counts.
	for (size_t at = pattern.find('@' + name); at != std::string::npos;
		 at = pattern.find('@' + name, at + 1))
		if (at + 1 + name.size() == pattern.size() || !nameChar(pattern[at + 1 + name.size()]))
			return true;
	return false;
}

/* the rule ids of a comma-separated list; an id --lint does not know is refused */
std::vector<std::string>
lintRuleList(const char *list, const char *option)
{
	std::vector<std::string> ids;
	std::string id;

	// The loop has no end condition because the terminating NUL must also close an id: "a,b"
	// yields "a" at the comma and "b" at the NUL, and only then does the loop break.
	for (const char *p = list;; p++)
	{
		if (*p && *p != ',')
		{
			id += *p;
			continue;
		}
		// An empty list, a doubled comma or a trailing comma brings an empty id here, and it is
		// put to lintRuleKnown like any other.
		if (!lintRuleKnown(id))
			usageError(std::string(option) + ": no rule \"" + id + "\" (" + lintRuleIds() + ")");
		ids.push_back(id);
		id.clear();
		if (!*p)
			break;
	}
	// At least one id has been stored by now, so a list that is not empty is enough to tell the
	// refusals of --rules and --ignore-rules that the option was given.
	return ids;
}

/* what a mode says of the formats and positions it does not take */
const char *const matchWrites =
	"--match prints matches as lines, as JSON (--format=json) or in the page of --format=html";
const char *const lintWrites =
	"--lint prints problems as lines, as JSON Lines (--format=jsonl), as one SARIF log "
	"(--format=sarif) or in the page of --format=html";
const char *const diffWrites =
	"--diff prints actions as lines, as JSON Lines (--format=jsonl) or in the page of --format=html";
const char *const similarWrites =
	"--similar prints pairs of files as lines or in the page of --format=html";

// A row whose mode is not Mode::tree gets that mode from parseOptions, not from its setter, which
// is why the setters of --lint, --diff and the like are empty. A new option needs a row here; a
// new mode also needs its name in the sentence usage() writes about modes.
const OptionRow optionTable[] = {
	{"dbname", 'd', "CONNSTR", Mode::tree,
	 "database name or libpq connection string/URI; without\n"
	 "it the usual PGHOST, PGPORT, PGDATABASE, PGUSER... apply",
	 [](Options &o, const char *v) { o.connstr = v; }, {}},
	{"format", 0, "FORMAT", Mode::tree, "output format:",
	 [](Options &o, const char *v) {
		 for (const FormatInfo &f : formatTable)
			 if (strcmp(f.name, v) == 0)
			 {
				 o.format = f.format;
				 // The format alone can't show that --format stood on the command line:
				 // --check-format refuses even an explicit --format=tree, and it can tell only by
				 // this flag.
				 o.formatGiven = true;
				 return;
			 }
		 // Reached only when no row matched, since a match returns from inside the loop.
		 std::string names;

		 // The separator depends on the position: none before the first name, " or " before the
		 // last and a comma before the others, so the list ends "jsonl or sarif".
		 for (size_t i = 0; i < std::size(formatTable); i++)
			 names += std::string(i == 0 ? "" : i + 1 < std::size(formatTable) ? ", " : " or ") +
				 formatTable[i].name;
		 usageError(std::string("unknown format \"") + v + "\" (" + names + ")");
	 },
	 {{[](const Options &o) {
		 // Only runs without a mode option are tested here. Each mode names the formats it takes
		 // in its own row, and --lint and --diff do take jsonl.
		 return o.mode == Mode::tree && o.formatGiven && among(o.format, {Format::jsonl, Format::sarif});
	 }, "--format=jsonl and --format=sarif write the problems of --lint"}}},
	{"positions", 0, nullptr, Mode::tree,
	 "show where each node is in the file: the line and\n"
	 "column (1-based, in bytes) of its first and last\n"
	 "byte, as LINE:COL-LINE:COL after each node (tree), in a\n"
	 "position column (rows), as the last label line (dot),\n"
	 "as start_line, start_col, end_line, end_col members and\n"
	 "an \"error\" member for a rejected program (json); the\n"
	 "tree comes from parse_tree(), the whole file sent as\n"
	 "one text (extension version 1.1); html and tokens\n"
	 "always show positions",
	 [](Options &o, const char *) { o.positions = true; },
	 {{[](const Options &o) { return o.positions && o.mode == Mode::tree && o.format == Format::source; },
	   "--format=source lays the program out: it takes no --positions"}}},
	{"match", 0, "PATTERN", Mode::match,
	 "print the matches of PATTERN (parse_match's pattern\n"
	 "language, extension version 1.2) instead of the\n"
	 "tree, grep's way: one line a match,\n"
	 "FILE:LINE:COL: NODENAME TEXT, then @NAME=TEXT for\n"
	 "each captured node; with --format=json one JSON\n"
	 "object a line; with --format=html the page lists\n"
	 "them; exit 0 when something matched, 1 when nothing\n"
	 "did, 2 on an error; a rejected file's partial forest\n"
	 "is searched, and said so on standard error",
	 [](Options &o, const char *v) { o.pattern = v; },
	 {{[](const Options &o) {
		 // Format::tree stays allowed because it stands for the plain lines of --match, so an
		 // explicit --format=tree does no harm. The formatGiven test keeps the default format out
		 // of the question.
		 return o.mode == Mode::match &&
			 ((o.formatGiven && !among(o.format, {Format::tree, Format::json, Format::html})) || o.positions);
	 }, matchWrites}}},
	{"at", 0, "@NAME", Mode::tree,
	 "with --match: one line for each node captured as\n"
	 "@NAME, its place, kind and text leading the line\n"
	 "instead of the matched (outer) node's; a match that\n"
	 "captured nothing as @NAME prints nothing",
	 [](Options &o, const char *v) {
		 // The second byte is read only when the first is '@', so an empty value stops at the
		 // first test and a lone "@" at the second.
		 if (v[0] != '@' || !v[1])
			 usageError(std::string("--at takes a capture, @NAME, not \"") + v + "\"");
		 // Kept without its '@', as printMatches compares it with the bare capture names;
		 // namesCapture puts the '@' back to search the pattern. Since the name can't be empty
		 // here, a non-empty o.at means that --at was given.
		 o.at = v + 1;
	 },
	 {{[](const Options &o) { return !o.at.empty() && o.mode != Mode::match; },
	   "--at names a capture of --match's pattern: it needs --match"},
	  {[](const Options &o) { return !o.at.empty() && o.format == Format::html; },
	   "--at goes with --match's lines or JSON: the page of --format=html lists every capture"},
	  {[](const Options &o) { return !o.at.empty() && !namesCapture(o.pattern, o.at); },
	   "the pattern has no capture @%s"}}},
	{"selftest", 0, nullptr, Mode::tree,
	 "with --format=html: the page carries its self-test,\n"
	 "which test/t/explorer.pl drives (#selftest&...)",
	 [](Options &o, const char *) { o.selftest = true; },
	 {{[](const Options &o) { return o.selftest && o.format != Format::html; },
	   "--selftest is the page's: it needs --format=html"}}},
	{"check-format", 0, nullptr, Mode::check,
	 "print the name of each FILE whose text is not laid\n"
	 "out canonically (format_program() differs from it);\n"
	 "a rejected one is reported on standard error",
	 [](Options &, const char *) {},
	 {{[](const Options &o) { return o.mode == Mode::check && o.formatGiven; },
	   "--check-format prints file names: it takes no --format"},
	  {[](const Options &o) { return o.mode == Mode::check && o.positions; },
	   "--check-format compares the text: it takes no --positions"}}},
	{"lint", 0, nullptr, Mode::lint,
	 "print every problem of each FILE (parse_diagnostics(),\n"
	 "extension version 1.4) instead of the tree, the\n"
	 "compilers' way: one line a problem,\n"
	 "FILE:LINE:COL: SEVERITY: MESSAGE [RULE], a syntax\n"
	 "error's message followed by what was expected;\n"
	 "--format=jsonl: one JSON object a problem (file,\n"
	 "line, col, end_line, end_col, severity, rule,\n"
	 "message, and expected for a syntax error);\n"
	 "--format=sarif: one SARIF 2.1.0 log for all the\n"
	 "files; --format=html: the page lists them; exit 0\n"
	 "when no problem is an error, 1 when some is",
	 [](Options &, const char *) {},
	 {{[](const Options &o) {
		 // Here Format::tree stands for the compiler-style lines, so naming it explicitly is
		 // accepted like leaving --format out.
		 return o.mode == Mode::lint && o.formatGiven &&
			 !among(o.format, {Format::tree, Format::jsonl, Format::sarif, Format::html});
	 }, lintWrites},
	  {[](const Options &o) { return o.mode == Mode::lint && o.positions; },
	   "--lint gives every problem's place: it takes no --positions"}}},
	{"warnings-as-errors", 0, nullptr, Mode::tree,
	 "with --lint: a warning counts as an error for\n"
	 "the exit status",
	 [](Options &o, const char *) { o.warningsAsErrors = true; },
	 {{[](const Options &o) { return o.warningsAsErrors && o.mode != Mode::lint; },
	   "--warnings-as-errors says how --lint counts: it needs --lint"}}},
	{"baseline", 0, "FILE", Mode::tree,
	 "with --lint: report only the problems whose\n"
	 "fingerprint the SARIF log FILE (an earlier run's)\n"
	 "does not hold for the same file; the exit status\n"
	 "counts what is reported (extension version 1.6)",
	 [](Options &o, const char *v) { o.baseline = v; },
	 {{[](const Options &o) { return o.baseline && o.mode != Mode::lint; },
	   "--baseline says which problems --lint reports: it needs --lint"}}},
	{"rules", 0, "LIST", Mode::tree,
	 "with --lint: report only the rules of LIST (ids,\n"
	 "comma-separated)",
	 [](Options &o, const char *v) { o.rules = lintRuleList(v, "--rules"); },
	 {{[](const Options &o) { return !o.rules.empty() && o.mode != Mode::lint; },
	   "--rules picks the rules of --lint: it needs --lint"}}},
	{"ignore-rules", 0, "LIST", Mode::tree,
	 "with --lint: report none of the rules of LIST",
	 [](Options &o, const char *v) { o.ignoreRules = lintRuleList(v, "--ignore-rules"); },
	 {{[](const Options &o) { return !o.ignoreRules.empty() && o.mode != Mode::lint; },
	   "--ignore-rules picks the rules of --lint: it needs --lint"}}},
	{"category", 0, "ID", Mode::tree,
	 "with --lint --format=sarif: the run's\n"
	 "runAutomationDetails.id (several uploads for one\n"
	 "commit each need their own)",
	 [](Options &o, const char *v) { o.category = v; },
	 {{[](const Options &o) { return o.category && (o.mode != Mode::lint || o.format != Format::sarif); },
	   "--category names a SARIF run: it needs --lint --format=sarif"}}},
	{"source-root", 0, "DIR", Mode::tree,
	 "with --lint --format=sarif: write each file's URI\n"
	 "relative to DIR (uriBaseId SRCROOT, and DIR in the\n"
	 "run's originalUriBaseIds)",
	 [](Options &o, const char *v) { o.sourceRoot = v; },
	 {{[](const Options &o) { return o.sourceRoot && (o.mode != Mode::lint || o.format != Format::sarif); },
	   "--source-root says where a SARIF log's URIs start: it needs --lint --format=sarif"}}},
	{"max-results", 0, "N", Mode::tree,
	 "with --lint --format=sarif: at most N results in the\n"
	 "log (default 25000, what code scanning takes in one\n"
	 "run); past it the rest are left out, and standard\n"
	 "error and the log's invocation say so",
	 [](Options &o, const char *v) {
		 char	   *end;
		 long		n = strtol(v, &end, 10);

		 // The test of *end refuses trailing text, as in "10k", where end stops at the 'k'; n < 1
		 // refuses zero and negative numbers. A number too large for a long comes back from strtol
		 // as LONG_MAX and passes as a very high bound.
		 if (*v == '\0' || *end != '\0' || n < 1)
			 usageError(std::string("--max-results takes a number of results from 1, not \"") + v + "\"");
		 o.maxResults = n;
	 },
	 {{[](const Options &o) { return o.maxResults != 25000 && (o.mode != Mode::lint || o.format != Format::sarif); },
	   "--max-results bounds a SARIF log: it needs --lint --format=sarif"}}},
	{"fix", 0, nullptr, Mode::tree,
	 "with --lint: rewrite each FILE with its safe fixes\n"
	 "(apply_fixes(), extension version 1.6) and report\n"
	 "the problems left",
	 [](Options &o, const char *) { o.fix = true; },
	 {{[](const Options &o) { return o.fix && o.mode != Mode::lint; },
	   "--fix rewrites the files --lint checks: it needs --lint"},
	  {[](const Options &o) {
		  // This can look through the files because refusals run after the whole command line is
		  // read, so a "-" is found whether it stands before or after --fix.
		  return o.fix && std::find(o.files.begin(), o.files.end(), "-") != o.files.end();
	  }, "--fix rewrites files: standard input (-) cannot be rewritten"}}},
	{"unsafe-fixes", 0, nullptr, Mode::tree,
	 "with --fix: the unsafe fixes too (an unused\n"
	 "variable's declaration removed)",
	 [](Options &o, const char *) { o.unsafeFixes = true; },
	 {{[](const Options &o) { return o.unsafeFixes && !o.fix; },
	   "--unsafe-fixes says which fixes --fix makes: it needs --fix"}}},
	{"similar", 0, nullptr, Mode::similar,
	 "print the pairs of FILEs whose programs are alike\n"
	 "(parse_shingles, extension version 1.5), most\n"
	 "similar first: SIMILARITY FILE_A FILE_B, one pair a\n"
	 "line; with --format=html one page that shows each\n"
	 "pair side by side, the fragments they share lit;\n"
	 "exit 0 when some pair reached the threshold, 1 when\n"
	 "none did, 2 on an error; a rejected file is said so\n"
	 "on standard error and left out",
	 [](Options &, const char *) {},
	 {{[](const Options &o) {
		 return o.mode == Mode::similar &&
			 ((o.formatGiven && !among(o.format, {Format::tree, Format::html})) || o.positions);
	 }, similarWrites}}},
	{"diff", 0, nullptr, Mode::diff,
	 "with two FILEs, OLD and NEW: print what changed\n"
	 "from OLD's tree to NEW's (parse_diff(), extension\n"
	 "version 1.6), one action a line in the compilers'\n"
	 "way, statements and functions first:\n"
	 "NEW:LINE:COL: ACTION NODENAME \"TEXT\" (insert; an\n"
	 "update adds -> \"NEW TEXT\", a move from OLD:LINE:COL)\n"
	 "or OLD:LINE:COL: delete NODENAME \"TEXT\";\n"
	 "--format=jsonl: one JSON object an action, in the\n"
	 "script's order, with both files and both places;\n"
	 "--format=html: the two versions side by side, each\n"
	 "action lit; exit 0 when nothing changed, 1 when\n"
	 "something did, 2 on trouble; a rejected FILE is\n"
	 "diffed as its forest (said on standard error)",
	 [](Options &, const char *) {},
	 {{[](const Options &o) {
		 // The formats and positions are tested before the number of files, so a run wrong in both
		 // ways is told about the format first.
		 return o.mode == Mode::diff &&
			 ((o.formatGiven && !among(o.format, {Format::tree, Format::jsonl, Format::html})) || o.positions);
	 }, diffWrites},
	  {[](const Options &o) { return o.mode == Mode::diff && o.files.size() != 2; },
	   "--diff compares two files: it takes OLD and NEW"}}},
	{"threshold", 0, "X", Mode::tree,
	 "with --similar: the least similarity of a pair\n"
	 "printed, 0 to 1 (default: the server's\n"
	 "quarvel.similarity_threshold)",
	 [](Options &o, const char *v) {
		 char	   *end;
		 double		t = strtod(v, &end);

		 // end == v catches a value with no number at all, *end one with text after it. The range
		 // is written as a negated "inside" test so that "nan", which strtod accepts, is refused
		 // too: both of its comparisons are false.
		 if (end == v || *end || !(t >= 0 && t <= 1))
			 usageError(std::string("--threshold takes a number from 0 to 1, not \"") + v + "\"");
		 // The text is kept as it was given; t serves only to check it.
		 o.threshold = v;
	 },
	 {{[](const Options &o) { return o.threshold && o.mode != Mode::similar; },
	   "--threshold is the least similarity of --similar's pairs: it needs --similar"}}},
	{"help", 0, nullptr, Mode::tree, "show this help and exit",
	 [](Options &, const char *) { usage(); }, {}},
};

const char *const usageHead =
	"Usage: quarvel-tree [OPTION]... FILE...\n"
	"Sends each FILE (standard input for -) through one parse cycle of the quarvel\n"
	"extension and prints the syntax tree it returns.\n"
	"\n"
	"Options:\n";

// usage() writes this with fputs, not as a printf format, so a percent sign would need no
// doubling.
const char *const usageTail =
	"Of an option given twice, the last counts.\n"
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
	"A file name that holds a control character, a byte that is not UTF-8, a\n"
	"line separator, a double quote or a backslash is written in double quotes\n"
	"with C escapes (\\n, \\t, \\\\, \\\", \\xHH) wherever a line of plain text\n"
	"shows it (headers, --match, --lint, --similar, --check-format, messages), so\n"
	"that no name can start a line of its own.\n"
	"JSON: {\"file\":F,\"result\":\"OK\",\"tree\":NODE} or\n"
	"      {\"file\":F,\"result\":\"FAILED\",\"forest\":[NODE,...]}, where NODE is\n"
	"      {\"id\":N,\"nodename\":S,\"op\":\"a\"|\"-\",\"content\":S (leaves only),\n"
	"       \"children\":[NODE,...]}.\n"
	"      With --positions a NODE also has \"start_line\", \"start_col\", \"end_line\"\n"
	"      and \"end_col\", and a FAILED document an \"error\" member after\n"
	"      \"result\": {\"message\":S,\"line\":N,\"col\":N}, as parse_tree_json has.\n"
	"      A file name's bytes that are not UTF-8 are written as U+FFFD, one each\n"
	"      (and so in a page's text).\n"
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
	"     is an error, and no other error; with --diff, something changed\n"
	"     (0: the two trees are the same)\n"
	"  2  any other error: bad usage, an unreadable file, no server, the extension\n"
	"     not installed, an error reported by the server\n";

/* text's lines, the first after what is already on the line, the others indented */
void
writeIndented(std::string *out, const char *text, size_t indent)
{
	for (const char *p = text; *p;)
	{
		const char *end = strchr(p, '\n');
		// The last line may lack a line break, and then its length runs to the end of the string.
		// It still gets a line break on output, so the next option starts on a line of its own.
		size_t		n = end ? (size_t) (end - p) : strlen(p);

		// The caller has already padded the first line up to the help column, so only the later
		// lines are indented here.
		if (p != text)
			out->append(indent, ' ');
		out->append(p, n);
		*out += '\n';
		// Steps over the line break if there was one; otherwise p lands on the terminating NUL and
		// the loop ends.
		p += n + (end ? 1 : 0);
	}
}

/* words into lines of at most width, the first indented by first, the others by rest */
void
writeWrapped(std::string *out, const std::string &words, size_t first, size_t rest, size_t width = 79)
{
	size_t		column = first;

	out->append(first, ' ');
	for (size_t at = 0; at < words.size();)
	{
		size_t		end = words.find(' ', at);

		if (end == std::string::npos)
			end = words.size();
		// column > first keeps a break from coming before the very first word. The 1 is the space
		// that would join the word to the line: at column 70 with a width of 79, a word of 8 bytes
		// still fits (70 + 1 + 8 = 79) and one of 9 wraps. A word is never split, however long.
		if (column > first && column != rest && column + 1 + (end - at) > width)
		{
			*out += '\n';
			out->append(rest, ' ');
			column = rest;
		}
		else if (at > 0)
		{
			*out += ' ';
			column++;
		}
		out->append(words, at, end - at);
		column += end - at;
		// Skips the space after the word; after the last word this goes past the end of words,
		// which ends the loop.
		at = end + 1;
	}
	*out += '\n';
}

// Runs as soon as --help or -? is read: a mistake to its left has already ended the run with an
// error, and nothing to its right is looked at.
[[noreturn]] void
usage()
{
	constexpr size_t helpColumn = 25;	/* where an option's help starts */
	constexpr size_t formatColumn = 27;	/* where a format's name starts */
	std::string text = usageHead;

	for (const OptionRow &row : optionTable)
	{
		// Both beginnings are 8 characters wide, so the long names line up with or without a short
		// form.
		std::string left = row.shortName ? std::string("  -") + row.shortName + ", --" : "      --";

		left += row.name;
		if (row.value)
			left += std::string("=") + row.value;
		// "  -d, --dbname=CONNSTR" has 22 characters and gets 3 blanks to reach column 25. "
		// --warnings-as-errors" has 26, already past it, and gets two blanks so that name and help
		// stay apart.
		left += left.size() < helpColumn ? std::string(helpColumn - left.size(), ' ') : "  ";
		text += left;
		writeIndented(&text, row.help, helpColumn);
		if (strcmp(row.name, "format") == 0)
			for (const FormatInfo &f : formatTable)
				if (f.help)
				{
					std::string name = std::string(formatColumn, ' ') + f.name;

					// Names are padded to 4 characters, so with the two blanks added next the help
					// starts at 27 + 6 = 33, where writeIndented puts the later lines. A longer
					// name such as "tokens" isn't cut; its first help line just starts further
					// right.
					name.resize(std::max(name.size(), formatColumn + 4), ' ');
					text += name + "  ";
					writeIndented(&text, f.help, formatColumn + 6);
				}
	}

	std::vector<std::string> refused;

	for (const OptionRow &row : optionTable)
		for (const Refusal &r : row.refusals)
		{
			std::string m = r.message;
			// No capture has been named when help is shown, so the word NAME fills the place where
			// parseOptions puts the real one.
			size_t		at = m.find("%s");

			if (at != std::string::npos)
				m.replace(at, 2, "NAME");
			// A message that several refusals share is listed once, where it first occurs in the
			// table.
			if (std::find(refused.begin(), refused.end(), m) == refused.end())
				refused.push_back(m);
		}
	text += "\nOptions that do not go together are refused (exit 2), with why:\n";
	// Written by hand because parseOptions refuses two modes while it reads them, not through a
	// Refusal, so the loop above can't collect this one.
	writeWrapped(&text, "two of --match, --check-format, --lint, --similar and --diff", 2, 4);
	for (const std::string &m : refused)
		writeWrapped(&text, m, 2, 4);
	text += usageTail;
	fputs(text.c_str(), stdout);
	exit(exitOk);
}

/* The option's row, from getopt_long's answer. */
const OptionRow *
rowOf(int c)
{
	// The code must be computed exactly as parseOptions computes it. Codes from 256 up can't
	// collide with a short letter or with getopt's own answers 1, '?' and ':', for which this
	// returns null. "format", at index 1 and without a short name, is 257.
	for (const OptionRow &row : optionTable)
		if (c == (row.shortName ? row.shortName : 256 + (int) (&row - optionTable)))
			return &row;
	return nullptr;
}

}								/* namespace */

// Returns only for a command line that passed every check; a bad one ends in usageError and a call
// for help in usage, and both exit the process.
Options
parseOptions(int argc, char **argv)
{
	Options		o;
	std::vector<option> longOptions;
	/* "-": every file in its place among the options; ":": a missing value is ours to report */
	std::string shortOptions = "-:";

	for (const OptionRow &row : optionTable)
	{
		int			value = row.shortName ? row.shortName : 256 + (int) (&row - optionTable);

		// The null flag makes getopt_long return value itself instead of storing it somewhere, and
		// rowOf turns that value back into the row.
		longOptions.push_back({row.name, row.value ? required_argument : no_argument, nullptr, value});
		if (row.shortName)
			shortOptions += std::string(1, row.shortName) + (row.value ? ":" : "");
	}
	// getopt_long finds the end of the array by this entry of zeros.
	longOptions.push_back({nullptr, 0, nullptr, 0});

	// Silences getopt's own messages, so that each error is reported once, in the form usageError
	// gives it.
	opterr = 0;
	for (int c; (c = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr)) != -1;)
	{
		// For a long option optind has already moved past the element just read, so the one before
		// it is what the user typed. It serves only the messages.
		const char *arg = argv[optind - 1];
		const OptionRow *row = rowOf(c);

		// The answers 1, '?' and ':' have no row, so the files, -? and the missing value must be
		// dealt with before the test for a null row, which would call them all unknown options.
		if (c == 1)
			o.files.push_back(optarg);
		else if (c == '?' && optopt == '?')
			usage();			/* -?, as the server's programs take it */
		else if (c == ':')
			usageError(std::string("option ") + arg + " needs a value");
		else if (!row)
			usageError(std::string("unknown option ") +
					   (optopt && optopt < 256 ? std::string("-") + (char) optopt : std::string(arg)));
		else
		{
			if (row->mode != Mode::tree)
			{
				// Built from the table, not from what was typed, because getopt_long also takes
				// unambiguous abbreviations: after --sim the message still says --similar.
				std::string option = std::string("--") + row->name;

				// The same mode may be asked for twice; only two different ones clash, and the
				// message names both in the order they were given.
				if (o.mode != Mode::tree && o.mode != row->mode)
					usageError(o.modeOption + " and " + option + " do not go together");
				o.mode = row->mode;
				o.modeOption = option;
			}
			// A setter overwrites what an earlier use of its option stored, which is how the last
			// one counts. Files, in contrast, add up.
			row->set(o, optarg);
		}
	}
	// With the leading "-" in shortOptions the other files have already arrived through the loop,
	// so what is left here follows a "--" and is taken as a file even if it starts with a dash.
	for (int i = optind; i < argc; i++)
		o.files.push_back(argv[i]);		/* after "--" */

	// Tested before the refusals, so --diff without any file gets this message and not the one
	// asking for OLD and NEW.
	if (o.files.empty())
		usageError("no input file (use - for standard input)");
	// Done only now so that the order of options on the command line makes no difference. The
	// first refusal that holds ends the run, so the order within a row counts too: --at without
	// --match is told that it needs --match before its name is looked for in the pattern.
	for (const OptionRow &row : optionTable)
		for (const Refusal &r : row.refusals)
			if (r.when(o))
			{
				std::string m = r.message;
				size_t		at = m.find("%s");

				if (at != std::string::npos)
					m.replace(at, 2, o.at);
				usageError(m);
			}
	return o;
}
