/*
 * quarvel-fuzz.cpp
 *    Fuzz and stress driver for the quarvel module, run against a live server.
 *
 * Several workers, each with its own connection (plus a control connection
 * that sends pg_cancel_backend), run random call sequences over
 * genLexerStream, parse and "extract": programs made from the grammar (the
 * driver predicts their node count), mutated programs, random bytes (in a
 * SQL_ASCII database), cursors fetched part-way across new cycles, LIMIT in
 * the select list, several extract call sites in one query, rollbacks,
 * savepoints, errors in the middle of a row set, failed column conversions,
 * cancels and statement timeouts during parse and extract of large texts;
 * and the stateless parse_tree, parse_check and parse_tree_json, checked
 * against the cycle's rows of the same text and mixed into its calls.
 *
 * Each worker keeps a model of the module state of its backend (idle,
 * collecting a known text, or parsed with a known head) and checks every
 * answer against it:
 *   - no backend is lost and the postmaster never restarts;
 *   - every row set starts at the module's head and its ids fall by one;
 *     parents and siblings are ids of the same run or -1, parents above
 *     their child (a failed run may leave a leaf's provisional parent id-1);
 *   - a generated program is accepted and its tree has the predicted number
 *     of nodes; every accepted program's complete tree is rooted at START and
 *     consistent (siblings share their parent);
 *   - after every scenario the module still gives the known tree of a known
 *     program in a fresh cycle, and an idle module holds no 'quarvel nodes'
 *     context;
 *   - right after each parse of a text up to 64 KB, parse_tree, parse_check
 *     and parse_tree_json of the same text (without the cycle's blank):
 *     parse_check is NULL exactly when parse answered OK; parse_tree's rows
 *     come newest first, their depth is the number of ancestors by parent
 *     links, their positions lie in the source with start <= end, a leaf's
 *     content is the source bytes at its positions, an accepted program's
 *     nodes lie inside their parents; descendants counts the nodes below a
 *     node by parent links, and in an accepted program they are the ids
 *     id - descendants .. id - 1; a rejection names the line and column
 *     of the token it quotes (or the end of the text); the JSON document's
 *     result and error agree with parse_check, it holds parse_tree's nodes
 *     (each id once for an accepted program) with the same names, contents,
 *     positions, parents and nesting depth, children in sibling order;
 *     parse_fingerprint and parse_functions, which make no node store, give
 *     what they give from a store (quarvel.debug_stored_runs);
 *     parse_shingles is null exactly for a rejected program, and a copy of
 *     an accepted one with the names it defines renamed has its shingles;
 *     the distance <~> of two accepted programs' shingles is 1 - their
 *     similarity;
 *     parse_diagnostics has no syntax row for an accepted program and
 *     parse_check's line and place as the first row of a rejected one, its
 *     other rows in source order, inside the text, one at most per token;
 *     parse_tree's row count fixes the run's head, and every row the cycle
 *     then delivers must equal parse_tree's row of the same id;
 *   - the stateless functions also run between the genLexerStream calls of a
 *     cycle, between parse and extract, and in the same query as a walking
 *     extract (in its select list, and on every row of the walk), with
 *     known answers, while the cycle's rows stay as the model predicts; no
 *     'quarvel tree' context is left after a statement;
 *   - parse_diff of a text and an edit of it (a token mutation, a renamed
 *     name, a run of statements or functions moved, copied or deleted, the
 *     layout alone): its rows applied in order to the first text's tree
 *     give the second's (diffapply.h), and each text diffed with itself
 *     gives no rows.
 * On a violation the worker prints the statements that led to it (a psql
 * script) and the driver exits 1.
 *
 *   quarvel-fuzz [--seed N] [--seconds S] [--count N] [--workers W]
 *                [--big-mb M] [--trim-server-out MB] [--quiet]
 * Connection settings come from libpq's environment (PGHOST, PGPORT, ...).
 * QUARVEL_SERVER_ERR, when set, is scanned for backends terminated by a
 * signal.  QUARVEL_SERVER_OUT, when set, is emptied whenever it holds more
 * than --trim-server-out MB (default 256, 0 = never): every parse echoes
 * its text there.
 */
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diffapply.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Options
{
	uint64_t	seed = 1;
	double		seconds = 30;
	long		count = 0;		/* scenarios per worker, 0 = until time is up */
	int			workers = 4;
	int			bigMb = 4;		/* largest text of the cancel scenarios */
	bool		quiet = false;
	long		trimMb = 256;	/* keep the server's captured stdout below this */
};

Options opt;
std::atomic<bool> stopAll{false};
std::atomic<bool> failed{false};
std::mutex outMutex;
Clock::time_point deadline;

const char *utf8Db = "quarvel_fuzz";
const char *asciiDb = "quarvel_fuzz_ascii";

/* ---------------------------------------------------------------- stats */

struct Stats
{
	long		scenarios = 0, statements = 0, parsesOk = 0, parsesFailed = 0;
	long		rows = 0, completeTrees = 0, cursors = 0, expectedErrors = 0;
	long		cancelsLanded = 0, cancelsLate = 0, timeoutsLanded = 0;
	long		knownChecks = 0, bigBytes = 0, nestedCycles = 0;
	long		statelessChecks = 0, statelessRows = 0, jsonNodes = 0, treesMatched = 0;
	long		interleavedCalls = 0, walkStatelessRows = 0;
	long		layoutsChecked = 0, shinglesChecked = 0, diagnosticsChecked = 0, diagnosticRows = 0;
	long		diagnosticsLong = 0;		/* scenarioDiagnosticsHostile's calls */
	long		fixesChecked = 0;
	long		storeLessChecked = 0;
	long		similarityChecked = 0, similarityCancels = 0, similarityLimits = 0;
	double		cancelMaxMs = 0, cancelSumMs = 0;
	long		cancelN = 0;

	void		add(const Stats &o)
	{
		scenarios += o.scenarios; statements += o.statements;
		parsesOk += o.parsesOk; parsesFailed += o.parsesFailed;
		rows += o.rows; completeTrees += o.completeTrees; cursors += o.cursors;
		expectedErrors += o.expectedErrors; cancelsLanded += o.cancelsLanded;
		cancelsLate += o.cancelsLate; timeoutsLanded += o.timeoutsLanded;
		knownChecks += o.knownChecks; bigBytes += o.bigBytes; nestedCycles += o.nestedCycles;
		statelessChecks += o.statelessChecks; statelessRows += o.statelessRows;
		jsonNodes += o.jsonNodes; treesMatched += o.treesMatched;
		interleavedCalls += o.interleavedCalls; walkStatelessRows += o.walkStatelessRows;
		layoutsChecked += o.layoutsChecked; shinglesChecked += o.shinglesChecked;
		diagnosticsChecked += o.diagnosticsChecked; diagnosticRows += o.diagnosticRows;
		diagnosticsLong += o.diagnosticsLong;
		fixesChecked += o.fixesChecked;
		storeLessChecked += o.storeLessChecked;
		similarityChecked += o.similarityChecked; similarityCancels += o.similarityCancels;
		similarityLimits += o.similarityLimits;
		cancelMaxMs = std::max(cancelMaxMs, o.cancelMaxMs);
		cancelSumMs += o.cancelSumMs; cancelN += o.cancelN;
	}
};

/* ---------------------------------------------------------------- libpq */

struct Res
{
	bool		ok = false;		/* command or tuples ok */
	bool		lost = false;	/* the connection is gone */
	std::string state;			/* SQLSTATE of an error */
	std::string msg;
	std::vector<std::vector<std::string>> rows;
};

std::string
sqlLiteral(const std::string &s, size_t limit)
{
	std::string out = "E'";
	size_t		n = std::min(s.size(), limit);

	for (size_t i = 0; i < n; i++)
	{
		unsigned char c = (unsigned char) s[i];

		if (c == '\'' || c == '\\')
		{
			out += '\\';
			out += (char) c;
		}
		else if (c < 32 || c >= 127)
		{
			char		buf[8];

			snprintf(buf, sizeof buf, "\\x%02x", c);
			out += buf;
		}
		else
			out += (char) c;
	}
	out += "'";
	if (n < s.size())
		out += " /* ... " + std::to_string(s.size()) + " bytes in all */";
	return out;
}

class Conn
{
public:
	PGconn	   *c = nullptr;
	std::string db;
	std::deque<std::string> *log = nullptr;
	Stats	   *stats = nullptr;

	~Conn()
	{
		if (c)
			PQfinish(c);
	}

	bool		open(const std::string &dbname, std::string &err)
	{
		const char *keys[] = {"dbname", "application_name", nullptr};
		const char *vals[] = {dbname.c_str(), "quarvel-fuzz", nullptr};

		db = dbname;
		c = PQconnectdbParams(keys, vals, 1);
		if (PQstatus(c) != CONNECTION_OK)
		{
			err = PQerrorMessage(c);
			return false;
		}
		PQsetNoticeProcessor(c, [](void *, const char *) {}, nullptr);
		return true;
	}

	int			pid() { return PQbackendPID(c); }

	void		note(const std::string &line)
	{
		if (!log)
			return;
		log->push_back(line);
		if (log->size() > 80)
			log->pop_front();
	}

	/* $1 .. $n in sql are text parameters; the log shows them inlined */
	Res			exec(const std::string &sql, const std::vector<std::string> &params = {})
	{
		std::string shown;

		for (size_t i = 0; i < sql.size(); i++)
		{
			size_t		k = 0, j = i + 1;

			while (sql[i] == '$' && j < sql.size() && isdigit((unsigned char) sql[j]))
				k = k * 10 + (sql[j++] - '0');
			if (k >= 1 && k <= params.size())
			{
				shown += sqlLiteral(params[k - 1], 2000);
				i = j - 1;
			}
			else
				shown += sql[i];
		}
		note(shown + ";");
		if (stats)
			stats->statements++;

		PGresult   *r;

		if (params.empty())
			r = PQexec(c, sql.c_str());
		else
		{
			std::vector<const char *> v;

			for (auto &p : params)
				v.push_back(p.c_str());
			r = PQexecParams(c, sql.c_str(), (int) v.size(), nullptr, v.data(),
							 nullptr, nullptr, 0);
		}
		return collect(r);
	}

	Res			collect(PGresult *r)
	{
		Res			res;

		if (!r)
		{
			res.lost = true;
			res.msg = PQerrorMessage(c);
		}
		else
		{
			ExecStatusType st = PQresultStatus(r);

			if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK)
			{
				res.ok = true;
				int			n = PQntuples(r), m = PQnfields(r);

				res.rows.resize(n);
				for (int i = 0; i < n; i++)
					for (int j = 0; j < m; j++)
						res.rows[i].push_back(PQgetisnull(r, i, j) ? std::string("<null>")
											  : std::string(PQgetvalue(r, i, j)));
			}
			else
			{
				const char *s = PQresultErrorField(r, PG_DIAG_SQLSTATE);

				res.state = s ? s : "";
				res.msg = PQresultErrorMessage(r);
				while (!res.msg.empty() && res.msg.back() == '\n')
					res.msg.pop_back();
			}
			PQclear(r);
		}
		if (PQstatus(c) != CONNECTION_OK || res.state == "57P01" || res.state == "57P02"
			|| res.state == "57P03" || res.state.rfind("08", 0) == 0)
			res.lost = true;
		if (res.ok)
			note("  -- " + std::to_string(res.rows.size()) + " row(s)"
				 + (res.rows.size() == 1 && res.rows[0].size() == 1 ? ": " + res.rows[0][0] : ""));
		else
			note("  -- ERROR " + res.state + ": " + res.msg.substr(0, 200));
		return res;
	}
};

/* ------------------------------------------------------- program generator */

const std::set<std::string> keywords = {"int", "void", "float", "loop", "end", "return"};
const std::set<std::string> interiorNames = {
	"START", "fndeflst", "fndef", "type", "varDecl", "stmtLst", "stmt", "fnCall",
	"const", "expr", "loopStmt"};
const std::map<std::string, std::string> leafNames = {
	{"INT", "int"}, {"void", "void"}, {"FLOAT", "float"}, {"ID", ""},
	{"INTCONST", ""}, {"STRCONST", ""}};

class Gen
{
public:
	std::mt19937_64 &r;
	std::vector<std::string> toks;
	long		nodes = 0;
	int			maxStmts = 6;
	int			maxFuncs = 3;
	int			maxOperands = 4;
	int			bigConst = 0;	/* length of long constants, 0 = short */

	explicit Gen(std::mt19937_64 &rng) : r(rng) {}

	int			pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(r); }
	bool		chance(double p) { return std::uniform_real_distribution<double>(0, 1)(r) < p; }

	std::string word(bool forIdent)
	{
		static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
		static const char alnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
		std::string w(1, letters[pick(0, 51)]);
		int			n = chance(0.02) ? pick(200, 300) : pick(0, 7);

		for (int i = 0; i < n; i++)
			w += alnum[pick(0, 61)];
		if (forIdent && keywords.count(w))
			w += "x";
		return w;
	}

	void		type()
	{
		static const char *t[] = {"int", "void", "float"};

		toks.push_back(t[pick(0, 2)]);
		nodes += 2;
	}
	void		ident() { toks.push_back(word(true)); nodes += 1; }
	void		constant()
	{
		if (chance(0.5))
		{
			int			n = bigConst ? bigConst : (chance(0.02) ? pick(200, 300) : pick(1, 6));
			std::string d;

			for (int i = 0; i < n; i++)
				d += (char) ('0' + pick(0, 9));
			toks.push_back(d);
		}
		else
			toks.push_back("'" + word(false) + "'");
		nodes += 2;
	}
	void		varDecl()
	{
		nodes += 1;
		type();
		ident();
		if (chance(0.5))
		{
			toks.push_back("=");
			constant();
		}
		toks.push_back(";");
	}
	void		fnCall()
	{
		nodes += 1;
		ident();
		toks.push_back("(");
		constant();
		toks.push_back(")");
	}
	void		stmtLst(int depth)
	{
		int			n = pick(1, maxStmts);

		for (int i = 0; i < n; i++)
		{
			nodes += 2;			/* stmtLst and stmt */
			int			k = pick(0, depth < 3 ? 5 : 3);

			if (k <= 1)
				fnCall();
			else if (k <= 3)
				varDecl();
			else
			{
				nodes += 1;
				toks.push_back("loop");
				stmtLst(depth + 1);
				toks.push_back("end");
			}
			toks.push_back(";");
		}
	}
	void		expr()
	{
		int			n = pick(1, maxOperands);

		for (int i = 0; i < n; i++)
		{
			if (i > 0)
			{
				toks.push_back(chance(0.5) ? "*" : "/");
				nodes += 1;
			}
			nodes += 1;
			int			k = pick(0, 2);

			if (k == 0)
				ident();
			else if (k == 1)
				fnCall();
			else
				constant();
		}
	}
	void		fndef()
	{
		nodes += 1;
		type();
		ident();
		toks.push_back("(");
		varDecl();
		toks.push_back(")");
		toks.push_back("{");
		stmtLst(0);
		toks.push_back("return");
		expr();
		toks.push_back(";");
		toks.push_back("}");
	}
	void		program()
	{
		int			n = pick(1, maxFuncs);

		nodes += 1;				/* START */
		for (int i = 0; i < n; i++)
		{
			nodes += 1;			/* fndeflst */
			fndef();
			toks.push_back(";");
		}
	}
};

/* ------------------------------------------------------------ the model */

struct NodeRow
{
	int			id, parent, sibling;
	std::string op, content, name;

	bool		operator==(const NodeRow &o) const
	{
		return id == o.id && parent == o.parent && sibling == o.sibling && op == o.op
			&& content == o.content && name == o.name;
	}
};

/* a row of parse_tree: the cycle's eight columns, depth and positions */
struct TreeRow
{
	NodeRow		node;
	int			version, refversion, depth, startLine, startCol, endLine, endCol;
};

struct RunInfo
{
	int			total = -1;		/* -1 until known */
	bool		ok = false;
	bool		checked = false;
	bool		fresh = true;	/* no row set has started on it yet */
	std::map<int, NodeRow> seen;
	/* parse_tree of the run's text, indexed by id, when it was taken */
	bool		haveTree = false;
	std::vector<TreeRow> tree;
	std::string source;
};

/* ------------------------------------------------- a small JSON reader */

/* enough of JSON for parse_tree_json's documents */
struct Json
{
	enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
	bool		b = false;
	double		num = 0;
	std::string str;
	std::vector<Json> items;
	std::vector<std::pair<std::string, Json>> members;

	const Json *get(const std::string &key) const
	{
		for (auto &m : members)
			if (m.first == key)
				return &m.second;
		return nullptr;
	}
};

class JsonReader
{
public:
	const std::string &s;
	size_t		at = 0;
	std::string error;

	explicit JsonReader(const std::string &text) : s(text) {}

	bool		read(Json &out)
	{
		if (!value(out, 0))
			return false;
		blanks();
		if (at != s.size())
			return bad("text after the document");
		return true;
	}

private:
	bool		bad(const std::string &why)
	{
		if (error.empty())
			error = why + " at byte " + std::to_string(at);
		return false;
	}
	void		blanks()
	{
		while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '\t' || s[at] == '\r'))
			at++;
	}
	bool		literal(const char *word)
	{
		size_t		n = strlen(word);

		if (s.compare(at, n, word) != 0)
			return bad(std::string("expected ") + word);
		at += n;
		return true;
	}
	bool		string(std::string &out)
	{
		if (at >= s.size() || s[at] != '"')
			return bad("expected a string");
		for (at++; at < s.size() && s[at] != '"'; at++)
		{
			if (s[at] != '\\')
			{
				out += s[at];
				continue;
			}
			if (++at >= s.size())
				break;
			char		e = s[at];

			if (e == 'u')
			{
				if (at + 4 >= s.size())
					return bad("short \\u escape");
				unsigned	cp = (unsigned) std::stoul(s.substr(at + 1, 4), nullptr, 16);

				at += 4;
				if (cp < 0x80)
					out += (char) cp;
				else if (cp < 0x800)
				{
					out += (char) (0xc0 | (cp >> 6));
					out += (char) (0x80 | (cp & 0x3f));
				}
				else
				{
					out += (char) (0xe0 | (cp >> 12));
					out += (char) (0x80 | ((cp >> 6) & 0x3f));
					out += (char) (0x80 | (cp & 0x3f));
				}
			}
			else
			{
				const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
				const char *k = strchr(from, e);

				if (!k || !e)
					return bad("bad escape");
				out += to[k - from];
			}
		}
		if (at >= s.size())
			return bad("unterminated string");
		at++;
		return true;
	}
	bool		value(Json &out, int level)
	{
		if (level > 100000)
			return bad("nesting too deep");
		blanks();
		if (at >= s.size())
			return bad("unexpected end");
		char		c = s[at];

		if (c == '{')
		{
			out.kind = Json::Object;
			at++;
			blanks();
			if (at < s.size() && s[at] == '}')
				return at++, true;
			for (;;)
			{
				std::pair<std::string, Json> m;

				blanks();
				if (!string(m.first))
					return false;
				blanks();
				if (at >= s.size() || s[at] != ':')
					return bad("expected :");
				at++;
				if (!value(m.second, level + 1))
					return false;
				out.members.push_back(std::move(m));
				blanks();
				if (at < s.size() && s[at] == ',')
				{
					at++;
					continue;
				}
				if (at < s.size() && s[at] == '}')
					return at++, true;
				return bad("expected , or }");
			}
		}
		if (c == '[')
		{
			out.kind = Json::Array;
			at++;
			blanks();
			if (at < s.size() && s[at] == ']')
				return at++, true;
			for (;;)
			{
				out.items.emplace_back();
				if (!value(out.items.back(), level + 1))
					return false;
				blanks();
				if (at < s.size() && s[at] == ',')
				{
					at++;
					continue;
				}
				if (at < s.size() && s[at] == ']')
					return at++, true;
				return bad("expected , or ]");
			}
		}
		if (c == '"')
		{
			out.kind = Json::String;
			return string(out.str);
		}
		if (c == 't' || c == 'f')
		{
			out.kind = Json::Bool;
			out.b = c == 't';
			return literal(c == 't' ? "true" : "false");
		}
		if (c == 'n')
			return literal("null");
		size_t		start = at;

		while (at < s.size() && (isdigit((unsigned char) s[at]) || strchr("+-.eE", s[at])))
			at++;
		if (at == start)
			return bad("unexpected character");
		out.kind = Json::Number;
		out.num = std::stod(s.substr(start, at - start));
		return true;
	}
};

struct Cursor
{
	std::string name;
	long		run = 0;		/* run it walks, once started */
	bool		started = false;
	int			next = -1;		/* id of its next row */
	bool		done = false;
	bool		dead = false;	/* failed or gone */
	bool		materialised = false;	/* FROM form: the walk completes at the first fetch */
	int			level = 0;		/* savepoint level it was declared at */
};

enum class St { Idle, Collecting, Parsed };

struct Model
{
	St			st = St::Idle;
	/* collecting */
	std::string text;
	long		predicted = -1; /* node count of a valid program, -1 if not known valid */
	/* parsed */
	long		run = 0;
	int			hlo = 0, hhi = 0;	/* head id lies in [hlo, hhi] */
	bool		maybeIdle = false;	/* an extract may also find no node */
};

struct Failure
{
	std::string what;
};

/* -------------------------------------------------------------- worker */

class Worker
{
public:
	int			index;
	std::mt19937_64 r;
	Conn		conn, ctl;
	std::deque<std::string> log;
	Stats		stats;
	Model		m;
	long		nextRun = 1;
	std::map<long, RunInfo> runs;
	std::vector<Cursor> cursors;
	int			cursorSeq = 0;
	bool		ascii;
	bool		inTx = false;
	bool		txAborted = false;
	int			level = 0;		/* savepoint depth */

	Worker(int i, bool asciiDb) : index(i), r(opt.seed * 1000003 + i), ascii(asciiDb)
	{
		conn.log = &log;
		conn.stats = &stats;
	}

	int			pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(r); }
	bool		chance(double p) { return std::uniform_real_distribution<double>(0, 1)(r) < p; }

	[[noreturn]] void fail(const std::string &what) { throw Failure{what}; }

	void		expectAlive(const Res &res)
	{
		if (res.lost)
			fail("connection to the backend lost: " + res.msg);
	}

	Res			run(const std::string &sql, const std::vector<std::string> &params = {})
	{
		Res			res = conn.exec(sql, params);

		expectAlive(res);
		return res;
	}

	void		expectError(const Res &res, const std::set<std::string> &states, const std::string &ctx)
	{
		if (res.ok)
			fail(ctx + ": expected an error (" + *states.begin() + "), got success");
		if (!states.count(res.state))
			fail(ctx + ": unexpected error " + res.state + ": " + res.msg);
		stats.expectedErrors++;
	}

	void		expectOk(const Res &res, const std::string &ctx)
	{
		if (!res.ok)
			fail(ctx + ": unexpected error " + res.state + ": " + res.msg);
	}

	/* ---- the three functions */

	/* a statement that fails in an aborted transaction: nothing happened */
	bool		abortedTx(const Res &res)
	{
		if (inTx && txAborted)
		{
			if (res.ok || res.state != "25P02")
				fail("statement in an aborted transaction did not fail with 25P02");
			return true;
		}
		return false;
	}

	void		txError()
	{
		if (inTx)
		{
			txAborted = true;
			for (auto &c : cursors)
				if (c.level >= level)
					c.dead = true;
		}
	}

	void		append(const std::string &piece)
	{
		static const char *second[] = {"''::text", "'p'::varchar", "ARRAY[1,2]", "'{}'::jsonb", "'x'::bytea"};
		int			k = pick(0, 9);
		std::string sql = std::string("SELECT genLexerStream($1::text, ")
			+ second[k < 5 ? 0 : k - 5] + ") IS NOT NULL";
		Res			res = run(sql, {piece});

		if (abortedTx(res))
			return;
		expectOk(res, "genLexerStream");
		if (res.rows.size() != 1 || res.rows[0][0] != "t")
			fail("genLexerStream did not return its second argument");
		if (m.st == St::Collecting)
		{
			m.text += piece + " ";
			m.predicted = -1;	/* the caller sets it again for whole programs */
		}
		else
		{
			m.st = St::Collecting;
			m.text = piece + " ";
			m.predicted = -1;
		}
	}

	/* calls that must not change the module: NULL arguments, fixed-length passthrough */
	void		appendNothing()
	{
		static const char *sqls[] = {
			"SELECT genLexerStream(NULL::text, ''::text) IS NULL",
			"SELECT genLexerStream('junk ; ( ', NULL::text) IS NULL",
			"SELECT genLexerStream('junk ; ( ', 1)",
			"SELECT genLexerStream('junk ; ( ', now())",
			"SELECT genLexerStream('junk ; ( ', 'abc'::name)",
			"SELECT genLexerStream('junk ; ( ', '(1,2)'::point)",
		};
		int			k = pick(0, 5);
		Res			res = run(sqls[k]);

		if (abortedTx(res))
			return;
		if (k < 2)
		{
			expectOk(res, "strict genLexerStream");
			if (res.rows[0][0] != "t")
				fail("genLexerStream with a null argument did not return null");
		}
		else
		{
			expectError(res, {"42804"}, "genLexerStream with a fixed-length second argument");
			txError();
		}
	}

	void		appendProgram(const std::vector<std::string> &toks, long predicted)
	{
		/* split into pieces at token boundaries */
		int			n = (int) toks.size();
		int			pieces = std::min(n, chance(0.5) ? 1 : pick(1, 8));
		std::vector<int> cuts;

		for (int i = 1; i < pieces; i++)
			cuts.push_back(pick(1, n - 1));
		cuts.push_back(n);
		std::sort(cuts.begin(), cuts.end());
		cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
		bool		wasCollecting = m.st == St::Collecting;
		int			from = 0;

		for (int cut : cuts)
		{
			std::string piece;

			for (int i = from; i < cut; i++)
			{
				if (i > from)
					piece += chance(0.9) ? " " : (chance(0.5) ? "\n" : "\t");
				piece += toks[i];
			}
			from = cut;
			append(piece);
			if (inTx && txAborted)
				return;
			if (cut != n && chance(0.3))
				interleavedCall();
		}
		m.predicted = wasCollecting ? -1 : predicted;
	}

	/*
	 * The stateless functions in the middle of a cycle (between pieces,
	 * between parse and extract): a program of their own with a known node
	 * count, or the text collected so far.  The cycle's later rows show
	 * whether they touched it.
	 */
	void		interleavedCall()
	{
		std::vector<std::string> toks;
		long		predicted = genProgram(toks, 0);
		bool		own = chance(0.6) || m.st != St::Collecting || m.text.size() > 65536;
		std::string source;

		if (own && chance(0.3))
		{
			mutate(toks);
			predicted = -1;
		}
		for (auto &t : toks)
			source += (source.empty() ? "" : " ") + t;
		if (!own)
		{
			source = m.text;
			predicted = -1;
		}
		Res			res = run("SELECT (SELECT count(*) FROM parse_tree($1)), parse_check($1) IS NULL, "
							  "parse_tree_json($1)->>'result', (SELECT count(*) FROM parse_tree($1) WHERE depth = 0)",
							  {source});

		if (abortedTx(res))
			return;
		expectOk(res, "stateless calls in a cycle");
		const auto &row = res.rows.at(0);
		bool		ok = row.at(1) == "t";

		if ((row[2] == "OK") != ok || (ok && row[3] != "1"))
			fail("stateless calls in a cycle: parse_check IS NULL " + row[1] + ", parse_tree_json result " + row[2]
				 + ", " + row[3] + " roots, for " + sqlLiteral(source, 2000));
		if (predicted >= 0 && (!ok || row[0] != std::to_string(predicted)))
			fail("stateless calls in a cycle: a generated program gives " + row[0] + " nodes, accepted "
				 + row[1] + ", predicted " + std::to_string(predicted) + ": " + sqlLiteral(source, 2000));
		stats.interleavedCalls++;
	}

	/* parse(); returns its answer */
	std::string parse(const char *sql = "SELECT parse()")
	{
		Res			res = run(sql);

		if (abortedTx(res))
			return "";
		expectOk(res, "parse");
		std::string answer = res.rows.at(0).at(0);

		settleParse(answer);
		return answer;
	}

	/* sure: the answer is parse's verdict on the text (not a parse that found a tree waiting) */
	void		settleParse(const std::string &answer, bool sure = true)
	{
		if (answer != "OK" && answer != "FAILED")
			fail("parse answered " + answer);
		if (m.st != St::Collecting)
		{
			if (answer != "FAILED")
				fail("parse without a text answered " + answer);
			return;
		}
		if (m.predicted >= 0 && answer != "OK")
			fail("a program made from the grammar was not accepted");
		answer == "OK" ? stats.parsesOk++ : stats.parsesFailed++;
		long		id = nextRun++;
		RunInfo    &ri = runs[id];

		ri.ok = answer == "OK";
		ri.total = m.predicted >= 0 ? (int) m.predicted : -1;
		m.st = St::Parsed;
		m.run = id;
		m.hlo = ri.total >= 0 ? ri.total - 1 : 0;
		m.hhi = ri.total >= 0 ? ri.total - 1 : INT32_MAX;
		m.maybeIdle = !ri.ok;	/* a rejected text may have made no node */
		/*
		 * Between parse and extract: the stateless functions over the same
		 * text give the tree the cycle is about to deliver, which fixes the
		 * head and every row of the run.
		 */
		if (m.text.size() <= 65536 + 1 && !m.text.empty())
		{
			std::string source = m.text.substr(0, m.text.size() - 1);	/* without the cycle's blank */

			ri.tree = statelessCheck(source, sure ? (int) ri.ok : -1, "parse of the run's text");
			ri.haveTree = true;
			ri.source = source;
			int			n = (int) ri.tree.size();

			if (ri.total >= 0 && ri.total != n)
				fail("parse_tree gives " + std::to_string(n) + " nodes for a generated program, the generator predicted "
					 + std::to_string(ri.total));
			ri.total = n;
			m.hlo = m.hhi = std::max(0, n - 1);
			m.maybeIdle = n == 0;
		}
		m.text.clear();
		m.predicted = -1;
	}

	/* ---- the stateless functions, checked against the cycle */

	/* offset of 1-based line and column in src, or -1 outside it; lines end at \n */
	static long offsetOf(const std::vector<size_t> &lineStarts, const std::string &src, int line, int col)
	{
		if (line < 1 || line > (int) lineStarts.size() || col < 1)
			return -1;
		size_t		start = lineStarts[line - 1];
		size_t		end = line < (int) lineStarts.size() ? lineStarts[line] - 1 : src.size();	/* at the \n */

		if (start + col - 1 >= end)
			return -1;
		return (long) (start + col - 1);
	}

	static std::vector<size_t> lineStartsOf(const std::string &src)
	{
		std::vector<size_t> starts{0};

		for (size_t i = 0; i < src.size(); i++)
			if (src[i] == '\n')
				starts.push_back(i + 1);
		return starts;
	}

	/*
	 * parse_tree, parse_check and parse_tree_json of source, checked against
	 * each other and against what parse answered for the same text (accepted
	 * < 0: not known); returns parse_tree's rows indexed by id.
	 */
	std::vector<TreeRow> statelessCheck(const std::string &source, int accepted, const std::string &ctx)
	{
		std::string where = ctx + ": parse_tree of " + std::to_string(source.size()) + " bytes";
		Res			res = run("SELECT id, version, refversion, op, content, nodename, nextsibling, parent, "
							  "depth, start_line, start_col, end_line, end_col FROM parse_tree($1)", {source});

		expectOk(res, "parse_tree");
		int			n = (int) res.rows.size();
		std::vector<TreeRow> tree(n);

		for (int i = 0; i < n; i++)
		{
			const auto &row = res.rows[i];

			if (row.size() != 13)
				fail(where + ": row with " + std::to_string(row.size()) + " columns");
			TreeRow		t{{toInt(row[0]), toInt(row[7]), toInt(row[6]), row[3], row[4], row[5]},
				toInt(row[1]), toInt(row[2]), toInt(row[8]), toInt(row[9]), toInt(row[10]),
				toInt(row[11]), toInt(row[12])};

			/* the cycle's order: newest node first */
			if (t.node.id != n - 1 - i)
				fail(where + ": row " + std::to_string(i) + " has id " + row[0] + ", expected "
					 + std::to_string(n - 1 - i));
			if (t.version != -1 || t.refversion != -1)
				fail(where + ": node " + row[0] + ": version/refversion " + row[1] + "/" + row[2]);
			tree[t.node.id] = t;
		}

		/* depth: ancestors by parent links (a parent outside the run makes a root) */
		std::vector<size_t> lines = lineStartsOf(source);
		int			maxDepth = 0;

		for (int id = 0; id < n; id++)
		{
			const TreeRow &t = tree[id];
			std::string at = where + ": node " + std::to_string(id) + " (" + t.node.name + ")";
			int			d = 0;

			for (int p = t.node.parent; p >= 0 && p < n && d <= n; p = tree[p].node.parent)
				d++;
			if (d > n)
				continue;		/* a cycle of parents: no ancestor count to compare */
			if (t.depth != d)
				fail(at + ": depth " + std::to_string(t.depth) + ", " + std::to_string(d) + " ancestors");
			maxDepth = std::max(maxDepth, d);

			/* positions: in the source, start not after end; a leaf is its token's bytes */
			long		from = offsetOf(lines, source, t.startLine, t.startCol);
			long		to = offsetOf(lines, source, t.endLine, t.endCol);
			std::string span = std::to_string(t.startLine) + ":" + std::to_string(t.startCol) + "-"
				+ std::to_string(t.endLine) + ":" + std::to_string(t.endCol);

			if (from < 0 || to < 0)
				fail(at + ": position " + span + " is outside the source");
			if (from > to)
				fail(at + ": position " + span + " starts after it ends");
			if (t.node.op == "a")
			{
				std::string bytes = source.substr(from, to - from + 1);

				if (bytes.size() > 253 ? t.node.content != bytes.substr(0, 253) : t.node.content != bytes)
					fail(at + ": content " + sqlLiteral(t.node.content, 300) + ", source bytes at " + span
						 + " are " + sqlLiteral(bytes, 300));
			}
		}

		/* parse_check agrees with parse; an accepted program's nodes lie inside their parents */
		Res			chk = run("SELECT parse_check($1)", {source});

		expectOk(chk, "parse_check");
		std::string why = chk.rows.at(0).at(0);
		bool		ok = why == "<null>";

		if (accepted >= 0 && ok != (accepted == 1))
			fail(ctx + ": parse answered " + (accepted ? "OK" : "FAILED") + ", parse_check gives "
				 + (ok ? "NULL" : why));
		if (ok)
			for (int id = 0; id < n; id++)
			{
				const TreeRow &t = tree[id];
				int			p = t.node.parent;

				if (p < 0)
					continue;
				auto		key = [](int l, int c) { return ((long) l << 32) | (unsigned) c; };

				if (p >= n)
					fail(where + ": node " + std::to_string(id) + " of an accepted program has parent "
						 + std::to_string(p) + ", no node of the run");
				const TreeRow &u = tree[p];

				if (key(t.startLine, t.startCol) < key(u.startLine, u.startCol)
					|| key(t.endLine, t.endCol) > key(u.endLine, u.endCol))
					fail(where + ": node " + std::to_string(id) + " lies outside its parent "
						 + std::to_string(p));
			}
		int			errLine = 0, errCol = 0;

		checkDescendants(source, tree, ok, ctx);
		if (!ok)
			checkRejection(source, lines, why, errLine, errCol, ctx);
		else
		{
			std::string layout = layoutKeepsTree(source, ctx);

			layoutIsFixed(layout, ctx);
			stats.layoutsChecked++;
		}
		storeLessAgrees(source, ctx);
		shinglesCheck(source, lines, ok, ctx);

		checkDiagnostics(source, lines, ok, why, ctx);
		checkFixes(source, lines, ctx);
		if (maxDepth <= 1500)
			checkJson(source, tree, ok, why, errLine, errCol, ctx);
		stats.statelessChecks++;
		stats.statelessRows += n;
		maybeCheckTreeContexts(0.3);
		return tree;
	}

	/*
	 * parse_shingles of source: null exactly when parse_check names a
	 * rejection; for an accepted program, the same shingles for a copy in
	 * which every name the program defines is renamed consistently (the
	 * functions in their definitions and calls, the parameters and variables
	 * in their declarations and uses), from the tokens parse_tokens gives.
	 */
	void shinglesCheck(const std::string &source, const std::vector<size_t> &lines, bool accepted,
					   const std::string &ctx)
	{
		Res			sh = run("SELECT parse_shingles($1) IS NULL", {source});

		expectOk(sh, "parse_shingles");
		if ((sh.rows.at(0).at(0) == "t") == accepted)
			fail(ctx + ": parse_shingles is " + (accepted ? "null" : "not null") + " for a program parse_check "
				 + (accepted ? "accepts" : "rejects"));
		if (!accepted)
			return;

		Res			toks = run("SELECT kind, start_line, start_col, end_line, end_col FROM parse_tokens($1) "
							   "WHERE kind <> 'stray' ORDER BY n", {source});

		expectOk(toks, "parse_tokens");
		struct Tok { std::string kind; long from, to; };
		std::vector<Tok> t;
		std::set<std::string> names;

		for (const auto &row : toks.rows)
		{
			long		from = offsetOf(lines, source, toInt(row[1]), toInt(row[2]));
			long		to = offsetOf(lines, source, toInt(row[3]), toInt(row[4]));

			t.push_back({row[0], from, to});
			if (row[0] == "ID")
				names.insert(source.substr(from, to - from + 1));
		}
		auto		text = [&](size_t i) { return source.substr(t[i].from, t[i].to - t[i].from + 1); };
		auto		isType = [&](size_t i) { return t[i].kind == "int" || t[i].kind == "float" || t[i].kind == "void"; };
		std::map<std::string, std::string> functions, variables;
		auto		fresh = [&](std::map<std::string, std::string> &m, const std::string &name, char role) {
			if (m.count(name))
				return;
			std::string n;
			for (int k = (int) m.size();; k++)
				if (!names.count(n = std::string("qz") + role + std::to_string(k)))
					break;
			names.insert(n);
			m[name] = n;
		};
		int			depth = 0;

		for (size_t i = 0; i < t.size(); i++)
		{
			const std::string &k = t[i].kind;

			if (k == "{" || k == "(")
				depth++;
			else if (k == "}" || k == ")")
				depth--;
			else if (k == "ID" && i > 0 && isType(i - 1))
				fresh(depth == 0 ? functions : variables, text(i), depth == 0 ? 'f' : 'v');
		}
		std::string copy;
		long		done = 0;

		for (size_t i = 0; i < t.size(); i++)
		{
			if (t[i].kind != "ID")
				continue;
			bool		call = i + 1 < t.size() && t[i + 1].kind == "(";
			std::map<std::string, std::string> &m = call ? functions : variables;
			auto		to = m.find(text(i));

			if (to == m.end())
				continue;
			copy += source.substr(done, t[i].from - done) + to->second;
			done = t[i].to + 1;
		}
		copy += source.substr(done);

		Res			same = run("SELECT parse_shingles($1) = parse_shingles($2)", {source, copy});

		expectOk(same, "parse_shingles of a renamed copy");
		if (same.rows.at(0).at(0) != "t")
			fail(ctx + ": a copy with the defined names renamed has other shingles: "
				 + sqlLiteral(copy, 2000));

		/* the distance is 1 - the similarity, against the last accepted program */
		if (!lastAccepted.empty())
		{
			Res			dist = run("SELECT coalesce(a <~> b = (1 - shingle_similarity(a, b))::real AND a <~> b = b <~> a, true) "
								   "FROM (SELECT parse_shingles($1) AS a, parse_shingles($2) AS b) s",
								   {source, lastAccepted});

			expectOk(dist, "the distance of two accepted programs");
			if (dist.rows.at(0).at(0) != "t")
				fail(ctx + ": the distance to the last accepted program is not 1 - their similarity");
		}
		lastAccepted = source;
		stats.shinglesChecked++;
	}
	std::string lastAccepted;	/* the last accepted program shinglesCheck saw */

	/*
	 * parse_tree's descendants of source: the nodes below each node by
	 * parent links (a node on a cycle of parents is left out); in an
	 * accepted program they are exactly the ids id - descendants .. id - 1.
	 */
	void		checkDescendants(const std::string &source, const std::vector<TreeRow> &tree, bool ok,
								 const std::string &ctx)
	{
		std::string where = ctx + ": parse_tree's descendants";
		Res			res = run("SELECT id, descendants FROM parse_tree($1)", {source});

		expectOk(res, "parse_tree descendants");
		int			n = (int) tree.size();
		std::vector<int> descendants(n, -1), below(n, 0);
		std::vector<bool> outside(n, false);	/* below some node, out of its range */

		if ((int) res.rows.size() != n)
			fail(where + ": " + std::to_string(res.rows.size()) + " rows, " + std::to_string(n) + " before");
		for (const auto &row : res.rows)
		{
			int			id = toInt(row.at(0));

			if (id < 0 || id >= n)
				fail(where + ": id " + row.at(0));
			descendants[id] = toInt(row.at(1));
		}
		for (int id = 0; id < n; id++)
		{
			int			d = 0;

			for (int p = tree[id].node.parent; p >= 0 && p < n && d <= n; p = tree[p].node.parent)
				d++;
			if (d > n)
				continue;		/* on a cycle of parents */
			for (int p = tree[id].node.parent; p >= 0 && p < n; p = tree[p].node.parent)
			{
				below[p]++;
				if (id < p - descendants[p] || id >= p)
					outside[p] = true;
			}
		}
		for (int id = 0; id < n; id++)
		{
			std::string at = where + ": node " + std::to_string(id) + " (" + tree[id].node.name + ")";

			if (descendants[id] != below[id])
				fail(at + ": descendants " + std::to_string(descendants[id]) + ", "
					 + std::to_string(below[id]) + " nodes below it");
			if (ok && outside[id])
				fail(at + ": a node below it lies outside the ids " + std::to_string(id - descendants[id])
					 + " .. " + std::to_string(id));
		}
	}

	/*
	 * format_program of an accepted program: a text whose tree is the
	 * program's, nodenames, contents and links (parse_tree's rows but for the
	 * positions) and the operator of every binary expr (the tokens but for
	 * the stray bytes are the same, kinds and texts, so the same parse);
	 * returns the layout.
	 */
	std::string layoutKeepsTree(const std::string &source, const std::string &ctx)
	{
		static const char *const rows = "SELECT id, op, content, nodename, nextsibling, parent FROM parse_tree";
		static const char *const tokens = "SELECT array_agg(kind || ' ' || text ORDER BY n) FROM parse_tokens";
		Res			res = run(std::string("SELECT f, NOT EXISTS ((") + rows + "($1) EXCEPT ALL " + rows
							  + "(f)) UNION ALL (" + rows + "(f) EXCEPT ALL " + rows + "($1))), ("
							  + tokens + "($1) WHERE kind <> 'stray') = (" + tokens + "(f))"
							  " FROM format_program($1) AS f", {source});

		expectOk(res, "format_program");
		const auto &row = res.rows.at(0);
		std::string where = ctx + ": format_program of " + std::to_string(source.size()) + " bytes";

		if (row.at(0) == "<null>")
			fail(where + ": no layout for an accepted program");
		if (row.at(1) != "t")
			fail(where + ": the layout's tree differs from the program's: " + sqlLiteral(row[0], 2000));
		if (row.at(2) != "t")
			fail(where + ": the layout's tokens (operators) differ from the program's: "
				 + sqlLiteral(row[0], 2000));
		return row[0];
	}

	/*
	 * parse_fingerprint, parse_functions, format_program and parse_matches
	 * of source, which make no node store, agree with the same read from a
	 * store's tree view (quarvel.debug_stored_runs), for an accepted
	 * program and a rejected one
	 */
	void		storeLessAgrees(const std::string &source, const std::string &ctx)
	{
		static const char *const names[] = {"parse_fingerprint", "parse_functions", "format_program",
			"parse_matches"};
		static const char *const both = "SELECT parse_fingerprint($1), (SELECT string_agg(f::text, ' | ' "
			"ORDER BY f.n) FROM parse_functions($1) f), format_program($1), "
			"concat_ws(' ', parse_matches($1, '(loopStmt ... (fnCall callee: (ID) @c))'), "
			"parse_matches($1, '(fndef name: (ID) @f ... (fnCall callee: (ID) @g)) (#eq? @f @g)'), "
			"parse_matches($1, '(stmtLst item: (stmt)? rest: (stmtLst item: (stmt (loopStmt))))'), "
			"parse_matches($1, '(varDecl !value)'))";
		Res			without = run(both, {source});

		expectOk(without, "the functions that make no store, without one");
		expectOk(run("SET quarvel.debug_stored_runs = on"), "SET quarvel.debug_stored_runs");

		Res			stored = run(both, {source});

		expectOk(run("RESET quarvel.debug_stored_runs"), "RESET quarvel.debug_stored_runs");
		expectOk(stored, "the functions that make no store, from a store");
		for (int i = 0; i < 4; i++)
			if (without.rows.at(0).at(i) != stored.rows.at(0).at(i))
				fail(ctx + ": " + names[i] + " of "
					 + std::to_string(source.size()) + " bytes without a store gives "
					 + sqlLiteral(without.rows[0][i], 1000) + ", from a store "
					 + sqlLiteral(stored.rows[0][i], 1000));
		stats.storeLessChecked++;
	}

	/* the layout of a layout is the same text */
	void		layoutIsFixed(const std::string &layout, const std::string &ctx)
	{
		Res			res = run("SELECT format_program($1) = $1", {layout});

		expectOk(res, "format_program of a layout");
		if (res.rows.at(0).at(0) != "t")
			fail(ctx + ": format_program of a layout is another text: " + sqlLiteral(layout, 2000));
	}

	/*
	 * parse_diagnostics of a text: numbered from 1; an accepted program has
	 * no syntax or nesting row, a rejected one has parse_check's line as
	 * row 1 at the place it names; the rows after it come in source order,
	 * each inside the text (or at its end), never two syntax rows at one
	 * token; each rule its severity, expected exactly on syntax rows.
	 */
	void		checkDiagnostics(const std::string &source, const std::vector<size_t> &lines, bool ok,
								 const std::string &why, const std::string &ctx)
	{
		static const std::map<std::string, std::string> severity = {
			{"syntax", "error"}, {"nesting", "error"}, {"undefined-name", "warning"},
			{"unused-variable", "warning"}, {"unused-parameter", "warning"},
			{"duplicate-declaration", "warning"}, {"duplicate-function", "error"},
			{"division-by-zero", "warning"}};
		Res			res = run("SELECT n, severity, rule, message, start_line, start_col, end_line, end_col, "
							  "expected FROM parse_diagnostics($1) ORDER BY n", {source});
		std::string where = ctx + ": parse_diagnostics of " + std::to_string(source.size()) + " bytes";
		/* an offset of line and column, the end of the text included */
		auto		offset = [&](const std::string &l, const std::string &c) -> long {
			int			line = toInt(l), col = toInt(c);

			if (line < 1 || line > (int) lines.size() || col < 1)
				return -1;
			size_t		end = line < (int) lines.size() ? lines[line] - 1 : source.size();
			size_t		at = lines[line - 1] + col - 1;

			return at <= end ? (long) at : -1;
		};
		long		previous = -1;
		std::set<long> syntaxAt;

		expectOk(res, "parse_diagnostics");
		for (size_t i = 0; i < res.rows.size(); i++)
		{
			const auto &row = res.rows[i];
			std::string at = where + ": row " + std::to_string(i + 1) + " (" + row.at(2) + " "
				+ sqlLiteral(row.at(3), 300) + ")";
			long		from = offset(row.at(4), row.at(5));
			long		to = offset(row.at(6), row.at(7));
			bool		parse = row[2] == "syntax" || row[2] == "nesting";

			if (toInt(row[0]) != (int) i + 1)
				fail(at + ": numbered " + row[0]);
			if (!severity.count(row[2]) || severity.at(row[2]) != row[1])
				fail(at + ": severity " + row[1]);
			if ((row[2] == "syntax") != (row[8] != "<null>"))
				fail(at + ": expected " + row[8]);
			if (from < 0 || to < from)
				fail(at + ": position " + row[4] + ":" + row[5] + "-" + row[6] + ":" + row[7]);
			if (parse && ok)
				fail(at + ": a row of the parse for an accepted program");
			if (i == 0 && !ok)
			{
				if (!parse || row[3] != why)
					fail(at + ": row 1 is not parse_check's " + sqlLiteral(why, 300));
				if (why.find(" at line " + row[4] + ", column " + row[5] + ": ") == std::string::npos)
					fail(at + ": not at the place parse_check names");
				syntaxAt.insert(from);
				continue;
			}
			if (from < previous)
				fail(at + ": before the row above it");
			previous = from;
			if (row[2] == "syntax" && !syntaxAt.insert(from).second)
				fail(at + ": a second syntax row at one token");
		}
		if (!ok && res.rows.empty())
			fail(where + ": no row for a rejected program");
		stats.diagnosticsChecked++;
		stats.diagnosticRows += (long) res.rows.size();
	}

	/*
	 * 1.6's parse_diagnostics(source, true) and the fixes of a text: no two
	 * problems share a fingerprint; the syntax rows are 1.4's but those that
	 * follow from another, and a rejected program's row 1 is 1.4's; the
	 * fixes come in text order and never overlap, and apply_fixes (with
	 * the unsafe ones too) changes the text at the fixes' places alone: the
	 * text is the fixed one with each fix's replacement put back to what it
	 * replaced.
	 */
	void		checkFixes(const std::string &source, const std::vector<size_t> &lines, const std::string &ctx)
	{
		std::string where = ctx + ": fixes of " + std::to_string(source.size()) + " bytes";
		Res			prints = run("SELECT count(*) - count(DISTINCT fingerprint) FROM parse_diagnostics($1, true)",
								 {source});

		expectOk(prints, "parse_diagnostics(text, true)");
		if (prints.rows.at(0).at(0) != "0")
			fail(where + ": " + prints.rows.at(0).at(0) + " problems share a fingerprint");

		Res			syntax = run("SELECT (SELECT count(*) FROM parse_diagnostics($1, false) d WHERE d.rule = 'syntax' "
								 "AND NOT EXISTS (SELECT FROM parse_diagnostics($1) e WHERE e.rule = 'syntax' "
								 "AND e.message = d.message AND e.expected = d.expected)), "
								 "NOT EXISTS (SELECT FROM parse_diagnostics($1) e WHERE e.n = 1 AND e.rule IN ('syntax', 'nesting') "
								 "AND e.message IS DISTINCT FROM (SELECT message FROM parse_diagnostics($1, false) WHERE n = 1))",
								 {source});

		expectOk(syntax, "parse_diagnostics(text, false) against parse_diagnostics(text)");
		if (syntax.rows.at(0).at(0) != "0")
			fail(where + ": " + syntax.rows.at(0).at(0) + " syntax rows of 1.6's form are not 1.4's");
		if (syntax.rows.at(0).at(1) != "t")
			fail(where + ": 1.6's row 1 of a rejected program is not 1.4's");

		Res			fixes = run("SELECT start_line, start_col, end_line, end_col, replacement FROM parse_fixes($1) "
								"ORDER BY n", {source});
		Res			fixed = run("SELECT apply_fixes($1, true)", {source});

		expectOk(fixes, "parse_fixes");
		expectOk(fixed, "apply_fixes");

		/* the offset of a line and column, the end of the text included */
		auto		offset = [&](const std::string &l, const std::string &c) -> long {
			int			line = toInt(l), col = toInt(c);

			if (line < 1 || line > (int) lines.size() || col < 1)
				return -1;
			return (long) (lines[line - 1] + col - 1);
		};
		std::string rebuilt;
		long		copied = 0;

		for (const auto &row : fixes.rows)
		{
			long		from = offset(row.at(0), row.at(1));
			long		to = offset(row.at(2), row.at(3));

			if (from < copied || to < from || to > (long) source.size())
				fail(where + ": a fix out of order or overlapping at " + row.at(0) + ":" + row.at(1));
			rebuilt += source.substr(copied, from - copied) + row.at(4);
			copied = to;
		}
		rebuilt += source.substr(copied);
		if (rebuilt != fixed.rows.at(0).at(0))
			fail(where + ": apply_fixes changed the text beyond its fixes: " + sqlLiteral(fixed.rows.at(0).at(0), 300));
		stats.fixesChecked++;
	}

	/* "syntax error at line L, column C: unexpected "TOKEN"" and its kin */
	void		checkRejection(const std::string &source, const std::vector<size_t> &lines,
							   const std::string &why, int &line, int &col, const std::string &ctx)
	{
		std::string what = ctx + ": parse_check " + sqlLiteral(why, 300);
		size_t		at = why.find(" at line ");

		if (why.rfind("syntax error at line ", 0) != 0
			&& why.rfind("nesting deeper than the parser's stack at line ", 0) != 0)
			fail(what + ": not a rejection message");
		if (sscanf(why.c_str() + at, " at line %d, column %d: ", &line, &col) != 2)
			fail(what + ": no line and column");
		size_t		colon = why.find(": ", at);
		std::string rest = why.substr(colon + 2);

		if (rest.rfind("unexpected ", 0) == 0)
			rest = rest.substr(11);
		if (rest == "end of text")
		{
			/* just past the last byte */
			long		last = source.empty() ? -1 : (long) source.size() - 1;
			int			l = 1, c = 1;

			if (last >= 0)
			{
				l = (int) (std::upper_bound(lines.begin(), lines.end(), (size_t) last) - lines.begin());
				c = (int) (last - (long) lines[l - 1]) + 2;
				if (source[last] == '\n')
					l++, c = 1;
			}
			if (line != l || col != c)
				fail(what + ": the end of the text is at line " + std::to_string(l) + ", column "
					 + std::to_string(c));
			return;
		}
		if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"')
			fail(what + ": no token text");
		std::string token = rest.substr(1, rest.size() - 2);
		long		from = offsetOf(lines, source, line, col);
		bool		cut = token.size() == 43 && token.compare(40, 3, "...") == 0;

		if (cut)
			token.resize(40);
		if (from < 0 || source.compare(from, token.size(), token) != 0)
			fail(what + ": the source at that position is "
				 + (from < 0 ? std::string("outside the text") : sqlLiteral(source.substr(from, token.size()), 100)));
	}

	/* parse_tree_json of source against its parse_tree rows */
	void		checkJson(const std::string &source, const std::vector<TreeRow> &tree, bool ok,
						  const std::string &why, int errLine, int errCol, const std::string &ctx)
	{
		std::string where = ctx + ": parse_tree_json";
		Res			res = run("SELECT parse_tree_json($1)", {source});

		expectOk(res, "parse_tree_json");
		Json		doc;
		JsonReader	reader(res.rows.at(0).at(0));

		if (!reader.read(doc))
			fail(where + ": not JSON: " + reader.error);
		const Json *result = doc.get("result");

		if (doc.kind != Json::Object || !result || result->kind != Json::String)
			fail(where + ": no result member");
		if (result->str != (ok ? "OK" : "FAILED"))
			fail(where + ": result " + result->str + ", parse_check " + (ok ? "NULL" : why));
		std::vector<const Json *> tops;

		if (ok)
		{
			const Json *t = doc.get("tree");

			if (!t || doc.get("forest") || doc.get("error"))
				fail(where + ": an accepted program's document has no tree, or a forest or an error");
			tops.push_back(t);
		}
		else
		{
			const Json *e = doc.get("error"), *f = doc.get("forest");

			if (!e || !f || f->kind != Json::Array || doc.get("tree"))
				fail(where + ": a rejected program's document has no error and forest, or a tree");
			const Json *msg = e->get("message"), *l = e->get("line"), *c = e->get("col");

			if (!msg || msg->str != why || !l || (int) l->num != errLine || !c || (int) c->num != errCol)
				fail(where + ": error member differs from parse_check " + sqlLiteral(why, 300));
			for (auto &r : f->items)
				tops.push_back(&r);
		}

		/* every node once, with its parse_tree values; children in sibling order */
		int			n = (int) tree.size();
		std::vector<int> count(n, 0);
		long		nodes = 0;
		int			lastRoot = -1;
		std::vector<std::tuple<const Json *, int, int>> stack;	/* node, parent id, depth */

		for (auto *t : tops)
			stack.emplace_back(t, -1, 0);
		std::reverse(stack.begin(), stack.end());
		while (!stack.empty())
		{
			auto [j, parent, depth] = stack.back();

			stack.pop_back();
			nodes++;
			const Json *id = j->get("id");

			if (j->kind != Json::Object || !id || id->kind != Json::Number)
				fail(where + ": a node without an id");
			int			k = (int) id->num;
			std::string at = where + ": node " + std::to_string(k);

			if (k < 0 || k >= n)
			{
				if (ok)
					fail(at + ": no node of parse_tree");
				continue;
			}
			count[k]++;
			const TreeRow &t = tree[k];
			auto		num = [&](const char *key) {
				const Json *v = j->get(key);

				return v && v->kind == Json::Number ? (int) v->num : INT32_MIN;
			};
			const Json *name = j->get("nodename"), *op = j->get("op"), *content = j->get("content");

			if (!name || name->str != t.node.name || !op || op->str != t.node.op
				|| (t.node.op == "a") != (content != nullptr)
				|| (content && content->str != t.node.content))
				fail(at + ": nodename, op or content differ from parse_tree's");
			if (num("start_line") != t.startLine || num("start_col") != t.startCol
				|| num("end_line") != t.endLine || num("end_col") != t.endCol)
				fail(at + ": positions differ from parse_tree's");
			if (depth != t.depth)
				fail(at + ": nested " + std::to_string(depth) + " deep, parse_tree's depth "
					 + std::to_string(t.depth));
			if (parent < 0)
			{
				if (k <= lastRoot)
					fail(at + ": roots not in ascending id order");
				lastRoot = k;
			}
			else if (t.node.parent != parent)
				fail(at + ": a child of " + std::to_string(parent) + ", parse_tree's parent "
					 + std::to_string(t.node.parent));
			const Json *kids = j->get("children");

			if (!kids || kids->kind != Json::Array)
				fail(at + ": no children array");
			for (size_t i = 0; i + 1 < kids->items.size() && ok; i++)
			{
				const Json *a = kids->items[i].get("id"), *b = kids->items[i + 1].get("id");

				if (a && b && a->num >= 0 && a->num < n && tree[(int) a->num].node.sibling != (int) b->num)
					fail(at + ": children " + std::to_string((int) a->num) + ", " + std::to_string((int) b->num)
						 + " are not next siblings");
			}
			for (size_t i = kids->items.size(); i-- > 0;)
				stack.emplace_back(&kids->items[i], k, depth + 1);
		}
		if (nodes != n)
			fail(where + ": " + std::to_string(nodes) + " nodes, parse_tree " + std::to_string(n) + " rows");
		if (ok)
			for (int k = 0; k < n; k++)
				if (count[k] != 1)
					fail(where + ": node " + std::to_string(k) + " appears " + std::to_string(count[k])
						 + " times in the tree");
		stats.jsonNodes += nodes;
	}

	/* no call of a stateless function leaves its memory behind after the statement */
	void		maybeCheckTreeContexts(double p)
	{
		if ((inTx && txAborted) || !chance(p))
			return;
		Res			left = run("SELECT count(*) FROM pg_backend_memory_contexts WHERE name LIKE 'quarvel tree%'");

		expectOk(left, "tree context count");
		if (left.rows.at(0).at(0) != "0")
			fail("after the statement, " + left.rows[0][0] + " 'quarvel tree' context(s) are left");
	}

	/* ---- rows */

	static int	toInt(const std::string &s)
	{
		char	   *end;
		long		v = strtol(s.c_str(), &end, 10);

		if (s.empty() || *end)
			throw Failure{"not an integer in a row: " + s};
		return (int) v;
	}

	/* rows are (id, parent, nextsibling, op, content, nodename) */
	void		checkRows(long runId, const std::vector<std::vector<std::string>> &rows,
						  int firstLo, int firstHi, const std::string &ctx)
	{
		RunInfo    &ri = runs[runId];

		if (rows.empty())
			return;
		int			first = toInt(rows[0].at(0));

		if (first < firstLo || first > firstHi)
			fail(ctx + ": first row has id " + std::to_string(first) + ", expected "
				 + (firstLo == firstHi ? std::to_string(firstLo)
					: "in [" + std::to_string(firstLo) + ", " + std::to_string(firstHi) + "]"));
		/* the first row set of a run starts at its newest node */
		if (ri.total < 0 && ri.fresh)
			ri.total = first + 1;
		ri.fresh = false;
		int			bound = ri.total < 0 ? INT32_MAX : ri.total;	/* ids of the run lie below */
		for (size_t i = 0; i < rows.size(); i++)
		{
			const auto &row = rows[i];

			if (row.size() != 6)
				fail(ctx + ": row with " + std::to_string(row.size()) + " columns");
			NodeRow		n{toInt(row[0]), toInt(row[1]), toInt(row[2]), row[3], row[4], row[5]};
			std::string where = ctx + ": row " + std::to_string(i) + " (id " + row[0] + ")";

			if (n.id != first - (int) i)
				fail(where + ": ids do not fall by one");
			if (n.id < 0 || n.id >= bound)
				fail(where + ": id outside the run");
			bool		root = n.parent == -1;
			bool		provisional = !ri.ok && n.op == "a" && n.parent == n.id - 1;

			if (!root && !provisional && !(n.parent > n.id && n.parent < bound))
				fail(where + ": parent " + row[1] + " is no later node of the run");
			if (n.sibling != -1 && !(n.sibling > n.id && n.sibling < bound))
				fail(where + ": next sibling " + row[2] + " is no later node of the run");
			if (n.op == "-")
			{
				if (n.content != "--" || !interiorNames.count(n.name))
					fail(where + ": malformed interior node");
			}
			else if (n.op == "a")
			{
				auto		it = leafNames.find(n.name);

				if (it == leafNames.end() || n.content.empty() || n.content.size() > 253
					|| (!it->second.empty() && n.content != it->second))
					fail(where + ": malformed leaf");
			}
			else
				fail(where + ": op " + n.op);
			if (ri.ok && root && ri.total >= 0 && n.id != ri.total - 1)
				fail(where + ": node of an accepted program without a parent");
			if (ri.haveTree && !(n.id < (int) ri.tree.size() && ri.tree[n.id].node == n))
				fail(where + ": row differs from parse_tree's row of the same text"
					 + (n.id < (int) ri.tree.size() ? " (parse_tree: parent " + std::to_string(ri.tree[n.id].node.parent)
						+ ", next sibling " + std::to_string(ri.tree[n.id].node.sibling) + ", op "
						+ ri.tree[n.id].node.op + ", content " + ri.tree[n.id].node.content + ", nodename "
						+ ri.tree[n.id].node.name + ")" : std::string(" (no such node there)")));
			auto		seen = ri.seen.find(n.id);

			if (seen != ri.seen.end())
			{
				if (!(seen->second == n))
					fail(where + ": row differs from an earlier delivery of the same node");
			}
			else
				ri.seen.emplace(n.id, n);
		}
		stats.rows += (long) rows.size();
		if (!ri.checked && ri.total >= 0 && (int) ri.seen.size() == ri.total)
		{
			ri.checked = true;
			if (ri.haveTree)
				stats.treesMatched++;	/* every row of the run equals parse_tree's, in order */
			if (ri.ok)
			{
				stats.completeTrees++;
				const NodeRow &rootRow = ri.seen.at(ri.total - 1);

				if (rootRow.name != "START" || rootRow.parent != -1)
					fail(ctx + ": the tree of an accepted program is not rooted at START");
				for (auto &[id, n] : ri.seen)
				{
					if (n.parent != -1 && ri.seen.at(n.parent).op != "-")
						fail(ctx + ": node " + std::to_string(id) + " has a leaf as parent");
					if (n.sibling != -1 && ri.seen.at(n.sibling).parent != n.parent)
						fail(ctx + ": node " + std::to_string(id) + " and its next sibling have different parents");
				}
			}
		}
	}

	/* forms of an extract query, each giving (id, parent, nextsibling, op, content, nodename) */
	enum Form { FROM_FORM, SELECT_FORM, MULTI_FORM, TEXT_FORM };

	std::string extractSql(Form f, int limit)
	{
		std::string sql;

		switch (f)
		{
			case FROM_FORM:
				sql = "SELECT id, parent, nextsibling, op, content, nodename FROM \"extract\"()";
				break;
			case SELECT_FORM:
				sql = "SELECT (e).id, (e).parent, (e).nextsibling, (e).op, (e).content, (e).nodename "
					"FROM (SELECT \"extract\"() AS e OFFSET 0) s";
				break;
			case MULTI_FORM:
				/* six call sites walking in step */
				sql = "SELECT (\"extract\"()).id, (\"extract\"()).parent, (\"extract\"()).nextsibling, "
					"(\"extract\"()).op, (\"extract\"()).content, (\"extract\"()).nodename";
				break;
			case TEXT_FORM:
				sql = "SELECT id, parent, nextsibling, op, content, nodename FROM fuzz_extract_text()";
				break;
		}
		if (limit > 0)
			sql += " LIMIT " + std::to_string(limit);
		return sql;
	}

	bool		current(const Cursor &c) { return m.st == St::Parsed && c.run == m.run; }

	/*
	 * A walking extract with the stateless functions in the same query: in
	 * the select list beside "extract"() (a scalar subquery over parse_tree,
	 * evaluated once), or per row of the walk (their argument depends on the
	 * row, so each row runs them between two steps of the walk).  Each row
	 * carries (count, accepted, result) after the six extract columns.
	 */
	struct WalkProgram
	{
		std::string source;
		int			nodes;
		bool		ok;
	};

	WalkProgram walkProgram(size_t maxBytes)
	{
		static const std::string known =
			"int scale(int n;) {\n    log('start');\n    int k = 2;;\n    loop tick(1); end;\n"
			"    return n * k / limit(10);\n};\nvoid main(float x = 5;) {\n    run(0);\n    return x;\n};";

		if (m.st == St::Parsed && runs.count(m.run))
		{
			const RunInfo &ri = runs[m.run];

			if (ri.haveTree && ri.source.size() <= maxBytes && chance(0.7))
				return {ri.source, (int) ri.tree.size(), ri.ok};
		}
		return {known, 63, true};
	}

	std::string walkSql(bool perRow, const WalkProgram &w, int limit)
	{
		std::string lit = sqlLiteral(w.source, w.source.size());
		std::string sql;

		if (!perRow)
			sql = "SELECT (e).id, (e).parent, (e).nextsibling, (e).op, (e).content, (e).nodename, c, k, j "
				"FROM (SELECT \"extract\"() AS e, (SELECT count(*) FROM parse_tree(" + lit + ")) AS c, "
				"parse_check(" + lit + ") IS NULL AS k, parse_tree_json(" + lit + ")->>'result' AS j OFFSET 0) s";
		else
		{
			std::string arg = "CASE WHEN (e).id >= 0 THEN " + lit + " END";

			sql = "SELECT (e).id, (e).parent, (e).nextsibling, (e).op, (e).content, (e).nodename, "
				"(SELECT count(*) FROM parse_tree(" + arg + ") t WHERE t.id >= (e).id), "
				"parse_check(" + arg + ") IS NULL, parse_tree_json(" + arg + ")->>'result' "
				"FROM (SELECT \"extract\"() AS e OFFSET 0) s";
		}
		if (limit > 0)
			sql += " LIMIT " + std::to_string(limit);
		return sql;
	}

	/* checks and drops the three stateless columns of a walk's rows */
	void		checkWalkColumns(std::vector<std::vector<std::string>> &rows, bool perRow, const WalkProgram &w)
	{
		for (auto &row : rows)
		{
			if (row.size() != 9)
				fail("extract with stateless calls: row with " + std::to_string(row.size()) + " columns");
			int			id = toInt(row[0]);
			int			count = perRow ? std::max(0, w.nodes - std::max(id, 0)) : w.nodes;

			if (row[6] != std::to_string(count) || row[7] != (w.ok ? "t" : "f")
				|| row[8] != (w.ok ? "OK" : "FAILED"))
				fail(std::string("extract with stateless calls ") + (perRow ? "on every row" : "in its select list")
					 + ": at the row of node " + row[0] + ": parse_tree count " + row[6] + " (expected "
					 + std::to_string(count) + "), parse_check IS NULL " + row[7] + ", parse_tree_json result "
					 + row[8] + ", for the program " + sqlLiteral(w.source, 2000));
			row.resize(6);
		}
		stats.walkStatelessRows += (long) rows.size();
	}

	void		extract()
	{
		int			kind = pick(0, 5);

		/* the calls on every row cost a parse each: only over short walks */
		if (kind == 5 && (m.st != St::Parsed || m.hhi > 3000))
			kind = 4;
		Form		f = kind <= 3 ? (Form) kind : SELECT_FORM;
		bool		perRow = kind == 5;
		WalkProgram w;
		int			limit = chance(0.5) ? 0 : (chance(0.5) ? pick(1, 4) : pick(1, 200));

		if (kind >= 4)
			w = walkProgram(perRow ? 2048 : 16384);
		Res			res = run(kind >= 4 ? walkSql(perRow, w, limit) : extractSql(f, limit));

		if (abortedTx(res))
			return;
		bool		lazy = f == SELECT_FORM || f == MULTI_FORM;

		if (kind >= 4 && res.ok)
		{
			checkWalkColumns(res.rows, perRow, w);
			maybeCheckTreeContexts(0.5);
		}

		if (m.st != St::Parsed)
		{
			expectError(res, {"0A000"}, "extract without nodes");
			txError();
			return;
		}
		if (!res.ok && m.maybeIdle && res.state == "0A000")
		{
			stats.expectedErrors++;
			txError();
			toIdle();
			return;
		}
		expectOk(res, "extract");
		if (res.rows.empty())
			fail("extract delivered no row");
		checkRows(m.run, res.rows, m.hlo, m.hhi, "extract");
		int			last = toInt(res.rows.back()[0]);

		if (lazy && limit > 0 && (int) res.rows.size() == limit)
		{
			m.hlo = m.hhi = last;	/* abandoned: the next row set starts at its last row */
			m.maybeIdle = false;
		}
		else
		{
			/* complete (a FROM call site reads the whole set, whatever the LIMIT) */
			if ((limit == 0 || (int) res.rows.size() < limit) && last != 0)
				fail("a complete row set did not end at id 0");
			toIdle();
		}
	}

	void		toIdle()
	{
		m.st = St::Idle;
		m.maybeIdle = false;
	}

	/* extract call sites whose row set fails part-way */
	void		extractError()
	{
		int			k = pick(0, 3);

		if (m.st != St::Parsed)
			k = 1;
		if (k == 0)
		{
			/* a division by zero at the row of node x: the module's head stays there */
			int			x = pick(0, std::min(m.hlo, 100000));
			Res			res = run("SELECT (e).id / ((e).id - " + std::to_string(x)
								  + ") FROM (SELECT \"extract\"() AS e OFFSET 0) s");

			if (abortedTx(res))
				return;
			if (!res.ok && m.maybeIdle && res.state == "0A000")
			{
				txError();
				toIdle();
				return;
			}
			expectError(res, {"22012"}, "extract failing at the row of node " + std::to_string(x));
			txError();
			m.hlo = m.hhi = x;
			runs[m.run].fresh = false;
			m.maybeIdle = false;
		}
		else if (k == 1)
		{
			/* content declared as integer: the first row cannot be converted */
			Res			res = run("SELECT * FROM fuzz_extract_int()");

			if (abortedTx(res))
				return;
			txError();
			if (m.st != St::Parsed || (!res.ok && m.maybeIdle && res.state == "0A000"))
			{
				expectError(res, {"0A000"}, "fuzz_extract_int without nodes");
				toIdle();
				return;
			}
			if (res.ok)
			{
				/* every content was a number (a rejected text of constants): complete */
				if (res.rows.empty() || res.rows.back()[0] != "0")
					fail("fuzz_extract_int: incomplete row set");
				toIdle();
				return;
			}
			expectError(res, {"22P02", "22003"}, "fuzz_extract_int");
			/* the head stays at the first node whose content is no integer */
			m.hlo = 0;
			runs[m.run].fresh = false;
			m.maybeIdle = false;
		}
		else if (k == 2)
		{
			/* content of at most 3 bytes: the first longer text fails, the head stays there */
			Res			res = run("SELECT id FROM fuzz_extract_short()");

			if (abortedTx(res))
				return;
			if (!res.ok && m.maybeIdle && res.state == "0A000")
			{
				txError();
				toIdle();
				return;
			}
			if (res.ok)
			{
				/* every content fitted: a complete row set */
				if (res.rows.empty() || res.rows.back()[0] != "0")
					fail("fuzz_extract_short: incomplete row set");
				toIdle();
				return;
			}
			expectError(res, {"23514"}, "fuzz_extract_short");
			txError();
			/* the next row set starts at the failing node, whose content is long */
			m.hlo = 0;
			runs[m.run].fresh = false;
			m.maybeIdle = false;
			needLongFirst = true;
		}
		else
		{
			/* two call sites in FROM: the first completes and drops the nodes */
			Res			res = run("SELECT count(*) FROM \"extract\"() a, \"extract\"() b");

			if (abortedTx(res))
				return;
			expectError(res, {"0A000"}, "two extract call sites in FROM");
			txError();
			toIdle();
		}
	}
	bool		needLongFirst = false;

	/* ---- cycles */

	long		genProgram(std::vector<std::string> &toks, int size)
	{
		Gen			g(r);

		g.maxStmts = size == 0 ? 4 : size == 1 ? 12 : 60;
		g.maxFuncs = size == 0 ? 2 : size == 1 ? 6 : 20;
		g.maxOperands = size == 0 ? 3 : 8;
		g.program();
		toks = g.toks;
		return g.nodes;
	}

	void		mutate(std::vector<std::string> &toks)
	{
		static const char *vocab[] = {
			"int", "void", "float", "loop", "end", "return", ";", ".", "(", ")", "{", "}",
			"*", "/", "=", "x", "7", "'w'", "'", "@", "#", "intx", "9a", "''"};
		int			n = pick(1, 3);

		for (int i = 0; i < n && !toks.empty(); i++)
		{
			int			at = pick(0, (int) toks.size() - 1);

			switch (pick(0, 5))
			{
				case 0:
					toks.erase(toks.begin() + at);
					break;
				case 1:
					toks.insert(toks.begin() + at, toks[pick(0, (int) toks.size() - 1)]);
					break;
				case 2:
					toks[at] = vocab[pick(0, 23)];
					break;
				case 3:
					toks.insert(toks.begin() + at, vocab[pick(0, 23)]);
					break;
				case 4:
					std::swap(toks[at], toks[pick(0, (int) toks.size() - 1)]);
					break;
				default:
					{
						std::string &t = toks[at];
						int			b = ascii ? pick(1, 255) : pick(1, 127);

						t.insert(t.begin() + pick(0, (int) t.size()), (char) b);
					}
			}
		}
		if (toks.empty())
			toks.push_back(";");
	}

	std::string randomBytes(int n)
	{
		std::string s;

		for (int i = 0; i < n; i++)
		{
			if (chance(0.1))
				s += chance(0.5) ? " int f(int n;) { g(1); return n; }; " : " 'abc' 42 ";
			else
				s += (char) (ascii ? pick(1, 255) : pick(1, 127));
		}
		return s;
	}

	/* append a program (valid or not) to the module */
	void		newText()
	{
		std::vector<std::string> toks;
		int			size = chance(0.7) ? 0 : chance(0.8) ? 1 : 2;
		long		predicted = genProgram(toks, size);
		int			k = pick(0, 9);

		if (k < 6)
			appendProgram(toks, predicted);
		else if (k < 9)
		{
			mutate(toks);
			appendProgram(toks, -1);
			m.predicted = -1;
		}
		else
		{
			append(randomBytes(pick(1, 3000)));
			m.predicted = -1;
		}
	}

	void		knownCycle()
	{
		static const char *known =
			"int scale(int n;) {\n    log('start');\n    int k = 2;;\n    loop tick(1); end;\n"
			"    return n * k / limit(10);\n};\nvoid main(float x = 5;) {\n    run(0);\n    return x;\n};";
		static const char *expected =
			"62 - -- START -1 -1|61 - -- fndeflst -1 62|60 - -- fndeflst -1 61|59 - -- fndef -1 60|"
			"58 - -- expr -1 59|57 a x ID -1 58|56 - -- stmtLst 58 59|55 - -- stmt -1 56|54 - -- fnCall -1 55|"
			"53 - -- const -1 54|52 a 0 INTCONST -1 53|51 a run ID 53 54|50 - -- varDecl 56 59|"
			"49 - -- const -1 50|48 a 5 INTCONST -1 49|47 a x ID 49 50|46 - -- type 47 50|"
			"45 a float FLOAT -1 46|44 a main ID 50 59|43 - -- type 44 59|42 a void void -1 43|"
			"41 - -- fndef 60 61|40 - -- expr -1 41|39 - -- expr -1 40|38 - -- expr -1 39|"
			"37 - -- fnCall -1 38|36 - -- const -1 37|35 a 10 INTCONST -1 36|34 a limit ID 36 37|"
			"33 - -- expr 38 39|32 a k ID -1 33|31 - -- expr 39 40|30 a n ID -1 31|29 - -- stmtLst 40 41|"
			"28 - -- stmtLst -1 29|27 - -- stmtLst -1 28|26 - -- stmt -1 27|25 - -- loopStmt -1 26|"
			"24 - -- stmtLst -1 25|23 - -- stmt -1 24|22 - -- fnCall -1 23|21 - -- const -1 22|"
			"20 a 1 INTCONST -1 21|19 a tick ID 21 22|18 - -- stmt 27 28|17 - -- varDecl -1 18|"
			"16 - -- const -1 17|15 a 2 INTCONST -1 16|14 a k ID 16 17|13 - -- type 14 17|"
			"12 a int INT -1 13|11 - -- stmt 28 29|10 - -- fnCall -1 11|9 - -- const -1 10|"
			"8 a 'start' STRCONST -1 9|7 a log ID 9 10|6 - -- varDecl 29 41|5 a n ID -1 6|"
			"4 - -- type 5 6|3 a int INT -1 4|2 a scale ID 6 41|1 - -- type 2 41|0 a int INT -1 1|";

		if (m.st == St::Collecting)
			parse();
		append(known);
		m.predicted = 63;
		if (parse() != "OK")
			fail("the known program was not accepted");
		Res			res = run("SELECT id || ' ' || op || ' ' || content || ' ' || nodename || ' ' "
							  "|| nextsibling || ' ' || parent FROM \"extract\"()");

		expectOk(res, "extract of the known program");
		std::string got;

		for (auto &row : res.rows)
			got += row[0] + "|";
		if (got != expected)
			fail("the known program's tree differs:\n  got      " + got + "\n  expected " + expected);
		toIdle();
		stats.knownChecks++;
		/*
		 * Idle, with no cursor open: no node storage may be left (each parse
		 * run's arena goes once no call site walks it).
		 */
		if (!inTx)
		{
			Res			left = run("SELECT count(*) FROM pg_backend_memory_contexts WHERE name = 'quarvel nodes'");

			expectOk(left, "node storage count");
			if (left.rows.at(0).at(0) != "0")
				fail("idle module with no open cursor still holds " + left.rows[0][0] + " node storage context(s)");
			maybeCheckTreeContexts(1);
		}
	}

	/* ---- scenarios */

	void		scenarioCycle()
	{
		newText();
		if (chance(0.2))
			appendNothing();
		if (chance(0.1))
			newTextMore();
		parse();
		int			n = pick(0, 4);

		for (int i = 0; i < n && m.st == St::Parsed; i++)
		{
			if (chance(0.2))
				interleavedCall();
			if (chance(0.75))
				extract();
			else
				extractError();
			if (needLongFirst)
				settleLongFirst();
		}
		if (chance(0.3) && m.st == St::Parsed)
			extract();
		if (needLongFirst)
			settleLongFirst();
	}

	void		newTextMore()
	{
		/* more text in the collecting state: the result is a longer, unknown text */
		if (m.st == St::Collecting)
		{
			std::vector<std::string> toks;

			genProgram(toks, 0);
			appendProgram(toks, -1);
			m.predicted = -1;
		}
	}

	/* after fuzz_extract_short failed: the next row set starts at a node with long content */
	void		settleLongFirst()
	{
		needLongFirst = false;
		if (m.st != St::Parsed)
			return;
		Res			res = run(extractSql(FROM_FORM, 0));

		if (inTx && txAborted)
		{
			abortedTx(res);
			return;
		}
		expectOk(res, "extract after a failed conversion");
		checkRows(m.run, res.rows, m.hlo, m.hhi, "extract after a failed conversion");
		if (res.rows.empty() || res.rows[0][4].size() <= 3)
			fail("extract after a failed conversion did not start at the failing node");
		toIdle();
	}

	void		declareCursor()
	{
		Cursor		c;

		c.name = "c" + std::to_string(++cursorSeq);
		c.level = level;
		c.materialised = chance(0.25);
		Res			res = run("DECLARE " + c.name + " NO SCROLL CURSOR FOR "
							  + extractSql(c.materialised ? FROM_FORM : SELECT_FORM, 0));

		if (abortedTx(res))
			return;
		expectOk(res, "DECLARE");
		cursors.push_back(c);
		stats.cursors++;
	}

	void		fetchCursor()
	{
		std::vector<int> live;

		for (size_t i = 0; i < cursors.size(); i++)
			if (!cursors[i].dead)
				live.push_back((int) i);
		if (live.empty())
			return;
		Cursor	   &c = cursors[live[pick(0, (int) live.size() - 1)]];
		int			k = chance(0.8) ? pick(1, 5) : pick(6, 300);
		Res			res = run("FETCH " + std::to_string(k) + " FROM " + c.name);

		if (abortedTx(res))
			return;
		if (c.done)
		{
			expectOk(res, "FETCH from a finished cursor");
			if (!res.rows.empty())
				fail("a finished cursor delivered more rows");
			return;
		}
		if (!c.started)
		{
			if (m.st != St::Parsed || (!res.ok && m.maybeIdle && res.state == "0A000"))
			{
				expectError(res, {"0A000"}, "first FETCH without nodes");
				txError();
				c.dead = true;
				if (m.st == St::Parsed)
					toIdle();
				return;
			}
			expectOk(res, "first FETCH");
			if (res.rows.empty())
				fail("first FETCH delivered no row");
			c.started = true;
			c.run = m.run;
			checkRows(c.run, res.rows, m.hlo, m.hhi, "first FETCH from " + c.name);
			if (c.materialised)
			{
				/* the whole row set was read at once: the walk is complete */
				toIdle();
				c.next = toInt(res.rows.back()[0]) - 1;
				c.done = c.next < 0;
				return;
			}
		}
		else
		{
			expectOk(res, "FETCH");
			if (res.rows.empty() && c.next >= 0)
				fail("FETCH delivered no row where nodes remain");
			checkRows(c.run, res.rows, c.next, c.next, "FETCH from " + c.name);
		}
		if (!res.rows.empty())
			c.next = toInt(res.rows.back()[0]) - 1;
		bool		cur = !c.materialised && current(c);

		if ((int) res.rows.size() < k)
		{
			if (c.next != -1)
				fail("a short FETCH did not end at id 0");
			c.done = true;
			if (cur)
				toIdle();		/* the walk over the current nodes completed */
		}
		else if (cur)
		{
			m.hlo = m.hhi = c.next + 1;
			m.maybeIdle = false;
		}
	}

	void		scenarioTransaction()
	{
		expectOk(run("BEGIN"), "BEGIN");
		inTx = true;
		txAborted = false;
		level = 0;
		std::vector<int> savepoints;	/* cursor count at each savepoint */
		int			steps = pick(2, 14);

		if (m.st != St::Parsed && chance(0.8))
		{
			newText();
			parse();
		}
		for (int i = 0; i < steps && !stopAll; i++)
		{
			int			k = pick(0, 15);

			if (txAborted)
			{
				if (!savepoints.empty() && chance(0.7))
					k = 100;	/* roll back to the savepoint */
				else
					break;
			}
			if (k <= 2)
				declareCursor();
			else if (k <= 6)
				fetchCursor();
			else if (k <= 8)
			{
				newText();
				if (!txAborted)
					parse();
			}
			else if (k == 9)
				extract();
			else if (k == 10)
				extractError();
			else if (k == 11)
			{
				expectOk(run("SAVEPOINT s" + std::to_string(level + 1)), "SAVEPOINT");
				savepoints.push_back((int) cursors.size());
				level++;
			}
			else if (k == 12 && !savepoints.empty())
			{
				expectOk(run("RELEASE SAVEPOINT s" + std::to_string(level)), "RELEASE");
				for (auto &c : cursors)
					if (c.level == level)
						c.level--;
				savepoints.pop_back();
				level--;
			}
			else if (k == 13)
			{
				Res			res = run("SELECT 1/0");

				if (!abortedTx(res))
				{
					expectError(res, {"22012"}, "division by zero");
					txError();
				}
			}
			else if (k == 100 || (k == 14 && !savepoints.empty()))
			{
				expectOk(run("ROLLBACK TO SAVEPOINT s" + std::to_string(level)), "ROLLBACK TO");
				/* cursors declared since the savepoint are gone */
				for (size_t j = savepoints.back(); j < cursors.size(); j++)
					cursors[j].dead = true;
				txAborted = false;
			}
			else if (k == 15 && !txAborted)
			{
				appendNothing();
			}
			if (needLongFirst && !txAborted)
				settleLongFirst();
			needLongFirst = false;
		}
		Res			res = run(chance(0.5) && !txAborted ? "COMMIT" : "ROLLBACK");

		expectOk(res, "end of transaction");
		inTx = false;
		txAborted = false;
		level = 0;
		cursors.clear();
		if (needLongFirst)
			needLongFirst = false;
		if (chance(0.5) && m.st == St::Parsed)
			extract();
	}

	/* a big text: a valid program of about `bytes` bytes (long constants), or rubbish */
	long		bigText(size_t bytes, bool valid)
	{
		if (!valid)
		{
			std::string s;

			while (s.size() < bytes)
				s += chance(0.5) ? "int f(int n;) { g(1); return n; }; " : "g(1); ";
			s += "@";
			append(s);
			return -1;
		}
		/* functions with 8 statements g(<constant of L digits>), fewer than 4000 of them */
		int			funcs = 3000;
		size_t		per = bytes / funcs / 8;

		if (per < 1)
			per = 1;
		std::string digits(per, '7');
		std::string body;

		for (int s = 0; s < 8; s++)
			body += "g(" + digits + "); ";
		std::string text;

		text.reserve(bytes + funcs * 40);
		for (int f = 0; f < funcs; f++)
			text += "int f" + std::to_string(f) + "(int n;) { " + body + "return n; }; ";
		append(text);
		stats.bigBytes += (long) text.size();
		/* per function: fndeflst fndef type INT ID varDecl(4) expr ID + 8 * 6 */
		return 1 + (long) funcs * (1 + 1 + 2 + 1 + 4 + 2 + 8 * 6);
	}

	void		noteCancel(double ms)
	{
		stats.cancelN++;
		stats.cancelSumMs += ms;
		stats.cancelMaxMs = std::max(stats.cancelMaxMs, ms);
	}

	/* run sql asynchronously and cancel it after delay_ms, from the control connection */
	Res			runCancelled(const std::string &sql, int delayMs, double &latencyMs)
	{
		conn.note(sql + ";  -- cancelled after " + std::to_string(delayMs) + " ms by pg_cancel_backend");
		stats.statements++;
		if (!PQsendQuery(conn.c, sql.c_str()))
			fail(std::string("PQsendQuery: ") + PQerrorMessage(conn.c));
		std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
		Res			cres = ctl.exec("SELECT pg_cancel_backend(" + std::to_string(conn.pid()) + ")");

		if (cres.lost || !cres.ok)
			fail("pg_cancel_backend failed: " + cres.msg);
		auto		sent = Clock::now();
		PGresult   *last = nullptr, *pr;

		while ((pr = PQgetResult(conn.c)) != nullptr)
		{
			if (last)
				PQclear(last);
			last = pr;
		}
		latencyMs = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
		Res			res = conn.collect(last);

		expectAlive(res);
		return res;
	}

	void		scenarioCancel()
	{
		if (m.st == St::Collecting)
			parse();
		bool		valid = chance(0.8);
		size_t		bytes = (size_t) pick(256, opt.bigMb * 1024) * 1024;
		long		predicted = bigText(bytes, valid);

		m.predicted = predicted;
		bool		useTimeout = chance(0.4);
		Res			res;
		double		latency = 0;

		/* a parse takes about 6 ms per MB: aim the cancel inside it */
		int			span = 2 + (int) (bytes >> 17);

		if (useTimeout)
		{
			int			ms = pick(1, span);

			expectOk(run("SET statement_timeout = " + std::to_string(ms)), "SET");
			res = run("SELECT parse()");
			/* the RESET itself runs under the short timeout: repeat it until it is through */
			for (int tries = 0;; tries++)
			{
				Res			reset = run("RESET statement_timeout");

				if (reset.ok)
					break;
				if (reset.state != "57014" || tries == 100)
					expectOk(reset, "RESET");
			}
			/*
			 * The short timeout can also expire at the end of the RESET and
			 * be served at the next interrupt check, in the next statement:
			 * let a statement that checks for interrupts take it.
			 */
			for (int tries = 0;; tries++)
			{
				Res			drain = run("SELECT pg_sleep(0)");

				if (drain.ok)
					break;
				if (drain.state != "57014" || tries == 100)
					expectOk(drain, "SELECT pg_sleep(0) after RESET");
			}
		}
		else
			res = runCancelled("SELECT parse()", pick(0, span), latency);
		if (res.ok)
		{
			if (!useTimeout)
				stats.cancelsLate++;
			settleParse(res.rows.at(0).at(0));
		}
		else
		{
			expectError(res, {"57014"}, "cancelled parse");
			useTimeout ? stats.timeoutsLanded++ : stats.cancelsLanded++;
			if (!useTimeout)
				noteCancel(latency);
			/*
			 * Either the cancel stopped the run (the text is intact, a new
			 * parse accepts it) or it came just after parse had finished.
			 */
			Res			again = run("SELECT parse()");

			expectOk(again, "parse after a cancel");
			std::string answer = again.rows.at(0).at(0);

			if (answer == "OK" || predicted < 0)
				settleParse(answer, answer == "OK");
			else
			{
				/* already parsed: the cancelled statement's parse had completed */
				settleParse("OK");
			}
		}
		if (m.st != St::Parsed)
			return;
		/* walk the tree, perhaps cancelling part-way */
		if (chance(0.4))
		{
			Res			er = runCancelled(extractSql(SELECT_FORM, 0), pick(0, 2 * span), latency);

			if (er.ok)
			{
				checkRows(m.run, er.rows, m.hlo, m.hhi, "extract under cancel");
				toIdle();
			}
			else
			{
				expectError(er, {"57014", "0A000"}, "cancelled extract");
				/* the head is somewhere in the run, or the walk had completed */
				m.hlo = 0;
				runs[m.run].fresh = false;
				m.maybeIdle = true;
			}
		}
		else if (chance(0.5))
		{
			extract();
		}
		if (m.st == St::Parsed && chance(0.7))
			extract();
	}

	/*
	 * The similarity functions on long and repeated inputs, and cancelled.
	 * A generated program repeated up to 40 times has the shingles of one
	 * copy, its distance to another generated program is 1 - their
	 * similarity, and its fragments with one copy are well formed (at least
	 * 4 tokens, within both texts' lines) and cover as many tokens as the
	 * copy's fragments with itself (each function tiles whole with a copy of
	 * itself).  Then perhaps a long program of alike functions, its
	 * fragments with itself or its shingles cancelled part-way, and an array
	 * past quarvel.max_shingles, refused with 54000.
	 */
	void		scenarioSimilarity()
	{
		std::vector<std::string> toks;

		/* the small and middle sizes: the largest ones' shingles may pass the limit */
		genProgram(toks, pick(0, 1));
		std::string prog;

		for (auto &t : toks)
			prog += (prog.empty() ? "" : " ") + t;
		prog += "\n";
		int			copies = pick(2, 40);
		std::string repeated;

		for (int i = 0; i < copies; i++)
			repeated += prog;
		Res			same = run("SELECT parse_shingles($1) IS NOT DISTINCT FROM parse_shingles($2)", {prog, repeated});

		expectOk(same, "parse_shingles of a repeated program");
		if (same.rows.at(0).at(0) != "t")
			fail("a program repeated " + std::to_string(copies) + " times has other shingles than one copy");

		/* the distance is 1 - the similarity, with another generated program */
		std::vector<std::string> otherToks;

		genProgram(otherToks, pick(0, 1));
		std::string other;

		for (auto &t : otherToks)
			other += (other.empty() ? "" : " ") + t;
		Res			dist = run("SELECT coalesce(a <~> b = (1 - shingle_similarity(a, b))::real AND a <~> b = b <~> a, true) "
							   "FROM (SELECT parse_shingles($1) AS a, parse_shingles($2) AS b) s", {prog, other});

		expectOk(dist, "the distance of two programs");
		if (dist.rows.at(0).at(0) != "t")
			fail("the distance of two programs is not 1 - their similarity");
		Res			fr = run("SELECT coalesce(bool_and(tokens >= 4 AND a_start_line <= a_end_line AND b_start_line <= b_end_line "
							 "AND a_end_line <= 1 AND b_end_line <= $3::int), true), coalesce(sum(tokens), 0), "
							 "(SELECT coalesce(sum(tokens), 0) FROM similar_fragments($1, $1)) "
							 "FROM similar_fragments($1, $2)", {prog, repeated, std::to_string(copies)});

		expectOk(fr, "similar_fragments of a program and its repetition");
		if (fr.rows.at(0).at(0) != "t")
			fail("a fragment of a program and its repetition is ill formed");
		if (fr.rows[0][1] != fr.rows[0][2])
			fail("the fragments of a program and its repetition cover " + fr.rows[0][1] + " tokens, with itself "
				 + fr.rows[0][2]);
		stats.similarityChecked++;

		if (chance(0.5))
		{
			std::string alike = "repeat('int f(int x;) { ' || repeat('g(1); ', " + std::to_string(pick(100, 1500))
				+ ") || 'return x; }; ', " + std::to_string(pick(100, 1500)) + ")";
			std::string sql = chance(0.7) ? "SELECT count(*) FROM similar_fragments(" + alike + ", " + alike + ")"
				: "SELECT cardinality(parse_shingles(" + alike + "))";
			double		latency = 0;
			Res			res = runCancelled(sql, pick(0, 300), latency);

			if (!res.ok)
			{
				expectError(res, {"57014"}, "a cancelled similarity call");
				stats.similarityCancels++;
				noteCancel(latency);
			}
		}
		if (chance(0.3))
		{
			Res			big = run("SELECT shingle_similarity(array_agg(i), '{1}') FROM generate_series(1, "
								  "current_setting('quarvel.max_shingles')::int + " + std::to_string(pick(1, 1000))
								  + ") i");

			expectError(big, {"54000"}, "an array past quarvel.max_shingles");
			stats.similarityLimits++;
		}
	}

	/*
	 * parse_diagnostics of long texts with an error in every statement,
	 * made in the server (F functions of E broken calls each, within the
	 * parser's stack, so that they give exactly F * E rows), called R times
	 * in one statement on texts that differ by their trailing blanks, and
	 * cancelled at a random point or not: the count is exact or the call
	 * ends with query_canceled, and no call leaves its memory behind.
	 */
	void		scenarioDiagnosticsHostile()
	{
		int			errors = pick(1, 3400);
		int			most = std::max(1, std::min((9900 - 2 * errors) / 2,
												(int) ((size_t) opt.bigMb * 1024 * 1024 / (5 * errors + 40))));
		int			functions = pick(1, std::min(most, 600));
		int			repeats = pick(1, 3);
		std::string sql = "SELECT count(*) FROM generate_series(1, " + std::to_string(repeats) +
			") r, parse_diagnostics((SELECT string_agg('int f' || i || '(int x;) { ' || repeat('g(1; ', " +
			std::to_string(errors) + ") || ' return x; };', E'\\n') FROM generate_series(1, " +
			std::to_string(functions) + ") i) || repeat(' ', r))";
		long		rows = (long) repeats * functions * errors;
		std::string ctx = "parse_diagnostics of " + std::to_string(functions) + " functions of " +
			std::to_string(errors) + " errors, " + std::to_string(repeats) + " times";
		Res			res;
		double		latency = 0;

		if (chance(0.5))
		{
			res = run(sql);
			expectOk(res, ctx);
		}
		else
		{
			/* about 60 ns a row: aim the cancel inside the call */
			res = runCancelled(sql, pick(0, 1 + (int) (rows / 16000)), latency);
			if (!res.ok)
			{
				expectError(res, {"57014"}, ctx + " under cancel");
				stats.cancelsLanded++;
				noteCancel(latency);
			}
			else
				stats.cancelsLate++;
		}
		if (res.ok && res.rows.at(0).at(0) != std::to_string(rows))
			fail(ctx + ": " + res.rows.at(0).at(0) + " rows, expected " + std::to_string(rows));
		Res			left = run("SELECT count(*) FROM pg_backend_memory_contexts WHERE name LIKE 'quarvel diagnostics%'");

		expectOk(left, "memory contexts after parse_diagnostics");
		if (left.rows.at(0).at(0) != "0")
			fail(ctx + ": a 'quarvel diagnostics' context is left");
		stats.diagnosticsLong++;
	}

	void		scenarioStackLimit()
	{
		/* one function with n statements g(1); the parser accepts at most 4995 */
		int			n = pick(4990, 5000);
		std::string text = "int f(int n;) { ";

		for (int i = 0; i < n; i++)
			text += "g(1); ";
		text += "return n; };";
		if (m.st == St::Collecting)
			parse();
		append(text);
		m.predicted = n <= 4995 ? 1 + 1 + 1 + 2 + 1 + 4 + 2 + 6L * n : -1;
		std::string answer = parse();

		if (n > 4995 && answer != "FAILED")
			fail("a function with " + std::to_string(n) + " statements was accepted");
		if (m.st == St::Parsed && chance(0.7))
			extract();
	}

	/*
	 * A whole cycle on every row of a walk, in one query: each row's
	 * genLexerStream drops the nodes of the run before (the walk keeps its
	 * own), parse makes the next run.
	 */
	void		scenarioNested()
	{
		if (m.st == St::Collecting)
			parse();
		if (m.st != St::Parsed)
		{
			newText();
			parse();
		}
		if (m.st != St::Parsed || m.hlo != m.hhi || m.maybeIdle || m.hlo > 2000)
			return;
		std::vector<std::string> toks;
		long		predicted = genProgram(toks, 0);
		std::string prog;

		for (auto &t : toks)
			prog += (prog.empty() ? "" : " ") + t;
		int			rows = m.hlo + 1;
		Res			res = run("SELECT count(*), count(*) FILTER (WHERE p = 'OK') FROM (SELECT (\"extract\"()).id AS i, "
							  "genLexerStream($1::text, ''::text) AS g, parse()::text AS p) s", {prog});

		expectOk(res, "cycles inside a walk");
		if (res.rows.at(0).at(0) != std::to_string(rows) || res.rows[0][1] != std::to_string(rows))
			fail("cycles inside a walk: " + res.rows[0][0] + " rows, " + res.rows[0][1] + " accepted, expected "
				 + std::to_string(rows));
		stats.parsesOk += rows - 1;
		stats.nestedCycles += rows;
		m.st = St::Collecting;
		m.text = prog + " ";
		m.predicted = predicted;
		settleParse("OK");
		if (chance(0.8))
			extract();
	}

	void		scenarioIdle()
	{
		if (m.st == St::Collecting)
			parse();
		while (m.st == St::Parsed)
			extract();
		/* idle: extract fails, parse answers FAILED, nothing changes */
		if (chance(0.5))
			extract();
		else
			parse();
		if (chance(0.5))
			appendNothing();
	}

	/* ---- parse_diff: a text and an edit of it */

	std::string joinTokens(const std::vector<std::string> &toks)
	{
		std::string s;

		for (auto &t : toks)
			s += (s.empty() ? "" : chance(0.8) ? " " : chance(0.5) ? "\n    " : "\t") + t;
		return s;
	}

	/* the places just after a ";" (where a statement or a function may start) */
	std::vector<int> afterSemicolons(const std::vector<std::string> &toks)
	{
		std::vector<int> at;

		for (size_t i = 0; i < toks.size(); i++)
			if (toks[i] == ";")
				at.push_back((int) i + 1);
		return at;
	}

	std::vector<std::string> diffEdit(std::vector<std::string> toks)
	{
		std::vector<int> cuts = afterSemicolons(toks);

		switch (pick(0, 4))
		{
			case 0:
				mutate(toks);
				break;
			case 1:
				{
					/* a name renamed everywhere */
					std::vector<std::string> names;

					for (auto &t : toks)
						if (isalpha((unsigned char) t[0]) && !keywords.count(t))
							names.push_back(t);
					if (names.empty())
						break;
					std::string from = names[pick(0, (int) names.size() - 1)];

					for (auto &t : toks)
						if (t == from)
							t = from + "q";
					break;
				}
			case 2:
				{
					/* a run between two ";" moved or copied after another ";" */
					if (cuts.size() < 3)
						break;
					int			a = cuts[pick(0, (int) cuts.size() - 2)];
					int			b = cuts[pick(0, (int) cuts.size() - 1)];

					if (a > b)
						std::swap(a, b);
					std::vector<std::string> run(toks.begin() + a, toks.begin() + b);
					int			c = cuts[pick(0, (int) cuts.size() - 1)];

					if (pick(2, 3) == 2)
					{
						if (c > a && c < b)
							break;
						toks.erase(toks.begin() + a, toks.begin() + b);
						if (c >= b)
							c -= b - a;
					}
					toks.insert(toks.begin() + c, run.begin(), run.end());
					break;
				}
			case 3:
				{
					/* a run between two ";" deleted */
					if (cuts.size() < 2)
						break;
					int			a = cuts[pick(0, (int) cuts.size() - 2)];
					int			b = cuts[pick(0, (int) cuts.size() - 1)];

					if (a > b)
						std::swap(a, b);
					toks.erase(toks.begin() + a, toks.begin() + b);
					break;
				}
			default:
				break;			/* layout alone */
		}
		return toks;
	}

	/*
	 * parse_diff of a text and an edit of it (a token mutation, a renamed
	 * name, a run of statements or functions moved, copied or deleted, the
	 * layout alone): its rows applied to the first's tree give the second's
	 * (diffapply.h), and each text diffed with itself gives no rows
	 */
	void		scenarioDiff()
	{
		if (inTx)
			return;

		std::vector<std::string> toks;

		genProgram(toks, chance(0.8) ? 0 : 1);

		std::string a = joinTokens(toks);
		std::string b = joinTokens(diffEdit(toks));

		if (chance(0.5))
			std::swap(a, b);

		const char *tree = "SELECT id, nodename, content, parent, op, operator FROM parse_tree($1)";
		Res			ta = run(tree, {a});
		Res			tb = run(tree, {b});
		Res			d = run("SELECT n, action, nodename, old_id, new_id, new_parent, new_place, nodes, new_content "
							"FROM parse_diff($1, $2) ORDER BY n", {a, b});
		Res			mp = run("SELECT old_id, new_id FROM parse_mapping($1, $2)", {a, b});

		expectOk(ta, "parse_tree of the old version");
		expectOk(tb, "parse_tree of the new version");
		expectOk(d, "parse_diff");
		expectOk(mp, "parse_mapping");

		std::string e = diffapply::apply(ta.rows, tb.rows, d.rows, mp.rows);

		if (!e.empty())
			fail("parse_diff's rows applied to the old tree do not give the new one: " + e);

		Res			self = run("SELECT (SELECT count(*) FROM parse_diff($1, $1)), (SELECT count(*) FROM parse_diff($2, $2))",
							   {a, b});

		expectOk(self, "parse_diff of a text with itself");
		if (self.rows.at(0).at(0) != "0" || self.rows[0].at(1) != "0")
			fail("a text diffed with itself gives rows: " + self.rows[0][0] + ", " + self.rows[0][1]);
	}

	void		scenario()
	{
		int			k = pick(0, 99);

		if (k < 45)
			scenarioCycle();
		else if (k < 75)
			scenarioTransaction();
		else if (k < 83)
			scenarioIdle();
		else if (k < 85)
			scenarioStackLimit();
		else if (k < 88)
			scenarioNested();
		else if (k < 91)
			scenarioSimilarity();
		else if (k < 93)
			scenarioDiagnosticsHostile();
		else if (k < 96)
			scenarioDiff();
		else
			scenarioCancel();
		stats.scenarios++;
		if (chance(0.1))
			knownCycle();
		for (auto it = runs.begin(); it != runs.end();)
			it = it->first != m.run ? runs.erase(it) : std::next(it);
	}

	void		setup()
	{
		std::string err;

		if (!conn.open(ascii ? asciiDb : utf8Db, err) || !ctl.open(utf8Db, err))
			fail("cannot connect: " + err);
		/* the module state of a fresh backend is idle */
		m = Model();
	}

	void		main()
	{
		try
		{
			setup();
			auto		t0 = Clock::now();

			for (long i = 0; !stopAll && (opt.count == 0 || i < opt.count) && Clock::now() < deadline; i++)
			{
				log.clear();
				scenario();
				/*
				 * Row sets of large texts take hundreds of MB of strings for
				 * a moment: give the freed memory back, or each thread's
				 * arena keeps its peak and a long run runs out of memory.
				 */
				malloc_trim(0);
			}
			knownCycle();
			if (!opt.quiet)
			{
				std::lock_guard<std::mutex> g(outMutex);

				printf("worker %d (%s): %ld scenarios in %.1f s\n", index, ascii ? "SQL_ASCII" : "UTF8",
					   stats.scenarios, std::chrono::duration<double>(Clock::now() - t0).count());
			}
		}
		catch (const Failure &f)
		{
			stopAll = true;
			failed = true;
			std::lock_guard<std::mutex> g(outMutex);

			printf("FAIL worker %d (database %s, seed %llu): %s\n", index,
				   ascii ? asciiDb : utf8Db, (unsigned long long) opt.seed, f.what.c_str());
			printf("-- statements of the scenario on that backend (newest last):\n");
			for (auto &l : log)
				printf("%s\n", l.c_str());
			fflush(stdout);
		}
	}
};

/* ------------------------------------------------------------------ main */

bool
adminExec(PGconn *c, const char *sql)
{
	PGresult   *r = PQexec(c, sql);
	bool		ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;

	if (!ok)
		fprintf(stderr, "quarvel-fuzz: %s: %s", sql, PQerrorMessage(c));
	PQclear(r);
	return ok;
}

std::string
adminValue(PGconn *c, const char *sql)
{
	PGresult   *r = PQexec(c, sql);
	std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "";

	PQclear(r);
	return v;
}

PGconn *
connectTo(const char *db)
{
	const char *keys[] = {"dbname", nullptr};
	const char *vals[] = {db, nullptr};
	PGconn	   *c = PQconnectdbParams(keys, vals, 1);

	if (PQstatus(c) != CONNECTION_OK)
	{
		fprintf(stderr, "quarvel-fuzz: cannot connect to %s: %s", db ? db : "(default)", PQerrorMessage(c));
		exit(2);
	}
	PQsetNoticeProcessor(c, [](void *, const char *) {}, nullptr);
	return c;
}

bool
prepareDatabases()
{
	PGconn	   *admin = connectTo(nullptr);
	bool		ok = true;

	for (const char *db : {utf8Db, asciiDb})
	{
		std::string drop = std::string("DROP DATABASE IF EXISTS ") + db;

		ok = ok && adminExec(admin, drop.c_str());
	}
	ok = ok && adminExec(admin, "CREATE DATABASE quarvel_fuzz TEMPLATE template0 ENCODING 'UTF8' "
						 "LC_COLLATE 'C' LC_CTYPE 'C'");
	ok = ok && adminExec(admin, "CREATE DATABASE quarvel_fuzz_ascii TEMPLATE template0 ENCODING 'SQL_ASCII' "
						 "LC_COLLATE 'C' LC_CTYPE 'C'");
	PQfinish(admin);
	for (const char *db : {utf8Db, asciiDb})
	{
		if (!ok)
			break;
		PGconn	   *c = connectTo(db);

		ok = adminExec(c, "CREATE EXTENSION quarvel")
			/* the strings path of extract, with every column text */
			&& adminExec(c, "CREATE FUNCTION fuzz_extract_text() RETURNS TABLE (id text, version text, "
						 "refversion text, op text, content text, nodename text, nextsibling text, parent text) "
						 "AS '$libdir/quarvel', 'extract' LANGUAGE C VOLATILE")
			/* a result column that cannot take the content "--" of the first row */
			&& adminExec(c, "CREATE FUNCTION fuzz_extract_int() RETURNS TABLE (id int, version int, "
						 "refversion int, op char(1), content integer, nodename text, nextsibling int, parent int) "
						 "AS '$libdir/quarvel', 'extract' LANGUAGE C VOLATILE")
			/* one that fails at the first content longer than 3 bytes (a result
			 * column keeps no typmod: a domain with a check does it) */
			&& adminExec(c, "CREATE DOMAIN short_text AS text CHECK (length(VALUE) <= 3)")
			&& adminExec(c, "CREATE FUNCTION fuzz_extract_short() RETURNS TABLE (id int, version int, "
						 "refversion int, op char(1), content short_text, nodename text, nextsibling int, parent int) "
						 "AS '$libdir/quarvel', 'extract' LANGUAGE C VOLATILE");
		PQfinish(c);
	}
	return ok;
}

void
usage()
{
	fprintf(stderr, "usage: quarvel-fuzz [--seed N] [--seconds S | --minutes M] [--count N] "
			"[--workers W] [--big-mb M] [--trim-server-out MB] [--quiet]\n");
	exit(2);
}

}							/* namespace */

int
main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++)
	{
		std::string a = argv[i];
		auto		val = [&]() -> std::string {
			if (i + 1 >= argc)
				usage();
			return argv[++i];
		};

		if (a == "--seed")
			opt.seed = std::stoull(val());
		else if (a == "--seconds")
			opt.seconds = std::stod(val());
		else if (a == "--minutes")
			opt.seconds = 60 * std::stod(val());
		else if (a == "--count")
			opt.count = std::stol(val());
		else if (a == "--workers")
			opt.workers = std::max(1, std::stoi(val()));
		else if (a == "--big-mb")
			opt.bigMb = std::max(1, std::stoi(val()));
		else if (a == "--quiet")
			opt.quiet = true;
		else if (a == "--trim-server-out")
			opt.trimMb = std::stol(val());
		else
			usage();
	}
	setvbuf(stdout, nullptr, _IOLBF, 0);

	PGconn	   *admin = connectTo(nullptr);
	std::string startTime = adminValue(admin, "SELECT pg_postmaster_start_time()");
	PQfinish(admin);

	if (!prepareDatabases())
		return 2;
	printf("quarvel-fuzz: seed %llu, %d workers, %.0f s%s\n", (unsigned long long) opt.seed,
		   opt.workers, opt.seconds,
		   opt.count ? (", at most " + std::to_string(opt.count) + " scenarios each").c_str() : "");
	auto		t0 = Clock::now();

	deadline = t0 + std::chrono::milliseconds((long) (opt.seconds * 1000));
	std::vector<Worker *> workers;
	std::vector<std::thread> threads;

	for (int i = 0; i < opt.workers; i++)
		workers.push_back(new Worker(i, i % 2 == 1));
	for (auto *w : workers)
		threads.emplace_back([w]() { w->main(); });

	/*
	 * Every parse echoes its text to the server's standard output, which
	 * with-cluster.sh captures in a file: a long run would fill the disk.
	 * The server writes that file at its own offset, so emptying it leaves
	 * a hole and bounds the space used.
	 */
	std::atomic<bool> running{true};
	std::thread trimmer([&running]() {
		const char *outFile = getenv("QUARVEL_SERVER_OUT");

		while (outFile && opt.trimMb > 0 && running)
		{
			struct stat st;

			if (stat(outFile, &st) == 0 && st.st_blocks * 512L > opt.trimMb * 1048576L)
				(void) truncate(outFile, 0);
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		}
	});

	for (auto &t : threads)
		t.join();
	running = false;
	trimmer.join();

	Stats		total;

	for (auto *w : workers)
		total.add(w->stats);
	double		elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

	/* the postmaster must not have restarted, no backend may have died of a signal */
	bool		crashed = false;
	PGconn	   *after = PQconnectdb("");

	if (PQstatus(after) != CONNECTION_OK)
	{
		printf("FAIL the server does not accept connections after the run: %s", PQerrorMessage(after));
		crashed = true;
	}
	else
	{
		std::string now = adminValue(after, "SELECT pg_postmaster_start_time()");

		if (now != startTime)
		{
			printf("FAIL the postmaster restarted (start time %s, now %s)\n", startTime.c_str(), now.c_str());
			crashed = true;
		}
	}
	PQfinish(after);
	if (const char *errFile = getenv("QUARVEL_SERVER_ERR"))
	{
		std::ifstream in(errFile);
		std::string line;

		while (std::getline(in, line))
			if (line.find("terminated by signal") != std::string::npos
				|| line.find("was terminated by exception") != std::string::npos
				|| (line.find("server process") != std::string::npos
					&& line.find("exited with exit code") != std::string::npos))
			{
				printf("FAIL server log: %s\n", line.c_str());
				crashed = true;
			}
	}

	printf("quarvel-fuzz: %.1f s, %ld scenarios, %ld statements, %ld parses (%ld OK, %ld FAILED), "
		   "%ld rows checked, %ld complete trees, %ld cursors, %ld expected errors, %ld known-tree checks\n",
		   elapsed, total.scenarios, total.statements, total.parsesOk + total.parsesFailed,
		   total.parsesOk, total.parsesFailed, total.rows, total.completeTrees, total.cursors,
		   total.expectedErrors, total.knownChecks);
	printf("quarvel-fuzz: %ld cycles run inside walks\n", total.nestedCycles);
	printf("quarvel-fuzz: stateless: %ld texts checked (%ld parse_tree rows, %ld JSON nodes), %ld complete "
		   "cycle trees equal to parse_tree's, %ld calls inside cycles, %ld walk rows with calls in the same query\n",
		   total.statelessChecks, total.statelessRows, total.jsonNodes, total.treesMatched,
		   total.interleavedCalls, total.walkStatelessRows);
	printf("quarvel-fuzz: format_program: %ld layouts of accepted programs checked\n",
		   total.layoutsChecked);
	printf("quarvel-fuzz: parse_fingerprint and parse_functions without a store equal to a store's on "
		   "%ld texts\n", total.storeLessChecked);
	printf("quarvel-fuzz: parse_shingles: %ld renamed copies of accepted programs checked\n",
		   total.shinglesChecked);
	printf("quarvel-fuzz: similarity: %ld repeated programs checked, %ld long calls cancelled, "
		   "%ld arrays past the limit refused\n", total.similarityChecked, total.similarityCancels,
		   total.similarityLimits);
	printf("quarvel-fuzz: parse_diagnostics: %ld texts checked, %ld rows; %ld long texts with an error in every statement\n",
		   total.diagnosticsChecked, total.diagnosticRows, total.diagnosticsLong);
	printf("quarvel-fuzz: fingerprints distinct and apply_fixes within its fixes on %ld texts\n", total.fixesChecked);
	printf("quarvel-fuzz: large texts %.1f MB; cancels landed %ld (late %ld), timeouts landed %ld; "
		   "cancel to error: mean %.1f ms, max %.1f ms\n",
		   total.bigBytes / 1048576.0, total.cancelsLanded, total.cancelsLate, total.timeoutsLanded,
		   total.cancelN ? total.cancelSumMs / total.cancelN : 0.0, total.cancelMaxMs);
	bool		ok = !failed && !crashed;

	printf("quarvel-fuzz: seed %llu: %s\n", (unsigned long long) opt.seed, ok ? "PASS" : "FAIL");
	return ok ? 0 : 1;
}
