/*
 * quarvel-tree.cpp
 *    A command-line client that sends source files through the quarvel
 *    extension (genLexerStream per line, parse, "extract") and prints the
 *    syntax tree it gets back as an outline, as rows, as a Graphviz graph or
 *    as JSON.  With --positions the rows come from parse_tree and
 *    parse_check instead (the whole file as one parameter), and every node
 *    carries the lines and columns of its first and last byte.
 *
 * The tree is rebuilt from the rows' parent and nextsibling columns, never
 * from the order the rows arrive in.  See --help for the usage and the exit
 * codes.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unistd.h>

#include <libpq-fe.h>

#include "common.h"
#include "explorer.h"

namespace {

const char *const program = "quarvel-tree";

/* exit codes */
constexpr int exitOk = 0;
constexpr int exitFailed = 1;		/* a program was rejected */
constexpr int exitError = 2;		/* anything else went wrong */

constexpr unsigned textOid = 25;	/* pg_type.oid of text */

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
	"                         one text (extension version 1.1)\n"
	"      --match=PATTERN    print the matches of PATTERN (parse_match's pattern\n"
	"                         language, extension version 1.2) instead of the\n"
	"                         tree, grep's way: one line a match,\n"
	"                         FILE:LINE:COL: NODENAME TEXT, then @NAME=TEXT for\n"
	"                         each captured node; with --format=json one JSON\n"
	"                         object a line; with --format=html the page lists\n"
	"                         them; exit 0 when something matched, 1 when nothing\n"
	"                         did, 2 on an error\n"
	"      --check-format     print the name of each FILE whose text is not laid\n"
	"                         out canonically (format_program() differs from it);\n"
	"                         a rejected one is reported on standard error\n"
	"      --help             show this help and exit\n"
	"\n"
	"Every line of a file goes to genLexerStream as one piece; then parse() and\n"
	"\"extract\"() run (with --positions: one parse_tree() and parse_check() of\n"
	"the whole file), all files on one connection (a new one after a file the\n"
	"server refused).  Interior nodes print by name, leaves as name and text\n"
	"(\"ID f\").  Children follow their sibling order.\n"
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
	"A progress line (files done / total) goes to standard error when it is a\n"
	"terminal, several files are given and the run takes more than a second.\n"
	"\n"
	"--format=tokens, --format=source and --check-format send each whole file as\n"
	"one text (extension version 1.3).\n"
	"\n"
	"Exit status:\n"
	"  0  every program was accepted (parse answered OK); with --check-format,\n"
	"     every file is canonical; with --format=tokens, no error\n"
	"  1  some program was rejected (parse answered FAILED), or with\n"
	"     --check-format some file is not canonical, and no other error\n"
	"  2  any other error: bad usage, an unreadable file, no server, the extension\n"
	"     not installed, an error reported by the server\n";

enum class Format { tree, rows, dot, json, html };

/* One row of "extract"(). */
struct Row
{
	int			id = 0;
	int			version = 0;
	int			refversion = 0;
	std::string op;
	std::string content;
	std::string nodename;
	int			nextsibling = -1;
	int			parent = -1;
	/* with --positions: first and last byte of the node's text */
	int			startLine = 0;
	int			startCol = 0;
	int			endLine = 0;
	int			endCol = 0;
	/* with --positions from version 1.2: descendants, field and operator ("": null) */
	int			descendants = -1;
	std::string field;
	std::string oper;

	bool leaf() const { return op == "a"; }
};

void readStructure(const PGresult *res, int r, Row *row);
std::string structureMembers(const Row &r);

/* Why and where parse_check rejected a program (with --positions). */
struct Rejection
{
	std::string message;		/* empty when the program was accepted */
	int			line = 0;
	int			col = 0;
};

/* The rows of one cycle and the tree (or forest) rebuilt from them. */
struct Forest
{
	std::vector<Row> rows;		/* as the server delivered them */
	std::vector<std::vector<size_t>> children;	/* per row, in sibling order */
	std::vector<size_t> roots;	/* ascending id */
	bool		positions = false;	/* the rows carry positions */
	Rejection	rejection;		/* with positions */
};

/* ----------------------------------------------------------------
 * Messages and progress
 * ----------------------------------------------------------------
 */

struct Progress
{
	bool		enabled = false;	/* several files, stderr a terminal */
	bool		shown = false;		/* the line is on the terminal now */
	size_t		total = 0;
	std::chrono::steady_clock::time_point start;

	/* take the line away before anything else is written */
	void clear()
	{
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

		if (elapsed < std::chrono::seconds(1))
			return;
		fprintf(stderr, "\r%s: %zu/%zu files done\033[K", program, done, total);
		fflush(stderr);
		shown = true;
	}

	void finish()
	{
		if (shown)
		{
			fputc('\n', stderr);
			shown = false;
		}
	}
};

Progress progress;


void
complain(const std::string &message)
{
	progress.clear();
	fflush(stdout);
	fprintf(stderr, "%s: %s\n", program, message.c_str());
}

/* ----------------------------------------------------------------
 * The source's lines (reading it: common.cpp)
 * ----------------------------------------------------------------
 */

/* The lines of a text, without their newlines; an empty text is one empty line. */
std::vector<std::pair<size_t, size_t>>
splitLines(const std::string &text)
{
	std::vector<std::pair<size_t, size_t>> lines;
	size_t		start = 0;

	while (start < text.size())
	{
		size_t		end = text.find('\n', start);

		if (end == std::string::npos)
			end = text.size();
		lines.emplace_back(start, end - start);
		start = end + 1;
	}
	if (lines.empty())
		lines.emplace_back(0, 0);
	return lines;
}

/* ----------------------------------------------------------------
 * The server
 * ----------------------------------------------------------------
 */

/* Raised for errors after which the run cannot go on (no server, no extension). */
struct Fatal
{
	std::string message;
};

/* Raised for errors that end one file's cycle. */
struct FileError
{
	std::string message;
};

class Session
{
public:
	explicit Session(const char *connstr) : connstr_(connstr) {}
	~Session() { disconnect(); }
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;

	/* Sends one file through a cycle; true when parse answered OK. */
	bool cycle(const std::string &name, const std::string &text, Forest *forest);

	/* The tree of one file from parse_tree, with positions; true when accepted. */
	bool positioned(const std::string &name, const std::string &text, Forest *forest);

	/* Prints the matches of pattern in one file (--match); true when there were any. */
	bool match(const std::string &name, const std::string &text, const std::string &pattern,
			   bool json);
	/*
	 * One statement with the whole text as $1 (program text in and out);
	 * option names what needs the function in the message when it is missing.
	 */
	PGresult *textQuery(const std::string &name, const char *sql, const std::string &text,
						const char *option);

	/* A cycle cut short leaves text collected: the next file gets a new backend. */
	void disconnect()
	{
		if (conn_)
			PQfinish(conn_);
		conn_ = nullptr;
	}

private:
	void connect();
	std::string serverMessage(const PGresult *res) const;
	[[noreturn]] void missingExtension() const;
	void readRows(const PGresult *res, Forest *forest, bool positions);

	const char *connstr_;
	PGconn	   *conn_ = nullptr;
};

void
Session::connect()
{
	if (conn_)
		return;

	const char *keywords[] = {"dbname", "fallback_application_name", nullptr};
	const char *values[] = {connstr_, program, nullptr};

	conn_ = PQconnectdbParams(keywords, values, 1);
	if (!conn_)
		throw Fatal{"cannot connect to the server: out of memory"};
	if (PQstatus(conn_) != CONNECTION_OK)
	{
		std::string message = "cannot connect to the server: " + oneLine(PQerrorMessage(conn_));

		disconnect();
		throw Fatal{message};
	}

	PGresult   *res = PQexec(conn_, "SELECT 1 FROM pg_catalog.pg_extension WHERE extname = 'quarvel'");

	if (PQresultStatus(res) != PGRES_TUPLES_OK)
	{
		std::string message = "cannot query the server: " + serverMessage(res);

		PQclear(res);
		disconnect();
		throw Fatal{message};
	}
	bool		installed = PQntuples(res) > 0;

	PQclear(res);
	if (!installed)
		missingExtension();
}

void
Session::missingExtension() const
{
	std::string db = conn_ ? PQdb(conn_) : "";

	throw Fatal{"the quarvel extension is not installed in database \"" + db +
				"\": run CREATE EXTENSION quarvel; in it"};
}

std::string
Session::serverMessage(const PGresult *res) const
{
	const char *primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;

	if (primary)
		return oneLine(primary);
	return oneLine(res ? PQresultErrorMessage(res) : PQerrorMessage(conn_));
}


void
Session::readRows(const PGresult *res, Forest *forest, bool positions)
{
	const char *names[] = {"id", "version", "refversion", "op", "content", "nodename",
						   "nextsibling", "parent", "start_line", "start_col", "end_line",
						   "end_col"};
	int			count = positions ? 12 : 8;
	int			column[12];

	for (int i = 0; i < count; i++)
	{
		column[i] = PQfnumber(res, names[i]);
		if (column[i] < 0)
			throw FileError{std::string(positions ? "parse_tree()" : "\"extract\"()") +
							" returned no column " + names[i]};
	}
	int			n = PQntuples(res);

	forest->rows.reserve(n);
	for (int r = 0; r < n; r++)
	{
		Row			row;

		/* the one row of a rejected program that made no node */
		if (positions && PQgetisnull(res, r, column[0]))
			continue;

		row.id = toInt(PQgetvalue(res, r, column[0]));
		row.version = toInt(PQgetvalue(res, r, column[1]));
		row.refversion = toInt(PQgetvalue(res, r, column[2]));
		row.op = PQgetvalue(res, r, column[3]);
		row.content = PQgetvalue(res, r, column[4]);
		row.nodename = PQgetvalue(res, r, column[5]);
		row.nextsibling = toInt(PQgetvalue(res, r, column[6]));
		row.parent = toInt(PQgetvalue(res, r, column[7]));
		if (positions)
		{
			row.startLine = toInt(PQgetvalue(res, r, column[8]));
			row.startCol = toInt(PQgetvalue(res, r, column[9]));
			row.endLine = toInt(PQgetvalue(res, r, column[10]));
			row.endCol = toInt(PQgetvalue(res, r, column[11]));
			readStructure(res, r, &row);
		}
		forest->rows.push_back(std::move(row));
	}
}

/* parse_tree's columns of version 1.2, when the server has them */
void
readStructure(const PGresult *res, int r, Row *row)
{
	int			d = PQfnumber(res, "descendants"),
				f = PQfnumber(res, "field"),
				o = PQfnumber(res, "operator");

	if (d < 0 || f < 0 || o < 0)
		return;
	row->descendants = toInt(PQgetvalue(res, r, d));
	row->field = PQgetvalue(res, r, f);
	row->oper = PQgetvalue(res, r, o);
}

bool
Session::cycle(const std::string &name, const std::string &text, Forest *forest)
{
	connect();

	/* genLexerStream once per line, each line a binary text parameter */
	auto		lines = splitLines(text);
	const unsigned types[] = {textOid};
	const int	formats[] = {1};

	for (size_t i = 0; i < lines.size(); i++)
	{
		const char *value = text.data() + lines[i].first;
		int			length = (int) lines[i].second;
		PGresult   *res = PQexecParams(conn_, "SELECT genLexerStream($1::text, ''::text)",
									   1, types, &value, &length, formats, 0);

		if (PQresultStatus(res) != PGRES_TUPLES_OK)
		{
			const char *state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
			bool		undefined = state && strcmp(state, "42883") == 0;
			std::string message = serverMessage(res);

			PQclear(res);
			if (undefined)
				throw Fatal{"function genLexerStream is not available (" + message +
							"): run CREATE EXTENSION quarvel; in database \"" +
							PQdb(conn_) + "\" and put its schema on search_path"};
			disconnect();
			throw FileError{name + ":" + std::to_string(i + 1) + ": " + message};
		}
		PQclear(res);
	}

	PGresult   *res = PQexec(conn_, "SELECT parse()");

	if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1)
	{
		std::string message = "parse() failed: " + serverMessage(res);

		PQclear(res);
		disconnect();
		throw FileError{name + ": " + message};
	}
	bool		ok = strcmp(PQgetvalue(res, 0, 0), "OK") == 0;

	PQclear(res);

	res = PQexec(conn_, "SELECT * FROM \"extract\"()");
	if (PQresultStatus(res) != PGRES_TUPLES_OK)
	{
		const char *state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
		const char *primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);

		/* a rejected program that made no node leaves nothing to extract */
		if (!ok && state && strcmp(state, "0A000") == 0 && primary &&
			strcmp(primary, "head is NULL") == 0)
		{
			PQclear(res);
			return false;
		}
		std::string message = "\"extract\"() failed: " + serverMessage(res);

		PQclear(res);
		disconnect();
		throw FileError{name + ": " + message};
	}
	try
	{
		readRows(res, forest, false);
	}
	catch (...)
	{
		PQclear(res);
		throw;
	}
	PQclear(res);
	return ok;
}


bool
Session::positioned(const std::string &name, const std::string &text, Forest *forest)
{
	connect();

	/*
	 * One statement, the whole file as one binary text parameter: the
	 * verdict on every row (and on the one row of a program that made no
	 * node), the nodes in the order parse_tree delivers them.
	 */
	const unsigned types[] = {textOid};
	const int	formats[] = {1};
	const char *value = text.data();
	int			length = (int) text.size();
	PGresult   *res = PQexecParams(conn_,
								   "SELECT c.error, t.* FROM parse_check($1) AS c(error)"
								   " LEFT JOIN LATERAL parse_tree($1) AS t ON true",
								   1, types, &value, &length, formats, 0);

	if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) < 1)
	{
		const char *state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
		bool		undefined = state && strcmp(state, "42883") == 0;
		std::string message = serverMessage(res);

		PQclear(res);
		if (undefined)
			throw Fatal{"parse_tree and parse_check are not available (" + message +
						"): --positions needs version 1.1 of the extension: run ALTER EXTENSION "
						"quarvel UPDATE; in database \"" + PQdb(conn_) + "\""};
		disconnect();
		throw FileError{name + ": " + message};
	}
	forest->positions = true;
	bool		ok = PQgetisnull(res, 0, 0);

	if (!ok)
	{
		forest->rejection.message = PQgetvalue(res, 0, 0);
		messagePosition(forest->rejection.message, &forest->rejection.line,
						&forest->rejection.col);
	}
	try
	{
		readRows(res, forest, true);
	}
	catch (...)
	{
		PQclear(res);
		throw;
	}
	PQclear(res);
	return ok;
}

/* ----------------------------------------------------------------
 * Rebuilding the tree
 * ----------------------------------------------------------------
 */

/*
 * Orders one node's children: a chain starts at a child that no sibling's
 * nextsibling names and follows nextsibling.  Several chains (a rejected
 * program can leave them) come in ascending id order of their first child;
 * children on no chain (a cycle) come last, in ascending id order.
 */
std::vector<size_t>
siblingOrder(const Forest &forest, const std::vector<size_t> &kids)
{
	std::unordered_map<int, size_t> byId;
	std::unordered_set<int> named;

	for (size_t k : kids)
		byId.emplace(forest.rows[k].id, k);
	for (size_t k : kids)
		if (byId.count(forest.rows[k].nextsibling))
			named.insert(forest.rows[k].nextsibling);

	std::vector<size_t> sorted = kids;

	std::sort(sorted.begin(), sorted.end(),
			  [&](size_t a, size_t b) { return forest.rows[a].id < forest.rows[b].id; });

	std::vector<size_t> order;
	std::unordered_set<size_t> placed;

	for (size_t start : sorted)
	{
		if (named.count(forest.rows[start].id))
			continue;
		for (auto it = byId.find(forest.rows[start].id);
			 it != byId.end() && !placed.count(it->second);
			 it = byId.find(forest.rows[it->second].nextsibling))
		{
			order.push_back(it->second);
			placed.insert(it->second);
		}
	}
	for (size_t k : sorted)
		if (!placed.count(k))
			order.push_back(k);
	return order;
}

void
buildTree(Forest *forest)
{
	auto	   &rows = forest->rows;
	std::unordered_map<int, size_t> byId;

	for (size_t i = 0; i < rows.size(); i++)
		byId.emplace(rows[i].id, i);

	forest->children.assign(rows.size(), {});
	std::vector<size_t> parentOf(rows.size(), SIZE_MAX);

	for (size_t i = 0; i < rows.size(); i++)
	{
		auto		it = byId.find(rows[i].parent);

		if (rows[i].parent == -1 || it == byId.end() || it->second == i)
			forest->roots.push_back(i);
		else
		{
			forest->children[it->second].push_back(i);
			parentOf[i] = it->second;
		}
	}
	for (auto &kids : forest->children)
		if (kids.size() > 1)
			kids = siblingOrder(*forest, kids);

	auto		byAscendingId = [&](size_t a, size_t b) { return rows[a].id < rows[b].id; };

	std::sort(forest->roots.begin(), forest->roots.end(), byAscendingId);

	/*
	 * Nodes on a cycle of parents are reached from no root: the lowest id of
	 * each such group becomes a root of its own.
	 */
	std::vector<bool> reached(rows.size(), false);
	auto		mark = [&](size_t root) {
		std::vector<size_t> stack{root};

		while (!stack.empty())
		{
			size_t		n = stack.back();

			stack.pop_back();
			if (reached[n])
				continue;
			reached[n] = true;
			for (size_t k : forest->children[n])
				stack.push_back(k);
		}
	};

	for (size_t r : forest->roots)
		mark(r);

	std::vector<size_t> byId2(rows.size());

	for (size_t i = 0; i < rows.size(); i++)
		byId2[i] = i;
	std::sort(byId2.begin(), byId2.end(), byAscendingId);
	for (size_t n : byId2)
	{
		if (reached[n])
			continue;
		auto	   &siblings = forest->children[parentOf[n]];

		siblings.erase(std::find(siblings.begin(), siblings.end(), n));
		forest->roots.push_back(n);
		mark(n);
	}
}

/* ----------------------------------------------------------------
 * Output
 * ----------------------------------------------------------------
 */

void
out(const std::string &s)
{
	fwrite(s.data(), 1, s.size(), stdout);
}

/* LINE:COL-LINE:COL of a node's first and last byte */
std::string
position(const Row &r)
{
	return std::to_string(r.startLine) + ':' + std::to_string(r.startCol) + '-' +
		std::to_string(r.endLine) + ':' + std::to_string(r.endCol);
}

void
printTree(const Forest &forest)
{
	const auto &rows = forest.rows;
	std::vector<std::pair<size_t, size_t>> stack;	/* node, depth */
	std::string line;

	for (auto r = forest.roots.rbegin(); r != forest.roots.rend(); ++r)
		stack.emplace_back(*r, 0);
	while (!stack.empty())
	{
		auto [n, depth] = stack.back();

		stack.pop_back();
		line.assign(2 * depth, ' ');
		line += rows[n].nodename;
		if (rows[n].leaf())
		{
			line += ' ';
			line += rows[n].content;
		}
		if (forest.positions)
		{
			line += ' ';
			line += position(rows[n]);
		}
		line += '\n';
		out(line);
		const auto &kids = forest.children[n];

		for (auto k = kids.rbegin(); k != kids.rend(); ++k)
			stack.emplace_back(*k, depth + 1);
	}
}

/* COPY's text format: backslash, tab, newline and carriage return escaped */
std::string
rowField(const std::string &s)
{
	std::string e;

	for (char c : s)
	{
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
	for (const Row &r : forest.rows)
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
			case '\\': e += "\\\\"; break;
			case '\n': e += "\\n"; break;
			case '\r': break;
			default: e += c;
		}
	}
	return e + '"';
}

void
printDot(const std::string &name, const Forest &forest, bool ok)
{
	const auto &rows = forest.rows;

	out("digraph " + dotString(name) + " {\n");
	out("  graph [ordering=out, label=" +
		dotString(name + (ok ? "" : " (parse FAILED: partial forest)")) + ", labelloc=t, fontname=\"Helvetica\"];\n");
	out("  node [shape=box, style=\"rounded\", fontname=\"Helvetica\"];\n");
	out("  edge [arrowhead=none];\n");

	std::vector<size_t> order(rows.size());

	for (size_t i = 0; i < rows.size(); i++)
		order[i] = i;
	std::sort(order.begin(), order.end(),
			  [&](size_t a, size_t b) { return rows[a].id < rows[b].id; });
	for (size_t n : order)
	{
		const Row  &r = rows[n];
		std::string at = forest.positions ? "\n" + position(r) : std::string();

		if (r.leaf())
			out("  n" + std::to_string(r.id) + " [label=" + dotString(r.nodename + "\n" + r.content + at) +
				", shape=ellipse, style=filled, fillcolor=\"#fff2b3\"];\n");
		else
			out("  n" + std::to_string(r.id) + " [label=" + dotString(r.nodename + at) + "];\n");
	}
	for (size_t n : order)
		for (size_t k : forest.children[n])
			out("  n" + std::to_string(rows[n].id) + " -> n" + std::to_string(rows[k].id) + ";\n");
	out("}\n");
}

std::string
jsonString(const std::string &s)
{
	std::string e = "\"";

	for (unsigned char c : s)
	{
		switch (c)
		{
			case '"': e += "\\\""; break;
			case '\\': e += "\\\\"; break;
			case '\b': e += "\\b"; break;
			case '\f': e += "\\f"; break;
			case '\n': e += "\\n"; break;
			case '\r': e += "\\r"; break;
			case '\t': e += "\\t"; break;
			default:
				if (c < 0x20)
				{
					char		u[8];

					snprintf(u, sizeof u, "\\u%04x", c);
					e += u;
				}
				else
					e += (char) c;
		}
	}
	return e + '"';
}

/* One node and everything below it, without recursion (trees can be deep). */
void
printJsonNode(const Forest &forest, size_t root)
{
	const auto &rows = forest.rows;
	std::vector<std::pair<size_t, size_t>> stack;	/* node, children printed */

	auto		open = [&](size_t n) {
		const Row  &r = rows[n];
		std::string s = "{\"id\":" + std::to_string(r.id) + ",\"nodename\":" + jsonString(r.nodename) +
			",\"op\":" + jsonString(r.op);

		if (r.leaf())
			s += ",\"content\":" + jsonString(r.content);
		if (forest.positions)
			s += ",\"start_line\":" + std::to_string(r.startLine) + ",\"start_col\":" +
				std::to_string(r.startCol) + ",\"end_line\":" + std::to_string(r.endLine) +
				",\"end_col\":" + std::to_string(r.endCol);
		s += structureMembers(r);
		s += ",\"children\":[";
		out(s);
		stack.emplace_back(n, 0);
	};

	open(root);
	while (!stack.empty())
	{
		auto	   &[n, done] = stack.back();
		const auto &kids = forest.children[n];

		if (done == kids.size())
		{
			out("]}");
			stack.pop_back();
			continue;
		}
		if (done > 0)
			out(",");
		size_t		next = kids[done++];

		open(next);
	}
}

/* descendants, and field and operator where not null, as parse_tree_json has them (1.2) */
std::string
structureMembers(const Row &r)
{
	if (r.descendants < 0)
		return "";

	std::string s = ",\"descendants\":" + std::to_string(r.descendants);

	if (!r.field.empty())
		s += ",\"field\":" + jsonString(r.field);
	if (!r.oper.empty())
		s += ",\"operator\":" + jsonString(r.oper);
	return s;
}

void
printJson(const std::string &name, const Forest &forest, bool ok)
{
	out("{\"file\":" + jsonString(name) + ",\"result\":" + jsonString(ok ? "OK" : "FAILED"));
	if (ok && forest.roots.size() == 1)
	{
		out(",\"tree\":");
		printJsonNode(forest, forest.roots[0]);
	}
	else
	{
		if (forest.positions && !ok)
			out(",\"error\":{\"message\":" + jsonString(forest.rejection.message) + ",\"line\":" +
				std::to_string(forest.rejection.line) + ",\"col\":" +
				std::to_string(forest.rejection.col) + "}");
		out(",\"forest\":[");
		for (size_t i = 0; i < forest.roots.size(); i++)
		{
			if (i > 0)
				out(",");
			printJsonNode(forest, forest.roots[i]);
		}
		out("]");
	}
	out("}\n");
}

void
print(Format format, const std::string &name, bool several, const Forest &forest, bool ok)
{
	progress.clear();
	switch (format)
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
			break;
	}
	fflush(stdout);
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
	size_t		first = offset(startLine, startCol),
				last = std::min(text.size(), offset(endLine, endCol) + 1);
	std::string shown;

	for (size_t i = first; i < last; i++)
	{
		char		c = text[i];

		if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
		{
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

bool
Session::match(const std::string &name, const std::string &text, const std::string &pattern,
			   bool json)
{
	connect();

	/* one row a captured node (or one for a match without captures), in order */
	const unsigned types[] = {textOid, textOid};
	const int	formats[] = {1, 1};
	const char *values[] = {text.data(), pattern.data()};
	const int	lengths[] = {(int) text.size(), (int) pattern.size()};
	PGresult   *res = PQexecParams(conn_,
		"SELECT m.match, m.nodename, m.start_line, m.start_col, m.end_line, m.end_col,"
		"       m.captures::text, c.name, (c.node->>'start_line')::int, (c.node->>'start_col')::int,"
		"       (c.node->>'end_line')::int, (c.node->>'end_col')::int"
		" FROM parse_match($1, $2) m"
		" LEFT JOIN LATERAL (SELECT e.key AS name, n.node FROM jsonb_each(m.captures) e,"
		"     jsonb_array_elements(CASE jsonb_typeof(e.value) WHEN 'array' THEN e.value"
		"                          ELSE jsonb_build_array(e.value) END) n(node)) c ON true"
		" ORDER BY m.match, (c.node->>'start_line')::int, (c.node->>'start_col')::int, c.name",
		2, types, values, lengths, formats, 0);

	if (PQresultStatus(res) != PGRES_TUPLES_OK)
	{
		const char *state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
		std::string message = serverMessage(res);

		PQclear(res);
		if (state && strcmp(state, "42883") == 0)
			throw Fatal{"parse_match is not available (" + message + "): --match needs version "
						"1.2 of the extension: run ALTER EXTENSION quarvel UPDATE; in database \"" +
						PQdb(conn_) + "\""};
		if (state && strcmp(state, "42601") == 0)
			throw Fatal{message};
		disconnect();
		throw FileError{name + ": " + message};
	}

	std::vector<size_t> lineStarts{0};

	for (size_t i = 0; i < text.size(); i++)
		if (text[i] == '\n')
			lineStarts.push_back(i + 1);

	int			rows = PQntuples(res);
	auto		num = [&](int r, int c) { return toInt(PQgetvalue(res, r, c)); };

	for (int r = 0; r < rows;)
	{
		int			m = num(r, 0);
		std::string shown = nodeTextAt(text, lineStarts, num(r, 2), num(r, 3), num(r, 4), num(r, 5));
		std::string line;

		if (json)
			line = "{\"file\":" + jsonString(name) + ",\"match\":" + std::to_string(m) +
				",\"line\":" + std::to_string(num(r, 2)) + ",\"col\":" + std::to_string(num(r, 3)) +
				",\"end_line\":" + std::to_string(num(r, 4)) + ",\"end_col\":" +
				std::to_string(num(r, 5)) + ",\"nodename\":" + jsonString(PQgetvalue(res, r, 1)) +
				",\"text\":" + jsonString(shown) + ",\"captures\":" + PQgetvalue(res, r, 6) + "}";
		else
			line = name + ":" + std::to_string(num(r, 2)) + ":" + std::to_string(num(r, 3)) + ": " +
				PQgetvalue(res, r, 1) + " " + shown;
		for (; r < rows && num(r, 0) == m; r++)
			if (!json && !PQgetisnull(res, r, 7))
				line += std::string(" @") + PQgetvalue(res, r, 7) + "=" +
					nodeTextAt(text, lineStarts, num(r, 8), num(r, 9), num(r, 10), num(r, 11));
		out(line + "\n");
	}
	PQclear(res);
	return rows > 0;
}

[[noreturn]] void
usageError(const std::string &message)
{
	fprintf(stderr, "%s: %s\nTry \"%s --help\" for more information.\n", program, message.c_str(),
			program);
	exit(exitError);
}

/* the formats of program text, which --check-format joins */
enum class TextMode { none, tokens, source, check };

bool
textFormat(const std::string &value, TextMode *mode)
{
	if (value == "tokens")
		*mode = TextMode::tokens;
	else if (value == "source")
		*mode = TextMode::source;
	else
		return false;
	return true;
}

bool
parseFormat(const std::string &value, Format *format)
{
	static const std::pair<const char *, Format> names[] = {
		{"tree", Format::tree}, {"rows", Format::rows}, {"dot", Format::dot}, {"json", Format::json},
		{"html", Format::html}};

	for (const auto &[n, f] : names)
		if (value == n)
		{
			*format = f;
			return true;
		}
	return false;
}

/* ----------------------------------------------------------------
 * Program text: --format=tokens, --format=source, --check-format
 * ----------------------------------------------------------------
 */

PGresult *
Session::textQuery(const std::string &name, const char *sql, const std::string &text,
				   const char *option)
{
	connect();

	const unsigned types[] = {textOid};
	const int	formats[] = {1};
	const char *value = text.data();
	int			length = (int) text.size();
	PGresult   *res = PQexecParams(conn_, sql, 1, types, &value, &length, formats, 0);

	if (PQresultStatus(res) == PGRES_TUPLES_OK)
		return res;

	const char *state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
	bool		undefined = state && strcmp(state, "42883") == 0;
	std::string message = serverMessage(res);

	PQclear(res);
	if (undefined)
		throw Fatal{std::string(option) + " needs version 1.3 of the extension (" + message +
					"): run ALTER EXTENSION quarvel UPDATE; in database \"" + PQdb(conn_) + "\""};
	throw FileError{name + ": " + message};
}

/* frees a result when it goes out of scope */
struct Result
{
	PGresult   *res;

	explicit Result(PGresult *r) : res(r) {}
	~Result() { PQclear(res); }
	Result(const Result &) = delete;
	Result &operator=(const Result &) = delete;
	std::string value(int row, int col) const
	{
		return std::string(PQgetvalue(res, row, col), PQgetlength(res, row, col));
	}
};

/* The tokens of one file, as rows with a header line. */
void
printTokens(const Result &r)
{
	out("n\tkind\ttext\tposition\n");
	for (int i = 0; i < PQntuples(r.res); i++)
		out(r.value(i, 0) + '\t' + rowField(r.value(i, 1)) + '\t' + rowField(r.value(i, 2)) + '\t' +
			r.value(i, 3) + ':' + r.value(i, 4) + '-' + r.value(i, 5) + ':' + r.value(i, 6) + '\n');
}

/*
 * Each file's tokens, its canonical layout, or whether it is canonical;
 * returns the exit status.
 */
/* The files are done: the progress line cleared, the output flushed; false when it could not be written. */
bool
outputDone()
{
	progress.finish();
	if (fflush(stdout) != 0 || ferror(stdout))
	{
		fprintf(stderr, "%s: cannot write the output: %s\n", program, strerror(errno));
		return false;
	}
	return true;
}

int
runText(TextMode mode, Session &session, const std::vector<std::string> &files)
{
	const char *option = mode == TextMode::tokens ? "--format=tokens"
		: mode == TextMode::source ? "--format=source" : "--check-format";
	bool		several = files.size() > 1;
	int			status = exitOk;

	for (size_t i = 0; i < files.size(); i++)
	{
		const std::string &name = files[i];
		std::string text;
		std::string error;

		if (!readSource(name, &text, &error))
		{
			complain(error);
			status = exitError;
			progress.update(i + 1);
			continue;
		}
		try
		{
			if (mode == TextMode::tokens)
			{
				Result		r(session.textQuery(name, "SELECT n, kind, text, start_line, start_col, "
												"end_line, end_col FROM parse_tokens($1)", text, option));

				progress.clear();
				if (several)
					out("== " + name + "\n");
				printTokens(r);
			}
			else
			{
				Result		r(session.textQuery(name, "SELECT format_program($1), parse_check($1)",
												text, option));

				progress.clear();
				if (PQgetisnull(r.res, 0, 0))
				{
					complain(name + ": parse FAILED: " + r.value(0, 1));
					if (status == exitOk)
						status = exitFailed;
				}
				else if (mode == TextMode::source)
				{
					if (several)
						out("== " + name + "\n");
					out(r.value(0, 0));
				}
				else if (r.value(0, 0) != text)
				{
					out(name + "\n");
					if (status == exitOk)
						status = exitFailed;
				}
			}
			fflush(stdout);
		}
		catch (const FileError &e)
		{
			complain(e.message);
			status = exitError;
		}
		catch (const Fatal &e)
		{
			complain(e.message);
			return exitError;
		}
		progress.update(i + 1);
	}
	if (!outputDone())
		return exitError;
	return status;
}

}								/* namespace */

int
main(int argc, char **argv)
{
	Format		format = Format::tree;
	const char *connstr = nullptr;
	bool		positions = false;
	const char *matchPattern = nullptr;	/* --match */
	bool		matched = false;
	TextMode	textMode = TextMode::none;
	std::vector<std::string> files;
	bool		optionsDone = false;

	for (int i = 1; i < argc; i++)
	{
		std::string arg = argv[i];

		if (optionsDone || arg == "-" || arg.empty() || arg[0] != '-')
			files.push_back(arg);
		else if (arg == "--")
			optionsDone = true;
		else if (arg == "--help" || arg == "-?")
		{
			fputs(usageText, stdout);
			return exitOk;
		}
		else if (arg == "--positions")
			positions = true;
		else if (arg == "--match")
		{
			if (i + 1 >= argc)
				usageError("option --match needs a value");
			matchPattern = argv[++i];
		}
		else if (arg.rfind("--match=", 0) == 0)
			matchPattern = argv[i] + 8;
		else if (arg == "--check-format")
			textMode = TextMode::check;
		else if (arg == "--format" || arg == "-d" || arg == "--dbname")
		{
			if (i + 1 >= argc)
				usageError("option " + arg + " needs a value");
			std::string value = argv[++i];

			if (arg == "--format")
			{
				if (!textFormat(value, &textMode) && !parseFormat(value, &format))
					usageError("unknown format \"" + value + "\" (tree, rows, dot, json, html, tokens or source)");
			}
			else
				connstr = argv[i];
		}
		else if (arg.rfind("--format=", 0) == 0)
		{
			if (!textFormat(arg.substr(9), &textMode) && !parseFormat(arg.substr(9), &format))
				usageError("unknown format \"" + arg.substr(9) + "\" (tree, rows, dot, json, html, tokens or source)");
		}
		else if (arg.rfind("--dbname=", 0) == 0)
			connstr = argv[i] + 9;
		else if (arg.rfind("-d", 0) == 0)
			connstr = argv[i] + 2;
		else
			usageError("unknown option " + arg);
	}
	if (files.empty())
		usageError("no input file (use - for standard input)");
	if (format == Format::html)
		return explorerPage(connstr, files, matchPattern);
	if (matchPattern && (positions || (format != Format::tree && format != Format::json)))
		usageError("--match prints matches as lines, as JSON (--format=json) or in the page of --format=html");
	if (matchPattern && textMode != TextMode::none)
		usageError("--match goes with neither --format=tokens, --format=source nor --check-format");

	static char outBuffer[1 << 16];

	setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

	bool		several = files.size() > 1;

	progress.enabled = several && isatty(STDERR_FILENO);
	progress.total = files.size();
	progress.start = std::chrono::steady_clock::now();

	int			status = exitOk;
	Session		session(connstr ? connstr : "");

	if (textMode != TextMode::none)
		return runText(textMode, session, files);

	for (size_t i = 0; i < files.size(); i++)
	{
		const std::string &name = files[i];
		std::string text;
		std::string error;

		if (!readSource(name, &text, &error))
		{
			complain(error);
			status = exitError;
		}
		else
		{
			try
			{
				if (matchPattern)
				{
					matched |= session.match(name, text, matchPattern, format == Format::json);
					progress.update(i + 1);
					continue;
				}

				Forest		forest;
				bool		ok = positions ? session.positioned(name, text, &forest)
					: session.cycle(name, text, &forest);

				buildTree(&forest);
				if (!ok && positions)
				{
					complain(name + ": parse FAILED: " + forest.rejection.message +
							 "; printing the partial forest");
					if (status == exitOk)
						status = exitFailed;
				}
				else if (!ok)
				{
					complain(name + ": parse FAILED (a syntax error or the parser's stack limit); "
								 "printing the partial forest");
					if (status == exitOk)
						status = exitFailed;
				}
				print(format, name, several, forest, ok);
			}
			catch (const FileError &e)
			{
				complain(e.message);
				status = exitError;
			}
			catch (const Fatal &e)
			{
				complain(e.message);
				return exitError;
			}
		}
		progress.update(i + 1);
	}
	if (!outputDone())
		return exitError;
	if (matchPattern && status != exitError)
		return matched ? exitOk : exitFailed;
	return status;
}
