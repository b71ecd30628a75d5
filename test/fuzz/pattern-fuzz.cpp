/*
 * pattern-fuzz.cpp
 *    Fuzz driver for the pattern language, run against a live server (under
 *    scripts/asan.sh the module runs in backends built with
 *    AddressSanitizer).
 *
 * Each case is a program and a pattern: the program made from the grammar
 * (functions, parameters, calls, declarations, nested loops, arithmetic) or
 * such a program with random edits (a rejected program is searched as a
 * forest); the pattern made from the pattern language (kinds, fields, "...",
 * quantifiers, alternatives, captures, predicates, leaf texts and regular
 * expressions, a few valid and invalid) or such a pattern with random
 * edits, and now and then one past a limit (more than 100 captures, a chain
 * of more than 1,000 patterns, a capture under many "...").  Some cases run
 * with a small quarvel.match_memory, some are cancelled after a random
 * delay.  Every case calls parse_match and parse_matches and checks:
 *   - the only errors are 42601 (no pattern), 2201B (a bad regular
 *     expression), 54000 (a limit) and 57014 (the cancel, or the statement
 *     timeout of --timeout-ms);
 *   - the backend is still there, and the postmaster never restarted;
 *   - every call ends within its timeout and a second, a cancelled one
 *     within a second of the cancel (no hang);
 *   - parse_match's rows are numbered 1..n and no two bind the same nodes;
 *     parse_matches is true exactly when parse_match returned rows (when
 *     both ran to the end), and a pattern refused by one (42601, 2201B) is
 *     refused by the other with the same SQLSTATE.
 * On a failure the driver prints a psql script that repeats the case and
 * exits 1.
 *
 *   pattern-fuzz [--seed N] [--seconds S] [--timeout-ms T] [--quiet] [--print]
 * --print writes each case's pattern and outcome to standard error.
 * Connection settings come from libpq's environment (PGHOST, PGPORT, ...).
 */
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

std::mt19937_64 rng;

int
below(int n)
{
	return (int) (rng() % (uint64_t) n);
}

bool
chance(double p)
{
	return std::uniform_real_distribution<double>(0, 1)(rng) < p;
}

template <typename T>
const T &
pick(const std::vector<T> &v)
{
	return v[below((int) v.size())];
}

/* ----------------------------------------------------------------
 * Programs
 * ----------------------------------------------------------------
 */
const std::vector<std::string> names = {"f", "g", "h", "log", "x", "y", "k", "main", "n"};
const std::vector<std::string> types = {"int", "float", "void"};

std::string
constant()
{
	if (chance(0.7))
		return std::to_string(below(4));
	return "'" + pick(std::vector<std::string>{"s", "hi", "", "a b"}) + "'";
}

std::string
expression(int depth)
{
	int			r = below(depth > 3 ? 3 : 5);

	if (r == 0)
		return pick(names);
	if (r == 1)
		return constant();
	if (r == 2)
		return pick(names) + "(" + constant() + ")";
	return expression(depth + 1) + (chance(0.5) ? " * " : " / ") + expression(depth + 1);
}

std::string
statements(int depth)
{
	std::string s;
	int			n = below(5);

	for (int i = 0; i < n; i++)
	{
		int			r = below(depth > 3 ? 2 : 3);

		if (r == 0)
			s += pick(names) + "(" + constant() + "); ";
		else if (r == 1)
			s += pick(types) + " " + pick(names) + " = " + constant() + ";; ";
		else
			s += "loop " + pick(names) + "(" + constant() + "); " + statements(depth + 1) + "end; ";
	}
	return s;
}

std::string
program()
{
	std::string s;
	int			n = 1 + below(4);

	for (int i = 0; i < n; i++)
	{
		s += pick(types) + " " + pick(names) + "(";
		for (int p = below(3); p > 0; p--)
			s += pick(types) + " " + pick(names) + (chance(0.3) ? " = " + constant() : "") + ";";
		s += ") { " + statements(0) + "return " + expression(0) + "; };\n";
	}
	return s;
}

/* ----------------------------------------------------------------
 * Patterns
 * ----------------------------------------------------------------
 */
const std::vector<std::string> kinds = {
	"_", "START", "fndeflst", "fndef", "type", "varDecl", "stmtLst", "stmt", "fnCall", "const",
	"expr", "loopStmt", "INT", "void", "FLOAT", "ID", "INTCONST", "STRCONST"
};
const std::vector<std::string> leaves = {"INT", "void", "FLOAT", "ID", "INTCONST", "STRCONST"};
const std::vector<std::string> interiors = {
	"_", "START", "fndeflst", "fndef", "type", "varDecl", "stmtLst", "stmt", "fnCall", "const",
	"expr", "loopStmt"
};
const std::vector<std::string> fields = {
	"type", "name", "parameter", "body", "result", "value", "callee", "argument", "left",
	"right", "item", "rest"
};
const std::vector<std::string> captureNames = {"a", "b", "c", "d"};

struct PatternMaker
{
	std::vector<std::string> captured;	/* names written so far */

	std::string capture()
	{
		std::string name = pick(captureNames);

		captured.push_back(name);
		return " @" + name;
	}

	std::string captures(double p)
	{
		std::string s;

		while (chance(p))
		{
			s += capture();
			p /= 2;
		}
		return s;
	}

	std::string pattern(int depth)
	{
		int			r = below(depth > 3 ? 2 : 10);

		if (r == 0)
			return "_" + captures(0.3);
		if (r == 1)
		{
			std::string kind = pick(leaves);

			if (chance(0.5))
				return "(" + kind + " \"" + pick(names) + "\")" + captures(0.4);
			return "(" + kind + ")" + captures(0.4);
		}
		if (r == 2)
		{
			std::string s = "[";

			for (int n = 1 + below(3); n > 0; n--)
				s += pattern(depth + 1) + " ";
			return s + "]" + captures(0.3);
		}

		/* now and then a leaf kind with elements: 42601 */
		std::string s = "(" + pick(chance(0.95) ? interiors : kinds);

		for (int n = below(4); n > 0; n--)
		{
			if (chance(0.1))
			{
				s += " !" + pick(fields);
				continue;
			}
			s += " ";
			if (chance(0.35))
				s += "... ";
			if (chance(0.3))
				s += pick(fields) + ": ";
			s += pattern(depth + 1);
			if (chance(0.3))
				s += pick(std::vector<std::string>{"?", "*", "+"}) + captures(0.4);
		}
		return s + ")" + captures(0.3);
	}

	std::string captureRef()
	{
		if (!captured.empty() && chance(0.97))
			return "@" + pick(captured);
		return "@" + pick(captureNames);
	}

	std::string predicates()
	{
		std::string s;

		/* a predicate of a pattern without captures names an undefined one: 42601 */
		while (chance(captured.empty() ? 0.1 : 0.4))
		{
			int			r = below(4);

			if (r == 0)
				s += " (#eq? " + captureRef() + " " + (chance(0.5) ? captureRef() : "\"" + pick(names) + "\"") + ")";
			else if (r == 1)
				s += " (#not-eq? " + captureRef() + " " + (chance(0.5) ? captureRef() : "\"" + pick(names) + "\"") + ")";
			else if (r == 2)
				s += " (#match? " + captureRef() + " \""
					+ pick(std::vector<std::string>{"^[a-z]", "g|h", "^(lo|f)", "(", "[", "*", "a{2,", "\\\\d", ".*"})
					+ "\")";
			else
				s += " (#operator? " + captureRef() + " \"" + (chance(0.5) ? "*" : "/") + "\")";
		}
		return s;
	}
};

/* one past a limit, or close to it */
std::string
limitPattern()
{
	std::string s;

	switch (below(5))
	{
		case 0:
			s = "(_)";
			for (int i = 95 + below(10); i > 0; i--)
				s += chance(0.5) ? " @c" : " @c" + std::to_string(i);
			return s;
		case 1:
			{
				int			n = 990 + below(20);

				for (int i = 0; i < n; i++)
					s += "(_ ";
				s += "_";
				for (int i = 0; i < n; i++)
					s += ")";
				return s;
			}
		case 2:
			s = "(_";
			for (int i = 990 + below(20); i > 0; i--)
				s += " ... (_)";
			return s + ")";
		case 3:
			return "(_ ... (_) @a ... (_) @b ... (_) @c)";
		default:
			return "(_ ... (_)* @a ... (_ ... (_) @b) @c)";
	}
}

const char mutationChars[] = "()[]_@!.:?*+\"\\#; \nabcdefIDx0123";

/* s without the bytes an edit left of a cut character: valid UTF-8, as the server takes text */
std::string
validUtf8(const std::string &s)
{
	std::string out;

	for (size_t i = 0; i < s.size();)
	{
		unsigned char b = (unsigned char) s[i];
		size_t		n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
		bool		ok = n > 0 && i + n <= s.size() && !(n == 1 && b == 0);

		for (size_t k = 1; ok && k < n; k++)
			ok = ((unsigned char) s[i + k] >> 6) == 2;
		if (ok)
			out.append(s, i, n);
		i += ok ? n : 1;
	}
	return out;
}

std::string
mutate(std::string s)
{
	for (int n = 1 + below(4); n > 0; n--)
	{
		size_t		at = s.empty() ? 0 : (size_t) below((int) s.size() + 1);

		switch (below(5))
		{
			case 0:
				if (!s.empty() && at < s.size())
					s.erase(at, 1 + below(3));
				break;
			case 1:
				s.insert(at, 1, mutationChars[below((int) sizeof(mutationChars) - 1)]);
				break;
			case 2:
				if (!s.empty())
				{
					size_t		from = (size_t) below((int) s.size());
					size_t		len = 1 + (size_t) below(12);

					s.insert(at, s.substr(from, len));
				}
				break;
			case 3:
				s = s.substr(0, at);
				break;
			default:
				s.insert(at, chance(0.5) ? "é" : "\xe2\x80\xa8");
				break;
		}
	}
	return validUtf8(s);
}

/* ----------------------------------------------------------------
 * Calls
 * ----------------------------------------------------------------
 */
struct Outcome
{
	std::string state;			/* "" when the call succeeded */
	std::string message;
	std::vector<std::string> row;
	double		seconds = 0;
	double		afterCancel = -1;	/* seconds from the cancel to the end, -1: none sent */
};

PGconn *
connectOrDie()
{
	PGconn	   *c = PQconnectdb("");

	if (PQstatus(c) != CONNECTION_OK)
	{
		fprintf(stderr, "pattern-fuzz: cannot connect: %s", PQerrorMessage(c));
		exit(2);
	}
	return c;
}

/* Runs sql with params; a cancel is sent after cancelMs unless it is negative */
Outcome
call(PGconn *c, const std::string &sql, const std::vector<std::string> &params, int cancelMs)
{
	Outcome		o;
	std::vector<const char *> values;

	for (const std::string &p : params)
		values.push_back(p.c_str());

	std::mutex	lock;
	std::condition_variable done;
	bool		finished = false;
	Clock::time_point cancelled{};
	bool		sent = false;
	std::thread canceller;

	if (cancelMs >= 0)
		canceller = std::thread([&] {
			std::unique_lock<std::mutex> guard(lock);

			if (done.wait_for(guard, std::chrono::milliseconds(cancelMs), [&] { return finished; }))
				return;
			PGcancel   *cancel = PQgetCancel(c);
			char		err[256];

			cancelled = Clock::now();
			sent = true;
			PQcancel(cancel, err, sizeof(err));
			PQfreeCancel(cancel);
		});

	Clock::time_point start = Clock::now();
	PGresult   *r = PQexecParams(c, sql.c_str(), (int) values.size(), nullptr, values.data(),
								 nullptr, nullptr, 0);
	Clock::time_point end = Clock::now();

	if (canceller.joinable())
	{
		{
			std::lock_guard<std::mutex> guard(lock);

			finished = true;
		}
		done.notify_all();
		canceller.join();
	}
	o.seconds = std::chrono::duration<double>(end - start).count();
	if (sent)
		o.afterCancel = std::chrono::duration<double>(end - cancelled).count();
	if (PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK)
	{
		for (int i = 0; i < PQnfields(r) && PQntuples(r) > 0; i++)
			o.row.push_back(PQgetisnull(r, 0, i) ? "" : PQgetvalue(r, 0, i));
	}
	else
	{
		const char *state = PQresultErrorField(r, PG_DIAG_SQLSTATE);

		o.state = state ? state : "none";
		o.message = PQerrorMessage(c);
	}
	PQclear(r);
	return o;
}

std::string
quoted(const std::string &s)
{
	std::string tag = "$q$";

	for (int i = 0; s.find(tag) != std::string::npos; i++)
		tag = "$q" + std::to_string(i) + "$";
	return tag + s + tag;
}

struct Tally
{
	long		cases = 0;
	long		generated = 0;
	long		mutated = 0;
	long		limits = 0;
	long		cancels = 0;
	long		rows = 0;
	double		worstCancel = 0;
	std::map<std::string, long> outcomes;
};

}							/* namespace */

int
main(int argc, char **argv)
{
	uint64_t	seed = 1;
	double		seconds = 20;
	int			timeoutMs = 3000;
	bool		quiet = false;
	bool		print = false;

	for (int i = 1; i < argc; i++)
	{
		std::string a = argv[i];

		if (a == "--seed" && i + 1 < argc)
			seed = strtoull(argv[++i], nullptr, 10);
		else if (a == "--seconds" && i + 1 < argc)
			seconds = atof(argv[++i]);
		else if (a == "--timeout-ms" && i + 1 < argc)
			timeoutMs = atoi(argv[++i]);
		else if (a == "--quiet")
			quiet = true;
		else if (a == "--print")
			print = true;
		else
		{
			fprintf(stderr, "usage: pattern-fuzz [--seed N] [--seconds S] [--timeout-ms T] [--quiet] [--print]\n");
			return 2;
		}
	}
	rng.seed(seed);

	PGconn	   *c = connectOrDie();

	call(c, "SET client_min_messages = warning", {}, -1);
	call(c, "CREATE EXTENSION IF NOT EXISTS quarvel", {}, -1);
	call(c, "SET statement_timeout = " + std::to_string(timeoutMs), {}, -1);

	Outcome		started = call(c, "SELECT pg_postmaster_start_time()", {}, -1);
	Tally		t;
	Clock::time_point until = Clock::now() + std::chrono::milliseconds((long) (seconds * 1000));
	std::string failure;
	std::string memorySetting = "-1";

	while (Clock::now() < until && failure.empty())
	{
		std::string source = program();
		PatternMaker maker;
		std::string pattern;

		if (chance(0.2))
			source = mutate(source);
		if (chance(0.05))
		{
			pattern = limitPattern();
			t.limits++;
		}
		else
		{
			pattern = maker.pattern(0) + maker.predicates();
			if (chance(0.3))
			{
				pattern = mutate(pattern);
				t.mutated++;
			}
			else
				t.generated++;
		}
		if (chance(0.05))
		{
			memorySetting = chance(0.5) ? "-1" : std::to_string(64 + below(2048));
			call(c, "SET quarvel.match_memory = " + memorySetting, {}, -1);
		}

		int			cancelMs = chance(0.1) ? (chance(0.5) ? below(3) : below(50)) : -1;

		if (cancelMs >= 0)
			t.cancels++;
		Outcome		m = call(c, "SELECT count(*), count(DISTINCT (id, captures::text)), coalesce(max(match), 0) "
							 "FROM parse_match($1, $2)", {source, pattern}, cancelMs);
		Outcome		b = call(c, "SELECT parse_matches($1, $2)", {source, pattern}, -1);

		t.cases++;
		if (print)
			fprintf(stderr, "%s\t%s\t%.*s\n", m.state.empty() ? "rows" : m.state.c_str(), pattern.c_str(),
					(int) strcspn(m.message.c_str(), "\n"), m.message.c_str());
		t.outcomes[m.state.empty() ? "rows" : m.state]++;
		t.outcomes[b.state.empty() ? "rows" : b.state]++;

		std::string what;

		for (const Outcome *x : {&m, &b})
		{
			if (!x->state.empty() && x->state != "42601" && x->state != "2201B"
				&& x->state != "54000" && x->state != "57014")
				what = "an error other than 42601, 2201B, 54000 and 57014: " + x->state + " " + x->message;
			if (x->seconds > timeoutMs / 1000.0 + 1)
				what = "a call took " + std::to_string(x->seconds) + " s, past its timeout";
			if (x->afterCancel > 1)
				what = "the call ended " + std::to_string(x->afterCancel) + " s after the cancel";
			if (x->afterCancel >= 0 && x->afterCancel > t.worstCancel)
				t.worstCancel = x->afterCancel;
		}
		if (PQstatus(c) != CONNECTION_OK || PQtransactionStatus(c) == PQTRANS_UNKNOWN)
			what = "the backend was lost: " + std::string(PQerrorMessage(c));
		if (what.empty() && m.state.empty() && m.row.size() == 3)
		{
			t.rows += atol(m.row[0].c_str());
			if (m.row[0] != m.row[1])
				what = "parse_match returned two rows binding the same nodes (" + m.row[0] + " rows, "
					+ m.row[1] + " distinct)";
			else if (m.row[0] != m.row[2])
				what = "parse_match numbered its " + m.row[0] + " rows up to " + m.row[2];
			else if (b.state.empty() && (b.row.at(0) == "t") != (m.row[0] != "0"))
				what = "parse_matches says " + b.row.at(0) + ", parse_match returned " + m.row[0] + " rows";
		}
		for (const char *refused : {"42601", "2201B"})
			if (what.empty() && (m.state == refused) != (b.state == refused)
				&& m.state != "57014" && b.state != "57014")
				what = "parse_match ended with " + (m.state.empty() ? "rows" : m.state)
					+ ", parse_matches with " + (b.state.empty() ? "rows" : b.state);
		if (!what.empty())
			failure = "pattern-fuzz: FAILED: " + what + "\n-- the case:\nSET quarvel.match_memory = "
				+ memorySetting + ";\nSELECT count(*) FROM parse_match(" + quoted(source) + ",\n    "
				+ quoted(pattern) + ");\nSELECT parse_matches(" + quoted(source) + ", " + quoted(pattern) + ");\n";
		if (!quiet && t.cases % 1000 == 0)
			fprintf(stderr, "pattern-fuzz: %ld cases\n", t.cases);
	}

	if (failure.empty())
	{
		PQfinish(c);
		c = connectOrDie();

		Outcome		now = call(c, "SELECT pg_postmaster_start_time()", {}, -1);

		if (now.row != started.row)
			failure = "pattern-fuzz: FAILED: the postmaster restarted";
	}
	PQfinish(c);

	std::string outcomes;

	for (const auto &[state, n] : t.outcomes)
		outcomes += (outcomes.empty() ? "" : ", ") + state + " " + std::to_string(n);
	printf("pattern-fuzz: seed %llu, %.0f s, %ld cases (%ld generated patterns, %ld mutated, %ld at a limit), "
		   "%ld rows; calls: %s; %ld cancelled, the slowest error %.1f ms after its cancel\n",
		   (unsigned long long) seed, seconds, t.cases, t.generated, t.mutated, t.limits, t.rows,
		   outcomes.c_str(), t.cancels, 1000 * t.worstCancel);
	if (!failure.empty())
	{
		printf("%s", failure.c_str());
		return 1;
	}
	printf("pattern-fuzz: PASS\n");
	return 0;
}
