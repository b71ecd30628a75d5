/*
 * lint.cpp
 *    quarvel-tree --lint: every problem of each file, from the server's
 *    parse_diagnostics (the whole file as one text), written
 *      - as lines in the compilers' manner, FILE:LINE:COL: SEVERITY: MESSAGE
 *        [RULE], a syntax error's message followed by what was expected;
 *      - as JSON Lines (--format=jsonl), one object a problem;
 *      - as one SARIF 2.1.0 log for all the files (--format=sarif), its
 *        driver describing every rule, its columns counted in Unicode code
 *        points as SARIF counts them.
 *    Lines and JSON Lines give the server's lines and byte columns.
 *    The rows come through a cursor, a batch at a time, and each format is
 *    written as they come, so that the client's memory does not grow with
 *    a file's problems.
 */
#include "lint.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <functional>

#include <unistd.h>
#include <iterator>
#include <map>

#include <libpq-fe.h>

namespace {

/* The rules parse_diagnostics reports (their ids are stable), for SARIF's driver. */
struct RuleText
{
	const char *id;
	const char *level;
	const char *shortText;
	const char *fullText;
	const char *help;
	const char *example;		/* help.markdown's: a program that has the problem */
	const char *tag;			/* properties.tags */
	const char *precision;		/* properties.precision */
};

const RuleText ruleTexts[] = {
	{"syntax", "error", "Syntax error",
	 "A token the grammar does not allow where it stands, or the end of the text where more was needed.",
	 "Write one of the tokens the message says were expected there. The parse goes on after the next ';' "
	 "and at the next function, so every broken statement and function is reported.",
	 "int f(int x;) { g(1) return x; };", "correctness", "very-high"},
	{"nesting", "error", "Nesting deeper than the parser's stack",
	 "The program nests deeper than the parser's stack of 10000 entries: a very long statement list, "
	 "function list or return expression, or deeply nested loops.",
	 "Split the function or the list: a function of at most 4995 statements, at most 4994 functions.",
	 "a function of 5000 statements", "correctness", "very-high"},
	{"undefined-name", "warning", "Name not declared",
	 "A name used that is neither the function's parameter nor a variable declared anywhere in its body.",
	 "Declare the variable in the function's body, or use the parameter's name.",
	 "int f(int x;) { g(1); return y; };", "correctness", "very-high"},
	{"unused-variable", "warning", "Variable never used",
	 "A variable declared in the function's body that its return expression never uses.",
	 "Use the variable or remove its declaration.",
	 "int f(int x;) { int k;; return x; };", "maintainability", "very-high"},
	{"unused-parameter", "warning", "Parameter never used",
	 "The function's parameter is never used in its return expression.",
	 "Use the parameter or give the function one it needs.",
	 "int f(int x;) { g(1); return 1; };", "maintainability", "very-high"},
	{"duplicate-declaration", "warning", "Name declared again",
	 "A name declared twice in one function, the parameter included; the later declaration is reported.",
	 "Give the second variable a name of its own, or drop the second declaration.",
	 "int f(int x;) { int x;; return x; };", "correctness", "very-high"},
	{"duplicate-function", "error", "Function defined again",
	 "A second definition of a function name in one program; the later one is reported, at its name.",
	 "Rename one of the functions or remove the second definition.",
	 "int f(int x;) { g(1); return x; }; int f(int y;) { g(1); return y; };", "correctness", "very-high"},
	{"division-by-zero", "warning", "Division by zero",
	 "A '/' whose right operand is zero through its constants: the integer constant zero (any string "
	 "of zeros), a product with a factor zero, a quotient of zero.",
	 "Divide by something else; '*' and '/' group to the right, so x / 0 * 2 divides by 0 * 2.",
	 "int f(int x;) { g(1); return x / 0 * 2; };", "correctness", "high"},
	{"stray-character", "warning", "Bytes that start no token",
	 "A run of bytes that starts no token of the language (a stray '#', a character outside it); the "
	 "scanner leaves them out, so the parse goes on as if they were blanks.",
	 "Delete the bytes, or write the token they were meant to be.",
	 "int my#func(int x;) { g(1); return x; };", "correctness", "very-high"},
};

/* the markdown of a rule's help: its text, and a program that has the problem */
std::string
helpMarkdown(const RuleText &r)
{
	return std::string("**") + r.shortText + "** (`" + r.id + "`): " + r.fullText + "\n\n" + r.help +
		"\n\nFor example:\n\n```\n" + r.example + "\n```\n";
}

/* "; expected A", "A or B", "one of A, B or C": the kinds, marks and keywords quoted */
std::string
expectedText(const std::vector<std::string> &kinds)
{
	if (kinds.empty())
		return "; nothing more was expected";

	std::string out = kinds.size() <= 2 ? "; expected " : "; expected one of ";

	for (size_t i = 0; i < kinds.size(); i++)
	{
		const std::string &k = kinds[i];
		bool		bare = k == "ID" || k == "INTCONST" || k == "STRCONST";

		if (i > 0)
			out += i + 1 == kinds.size() ? " or " : ", ";
		out += bare ? k : "\"" + k + "\"";
	}
	return out;
}

/* The elements of a text[] as the server writes it: {a,"b c",...} */
std::vector<std::string>
textArray(const std::string &s)
{
	std::vector<std::string> out;
	size_t		i = 1;

	while (i + 1 < s.size())
	{
		std::string e;

		if (s[i] == '"')
		{
			for (i++; i < s.size() && s[i] != '"'; i++)
			{
				if (s[i] == '\\' && i + 1 < s.size())
					i++;
				e += s[i];
			}
			i++;
		}
		else
			for (; i < s.size() && s[i] != ',' && s[i] != '}'; i++)
				e += s[i];
		out.push_back(e);
		i++;					/* the comma */
	}
	return out;
}

/* A file's name as the lines and the log give it. */
std::string
shownName(const std::string &name)
{
	return name == "-" ? "(standard input)" : name;
}

/* name as a URI reference: bytes other than unreserved ones and "/" percent-encoded */
std::string
uriOf(const std::string &name)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string out;

	for (unsigned char c : name)
	{
		if (isalnum(c) || strchr("-._~/", c))
			out += (char) c;
		else
		{
			out += '%';
			out += hex[c >> 4];
			out += hex[c & 15];
		}
	}
	/* an absolute path: a file URI */
	return !name.empty() && name[0] == '/' ? "file://" + out : out;
}

/* a directory as a file URI ending in "/" (a relative one taken from the working directory) */
std::string
rootUri(const char *dir)
{
	std::string path = dir;

	if (path.empty() || path[0] != '/')
	{
		char		cwd[4096];

		path = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + path;
	}
	if (path.back() != '/')
		path += '/';
	return uriOf(path);
}

/* name's URI relative to the directory root (as given, or made absolute): with --source-root */
std::string
relativeUri(const std::string &name, const char *root)
{
	std::string r = rootUri(root);
	std::string n = uriOf(!name.empty() && name[0] == '/' ? name : rootUri(".").substr(7) + name);

	return n.compare(0, r.size(), r) == 0 ? n.substr(r.size()) : n;
}

/* SARIF's column of a byte column on a line: Unicode code points before it, plus 1 */
int
codePointColumn(const std::string &text, const std::vector<size_t> &lineStarts, int line, int byteCol)
{
	if (line < 1 || line > (int) lineStarts.size())
		return byteCol;
	size_t		from = lineStarts[line - 1];
	size_t		to = std::min(text.size(), from + (size_t) (byteCol - 1));
	int			col = 1;

	for (size_t i = from; i < to; i++)
		if (((unsigned char) text[i] & 0xc0) != 0x80)
			col++;
	return col;
}

}								/* namespace */

bool
lintRuleKnown(const std::string &id)
{
	for (const RuleText &r : ruleTexts)
		if (id == r.id)
			return true;
	return false;
}

std::string
lintRuleIds()
{
	std::string ids;

	for (const RuleText &r : ruleTexts)
		ids += std::string(ids.empty() ? "" : ", ") + r.id;
	return ids;
}

bool
eachProblem(Connection &conn, const std::string &name, const std::string &text, const char *option,
			const std::function<void(const Problem &)> &each)
{
	/*
	 * Through a cursor, a batch of rows at a time: a text of many problems
	 * is never held whole by the client (the server's set spills to disk)
	 */
	static const int batch = 10000;
	/* 1.6's form, with the fingerprints; 1.4's before it */
	bool		current = true;

	for (;;)
	{
		Result		begin(conn.query("BEGIN", {}));
		Result		declared(conn.query("DECLARE quarvel_problems NO SCROLL CURSOR FOR "
										"SELECT severity, rule, message, start_line, start_col, end_line, "
										"end_col, expected" + std::string(current ? ", fingerprint" : "") +
										" FROM " + conn.fn("parse_diagnostics") +
										(current ? "($1, true)" : "($1)") + " ORDER BY n", {&text}));

		if (PQresultStatus(declared.res) == PGRES_COMMAND_OK)
			break;

		const char *state = PQresultErrorField(declared.res, PG_DIAG_SQLSTATE);
		std::string why = conn.message(declared.res);

		Result		rollback(conn.query("ROLLBACK", {}));

		if (current && state && strcmp(state, "42883") == 0)
		{
			current = false;
			continue;
		}
		if (!option && state && strcmp(state, "42883") == 0)
			return false;
		if (option)
			conn.needs(declared.res, option, "1.4");
		throw FileError{plainName(name) + ": " + why};
	}

	Problem		p;

	for (;;)
	{
		Result		r(conn.query("FETCH " + std::to_string(batch) + " FROM quarvel_problems", {}));

		if (!r.ok())
		{
			std::string why = conn.message(r.res);
			Result		rollback(conn.query("ROLLBACK", {}));

			throw FileError{plainName(name) + ": " + why};
		}
		for (int i = 0; i < r.rows(); i++)
		{
			p.severity = r.value(i, 0);
			p.rule = r.value(i, 1);
			p.message = r.value(i, 2);
			p.startLine = r.number(i, 3);
			p.startCol = r.number(i, 4);
			p.endLine = r.number(i, 5);
			p.endCol = r.number(i, 6);
			p.syntax = !r.null(i, 7);
			p.expected.clear();
			if (p.syntax)
				p.expected = textArray(r.value(i, 7));
			p.fingerprint = current ? r.value(i, 8) : "";
			each(p);
		}
		if (r.rows() < batch)
			break;
	}
	Result		commit(conn.query("COMMIT", {}));

	return true;
}

bool
readProblems(Connection &conn, const std::string &name, const std::string &text, const char *option,
			 std::vector<Problem> *problems)
{
	problems->clear();
	return eachProblem(conn, name, text, option, [problems](const Problem &p) { problems->push_back(p); });
}

std::string
problemMessage(const Problem &p)
{
	return p.message + (p.syntax ? expectedText(p.expected) : "");
}

Lint::Lint(LintFormat format, const Options &o)
	: format_(format), warningsAsErrors_(o.warningsAsErrors), o_(o)
{
	if (!o.baseline)
		return;

	/*
	 * the earlier log's results: each one's file (its "uri", as this
	 * client writes it, before its fingerprint) and fingerprint
	 */
	std::string log,
				error;

	if (!readSource(o.baseline, &log, &error))
		throw Fatal{"--baseline: " + error};

	std::string uri;

	for (size_t at = 0; at < log.size();)
	{
		size_t		u = log.find("\"uri\":\"", at);
		size_t		f = log.find("\"quarvel/v1\":\"", at);

		if (u == std::string::npos && f == std::string::npos)
			break;
		if (u < f)
		{
			size_t		from = u + 7,
						to = from;

			while (to < log.size() && log[to] != '"')
				to += log[to] == '\\' ? 2 : 1;
			uri = log.substr(from, to - from);
			at = to;
		}
		else
		{
			size_t		from = f + 14,
						to = log.find('"', from);

			if (to == std::string::npos)
				break;
			baseline_.insert(uri + '\t' + log.substr(from, to - from));
			at = to;
		}
	}
}

/*
 * The fixes of a text (parse_fixes), as SARIF fixes, each under the key of
 * the result it mends: a syntax error's insertion under the first token
 * after it, a removal under the variable its declaration names.  At most
 * --max-results of them are kept, as many as the log takes results.  None
 * from a server before 1.6.
 */
std::map<std::string, std::string>
Lint::sarifFixes(Connection &conn, const std::string &text, const std::vector<size_t> &lineStarts,
				 const std::string &uri)
{
	std::map<std::string, std::string> fixes;
	Result		begin(conn.query("BEGIN", {}));
	Result		declared(conn.query("DECLARE quarvel_fixes NO SCROLL CURSOR FOR SELECT rule, start_line, "
									"start_col, end_line, end_col, replacement, safe FROM " +
									conn.fn("parse_fixes") + "($1) ORDER BY n", {&text}));

	if (PQresultStatus(declared.res) != PGRES_COMMAND_OK)
	{
		Result		rollback(conn.query("ROLLBACK", {}));

		return fixes;
	}

	auto		offset = [&](int line, int col) -> size_t {
		return line >= 1 && line <= (int) lineStarts.size()
			? std::min(text.size(), lineStarts[line - 1] + (size_t) (col - 1)) : text.size();
	};
	auto		place = [&](size_t at) -> std::pair<int, int> {
		size_t		line = std::upper_bound(lineStarts.begin(), lineStarts.end(), at) - lineStarts.begin();

		return {(int) line, (int) (at - lineStarts[line - 1]) + 1};
	};
	auto		blank = [&](size_t at) { return at < text.size() && strchr(" \t\n", text[at]); };

	for (bool more = true; more && (long) fixes.size() < o_.maxResults;)
	{
		Result		r(conn.query("FETCH 10000 FROM quarvel_fixes", {}));

		if (!r.ok())
			break;
		more = r.rows() == 10000;
		for (int i = 0; i < r.rows() && (long) fixes.size() < o_.maxResults; i++)
		{
			std::string rule = r.value(i, 0);
			size_t		from = offset(r.number(i, 1), r.number(i, 2));
			size_t		to = offset(r.number(i, 3), r.number(i, 4));
			size_t		at = from;

			if (rule == "syntax")
				while (blank(at))
					at++;			/* the token the error is at */
			else
			{
				/* the variable's name: after the type and the blanks */
				while (at < to && !blank(at))
					at++;
				while (at < to && blank(at))
					at++;
			}

			std::pair<int, int> key = place(at);
			std::pair<int, int> start = place(from);
			std::pair<int, int> end = place(to);
			std::string replacement = r.value(i, 5);
			int			startColumn = codePointColumn(text, lineStarts, start.first, start.second);
			int			endColumn = codePointColumn(text, lineStarts, end.first, end.second);

			fixes[rule + ':' + std::to_string(key.first) + ':' + std::to_string(key.second)] =
				"{\"description\":{\"text\":" +
				jsonString(replacement.empty() ? std::string("Remove the declaration (unsafe)")
						   : "Insert \"" + replacement + "\"") +
				"},\"artifactChanges\":[{\"artifactLocation\":{\"uri\":" + jsonString(uri) +
				(o_.sourceRoot ? ",\"uriBaseId\":\"SRCROOT\"" : "") + "},\"replacements\":[{\"deletedRegion\":{" +
				"\"startLine\":" + std::to_string(start.first) + ",\"startColumn\":" + std::to_string(startColumn) +
				",\"endLine\":" + std::to_string(end.first) + ",\"endColumn\":" + std::to_string(endColumn) +
				"},\"insertedContent\":{\"text\":" + jsonString(replacement) + "}}]}]}";
		}
	}
	Result		commit(conn.query("COMMIT", {}));

	return fixes;
}

/* SARIF: the log up to its results, once */
void
Lint::sarifHead()
{
	if (headWritten_)
		return;
	headWritten_ = true;

	std::string log = "{\"$schema\":\"https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/"
		"sarif-schema-2.1.0.json\",\"version\":\"2.1.0\",\"runs\":[{\"tool\":{\"driver\":{\"name\":\"quarvel-tree\","
		"\"version\":" + jsonString(toolVersion_.empty() ? "unknown" : toolVersion_) + ",\"rules\":[";

	for (size_t i = 0; i < std::size(ruleTexts); i++)
	{
		const RuleText &r = ruleTexts[i];

		log += std::string(i ? "," : "") + "{\"id\":" + jsonString(r.id) + ",\"shortDescription\":{\"text\":" +
			jsonString(r.shortText) + "},\"fullDescription\":{\"text\":" + jsonString(r.fullText) +
			"},\"help\":{\"text\":" + jsonString(r.help) + ",\"markdown\":" + jsonString(helpMarkdown(r)) +
			"},\"defaultConfiguration\":{\"level\":" + jsonString(r.level) + "},\"properties\":{\"tags\":[" +
			jsonString(r.tag) + "],\"precision\":" + jsonString(r.precision) + ",\"problem.severity\":" +
			jsonString(strcmp(r.level, "error") == 0 ? "error" : "warning") + "}}";
	}
	log += "]}}";
	if (o_.category)
		log += ",\"automationDetails\":{\"id\":" + jsonString(o_.category) + "}";
	if (o_.sourceRoot)
		log += ",\"originalUriBaseIds\":{\"SRCROOT\":{\"uri\":" + jsonString(rootUri(o_.sourceRoot)) + "}}";
	log += ",\"columnKind\":\"unicodeCodePoints\",\"results\":[";
	fwrite(log.data(), 1, log.size(), stdout);
}

bool
Lint::file(Connection &conn, const std::string &name, const std::string &given)
{
	std::string shown = shownName(name);
	std::string out;
	bool		clean = true;
	std::string text = given;

	/* --fix: the file rewritten with its fixes first; what is left is reported */
	if (o_.fix)
	{
		Result		r(conn.query("SELECT " + conn.fn("apply_fixes") + "($1, " +
								 (o_.unsafeFixes ? "true" : "false") + ")", {&text}));

		if (!r.ok())
		{
			conn.needs(r.res, "--fix", "1.6");
			throw FileError{plainName(name) + ": " + conn.message(r.res)};
		}
		if (r.value(0, 0) != text)
		{
			std::string fixed = r.value(0, 0);
			std::string temporary = name + ".quarvel-fix";
			FILE	   *f = fopen(temporary.c_str(), "wb");

			if (!f || fwrite(fixed.data(), 1, fixed.size(), f) != fixed.size() || fclose(f) != 0 ||
				rename(temporary.c_str(), name.c_str()) != 0)
			{
				std::string why = strerror(errno);

				remove(temporary.c_str());
				throw FileError{plainName(name) + ": cannot rewrite it: " + why};
			}
			text = fixed;
		}
	}

	if (format_ == LintFormat::sarif && toolVersion_.empty())
	{
		Result		v(conn.query("SELECT extversion FROM pg_catalog.pg_extension WHERE extname = 'quarvel'", {}));

		toolVersion_ = v.ok() && v.rows() == 1 ? v.value(0, 0) : "unknown";
	}

	std::vector<size_t> lineStarts{0};

	for (size_t i = 0; i < text.size(); i++)
		if (text[i] == '\n')
			lineStarts.push_back(i + 1);

	std::string uri = o_.sourceRoot ? relativeUri(name, o_.sourceRoot) : uriOf(shown);
	std::string uriKey = jsonString(uri).substr(1);
	/* SARIF: each result's fix, by its rule and its place "RULE:LINE:COL" */
	std::map<std::string, std::string> fixes;

	if (format_ == LintFormat::sarif)
		fixes = sarifFixes(conn, text, lineStarts, uri);

	uriKey.pop_back();

	auto		write = [&](const Problem &p) {
		/* the rules asked for, the problems the baseline does not hold */
		if (!o_.rules.empty() && std::find(o_.rules.begin(), o_.rules.end(), p.rule) == o_.rules.end())
			return;
		if (std::find(o_.ignoreRules.begin(), o_.ignoreRules.end(), p.rule) != o_.ignoreRules.end())
			return;
		if (o_.baseline)
		{
			if (p.fingerprint.empty())
				throw Fatal{"--baseline needs the fingerprints of extension version 1.6"};
			if (baseline_.count(uriKey + '\t' + p.fingerprint))
				return;
		}
		if (format_ == LintFormat::sarif && resultCount_ >= o_.maxResults)
		{
			leftOut_++;
			if (p.severity == "error" || warningsAsErrors_)
				clean = false;
			return;
		}

		std::string message = problemMessage(p);

		if (p.severity == "error" || warningsAsErrors_)
			clean = false;
		switch (format_)
		{
			case LintFormat::lines:
				out += plainName(shown) + ':' + std::to_string(p.startLine) + ':' + std::to_string(p.startCol) + ": " +
					p.severity + ": " + message + " [" + p.rule + "]\n";
				break;
			case LintFormat::jsonl:
				out += "{\"file\":" + jsonString(shown) + ",\"line\":" + std::to_string(p.startLine) +
					",\"col\":" + std::to_string(p.startCol) + ",\"end_line\":" + std::to_string(p.endLine) +
					",\"end_col\":" + std::to_string(p.endCol) + ",\"severity\":" + jsonString(p.severity) +
					",\"rule\":" + jsonString(p.rule) + ",\"message\":" + jsonString(p.message);
				if (p.syntax)
				{
					out += ",\"expected\":[";
					for (size_t i = 0; i < p.expected.size(); i++)
						out += (i ? "," : "") + jsonString(p.expected[i]);
					out += ']';
				}
				out += "}\n";
				break;
			case LintFormat::sarif:
				{
					int			index = 0;

					while (index < (int) std::size(ruleTexts) && p.rule != ruleTexts[index].id)
						index++;

					/* at the end of the text the region is empty: it ends where it starts */
					bool		atEnd = p.startLine >= (int) lineStarts.size() &&
						lineStarts.back() + p.startCol - 1 >= text.size();
					int			startColumn = codePointColumn(text, lineStarts, p.startLine, p.startCol);
					int			endColumn = atEnd ? startColumn
						: codePointColumn(text, lineStarts, p.endLine, p.endCol + 1);

					sarifHead();
					if (resultCount_++ > 0)
						out += ',';
					out += "{\"ruleId\":" + jsonString(p.rule);
					if (index < (int) std::size(ruleTexts))
						out += ",\"ruleIndex\":" + std::to_string(index);
					/* the file before the fingerprint: --baseline reads them in this order */
					out += ",\"level\":" + jsonString(p.severity) + ",\"message\":{\"text\":" +
						jsonString(message) + "},\"locations\":[{\"physicalLocation\":{\"artifactLocation\":"
						"{\"uri\":" + jsonString(uri) + (o_.sourceRoot ? ",\"uriBaseId\":\"SRCROOT\"" : "") +
						"},\"region\":{\"startLine\":" +
						std::to_string(p.startLine) + ",\"startColumn\":" + std::to_string(startColumn) +
						",\"endLine\":" + std::to_string(p.endLine) + ",\"endColumn\":" +
						std::to_string(endColumn) + "}}}]";
					if (!p.fingerprint.empty())
						out += ",\"partialFingerprints\":{\"quarvel/v1\":" + jsonString(p.fingerprint) + "}";

					auto		fix = fixes.find(p.rule + ':' + std::to_string(p.startLine) + ':' +
												 std::to_string(p.startCol));

					if (fix != fixes.end())
						out += ",\"fixes\":[" + fix->second + "]";
					out += "}";
				}
				break;
		}
		/* written as they come: the output of a large file is never held whole */
		if (out.size() >= 65536)
		{
			fwrite(out.data(), 1, out.size(), stdout);
			out.clear();
		}
	};

	eachProblem(conn, name, text, "--lint", write);
	fwrite(out.data(), 1, out.size(), stdout);
	return clean;
}

void
Lint::finish(int status)
{
	if (format_ != LintFormat::sarif)
		return;

	sarifHead();

	std::string log = "],\"invocations\":[{\"executionSuccessful\":" +
		std::string(status == 2 ? "false" : "true") + ",\"exitCode\":" + std::to_string(status);

	if (leftOut_ > 0)
	{
		std::string why = std::to_string(leftOut_) + " results past --max-results=" +
			std::to_string(o_.maxResults) + " are left out of the log";

		fprintf(stderr, "%s: %s\n", program, why.c_str());
		log += ",\"toolExecutionNotifications\":[{\"level\":\"warning\",\"message\":{\"text\":" +
			jsonString(why) + "}}]";
	}
	log += "}]}]}\n";
	fwrite(log.data(), 1, log.size(), stdout);
	fflush(stdout);
}
