/*
 * explorer.cpp
 *    quarvel-tree --format=html: the explorer page.  Each file goes to the
 *    server once through parse_check and parse_tree (and parse_match with
 *    --match); the rows, which come in preorder, are laid out as a flat
 *    array of numbers, and written with the file's source into the
 *    page template (client/explorer.html, compiled in as explorerTemplate),
 *    whose script draws the source and the outline; with --selftest the
 *    page's self-test (client/explorer-selftest.js) goes into that script.
 *
 * The page's data, one JSON document in a <script type="application/json">:
 *
 *   {"pattern": S or null, "files": [FILE, ...]}
 *   FILE = {"name": S, "source": S, "ok": B, "error": null or
 *           {"message": S, "line": N, "col": N},
 *           "fields": B, "operators": B,  (the server's parse_tree has the columns)
 *           "names": [S, ...], "leaf": [0 or 1, ...],  (node kinds)
 *           "labels": [S, ...],  (the fields' and operators' texts)
 *           "nodes": [ID, NAME, SL, SC, EL, EC, SIZE, FIELD, OP, ...],
 *           "text": [S, ...],  (each leaf's content, in preorder)
 *           "roots": N, "matches": null or [[MATCH, ID, CAPTURES], ...],
 *           "problems": null or [[SL, SC, EL, EC, SEVERITY, RULE, MESSAGE], ...]}
 *
 * and, from --diff, a member "diff" after "files" (client/diff.cpp).
 *
 * nodes holds nine numbers a node in preorder (roots in ascending id order,
 * children in sibling order): its id, its kind (an index into names), its
 * first and last byte's line and column, the size of its subtree (itself
 * included), and its field and operator as indexes into labels (-1 for
 * none).  problems are parse_diagnostics' rows (null when the server has no
 * version 1.4), their places as a node's.  The source's bytes that are not UTF-8 come as the lone surrogates
 * U+DC80..U+DCFF, so the page can count each as one byte.
 */
#include "common.h"
#include "explorer.h"
#include "files.h"
#include "lint.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "explorer-page.h"		/* explorerTemplate and explorerSelftest, from explorer.html and explorer-selftest.js */

namespace {

struct Match
{
	int			match = 0;
	int			id = 0;
	std::string captures;
};

/* One file of the page: its tree in preorder and its matches. */
struct Page
{
	std::string name;
	std::string source;
	bool		ok = true;
	Forest		forest;
	bool		matched = false;
	std::vector<Match> matches;
	bool		diagnosed = false;	/* the server has parse_diagnostics */
	std::vector<Problem> problems;
};

/* The file's tree, and its matches when there is a pattern. */
void
readPage(Connection &conn, const std::string &name, const char *pattern, Page *page)
{
	page->ok = readTree(conn, name, page->source, "--format=html", true, &page->forest);
	page->diagnosed = readProblems(conn, name, page->source, nullptr, &page->problems);
	if (!pattern)
		return;

	const std::string p = pattern;
	Result		r(conn.query("SELECT m.match, m.id, m.captures::text FROM " +
							 conn.fn("parse_match") + "($1, $2) AS m", {&page->source, &p}));

	page->matched = true;
	if (!r.ok())
	{
		const char *state = PQresultErrorField(r.res, PG_DIAG_SQLSTATE);

		conn.needs(r.res, "--match", "1.2");
		/* a pattern the server cannot read is the same mistake in every file */
		if (state && strcmp(state, "42601") == 0)
			throw Fatal{"invalid pattern: " + conn.message(r.res)};
		throw FileError{plainName(name) + ": parse_match() failed: " + conn.message(r.res)};
	}
	for (int i = 0; i < r.rows(); i++)
		page->matches.push_back(Match{r.number(i, 0), r.number(i, 1),
									  r.null(i, 2) ? "null" : r.value(i, 2)});
}

/* ----------------------------------------------------------------
 * The page's data
 * ----------------------------------------------------------------
 */

/* s as a JSON string for the page (common.h) */
void
pageString(std::string *out, const std::string &s)
{
	jsonString(out, s, true);
}

/* The index of s in table, added when new. */
int
intern(std::vector<std::string> &table, std::map<std::string, int> &index, const std::string &s)
{
	auto		it = index.emplace(s, (int) table.size());

	if (it.second)
		table.push_back(s);
	return it.first->second;
}

void
writePage(std::string *out, const Page &page)
{
	const Forest &forest = page.forest;

	/* the node kinds (a leaf's and an interior node's apart) and the labels */
	std::vector<std::string> names, labels;
	std::vector<bool> leaf;
	std::map<std::string, int> kindIndex, labelIndex;
	std::string nodes, text;
	char		buf[160];

	for (size_t k : forest.order)
	{
		const Node &n = forest.nodes[k];
		size_t		before = names.size();
		int			kind = intern(names, kindIndex, n.nodename + (n.leaf() ? "\1" : ""));

		if (names.size() > before)
		{
			names.back() = n.nodename;
			leaf.push_back(n.leaf());
		}
		int			field = n.field.empty() ? -1 : intern(labels, labelIndex, n.field);
		int			op = n.oper.empty() ? -1 : intern(labels, labelIndex, n.oper);

		snprintf(buf, sizeof buf, "%s%d,%d,%d,%d,%d,%d,%d,%d,%d", nodes.empty() ? "" : ",", n.id,
				 kind, n.startLine, n.startCol, n.endLine, n.endCol, forest.size[k], field, op);
		nodes += buf;
		if (n.leaf())
		{
			if (!text.empty())
				text += ',';
			pageString(&text, n.content);
		}
	}

	*out += "{\"name\":";
	pageString(out, page.name);
	*out += ",\"source\":";
	pageString(out, page.source);
	*out += page.ok ? ",\"ok\":true,\"error\":null" : ",\"ok\":false,\"error\":{\"message\":";
	if (!page.ok)
	{
		pageString(out, forest.rejection);
		*out += ",\"line\":" + std::to_string(forest.rejectionLine) + ",\"col\":" +
			std::to_string(forest.rejectionCol) + "}";
	}
	/* version 1.2 names each child's role and a binary expr's operator */
	const char *structure = forest.structure ? "true" : "false";

	*out += std::string(",\"fields\":") + structure + ",\"operators\":" + structure + ",\"names\":[";
	for (size_t i = 0; i < names.size(); i++)
	{
		if (i)
			*out += ',';
		pageString(out, names[i]);
	}
	*out += "],\"leaf\":[";
	for (size_t i = 0; i < leaf.size(); i++)
		*out += std::string(i ? "," : "") + (leaf[i] ? "1" : "0");
	*out += "],\"labels\":[";
	for (size_t i = 0; i < labels.size(); i++)
	{
		if (i)
			*out += ',';
		pageString(out, labels[i]);
	}
	*out += "],\"nodes\":[" + nodes + "],\"text\":[" + text + "],\"roots\":" +
		std::to_string(forest.roots) + ",\"matches\":";
	if (!page.matched)
		*out += "null";
	else
	{
		*out += '[';
		for (size_t i = 0; i < page.matches.size(); i++)
		{
			const Match &m = page.matches[i];

			*out += (i ? ",[" : "[") + std::to_string(m.match) + ',' + std::to_string(m.id) + ',';
			pageString(out, m.captures);
			*out += ']';
		}
		*out += ']';
	}
	*out += ",\"problems\":";
	if (!page.diagnosed)
		*out += "null";
	else
	{
		*out += '[';
		for (size_t i = 0; i < page.problems.size(); i++)
		{
			const Problem &p = page.problems[i];

			snprintf(buf, sizeof buf, "%s[%d,%d,%d,%d,", i ? "," : "", p.startLine, p.startCol,
					 p.endLine, p.endCol);
			*out += buf;
			pageString(out, p.severity);
			*out += ',';
			pageString(out, p.rule);
			*out += ',';
			pageString(out, problemMessage(p));
			*out += ']';
		}
		*out += ']';
	}
	*out += '}';
}

/* The template with its markers replaced, each found in the template alone, in this order. */
std::string
fill(const std::vector<std::pair<const char *, std::string>> &markers)
{
	const std::string page = explorerTemplate;
	std::string out;
	size_t		from = 0;

	for (const auto &[marker, value] : markers)
	{
		size_t		at = page.find(marker, from);

		if (at == std::string::npos)
			return page;
		out += page.substr(from, at - from) + value;
		from = at + strlen(marker);
	}
	return out + page.substr(from);
}

}								/* namespace */

int
explorerPage(const char *connstr, const std::vector<std::string> &files, const char *pattern,
			 bool selftest, const std::string *member)
{
	int			status = 0;
	std::string data = "{\"pattern\":";

	if (pattern)
		pageString(&data, pattern);
	else
		data += "null";
	data += ",\"files\":[";

	bool		first = true;

	try
	{
		Connection	conn(connstr);

		conn.open();
		for (const std::string &name : files)
		{
			Page		page;
			std::string error;

			page.name = name == "-" ? "(standard input)" : name;
			if (!readSource(name, &page.source, &error))
			{
				complain(error);
				status = 2;
				continue;
			}
			try
			{
				readPage(conn, name, pattern, &page);
			}
			catch (const FileError &e)
			{
				complain(e.message);
				status = 2;
				continue;
			}
			if (!page.ok)
			{
				complain(plainName(name) + ": parse FAILED: " + page.forest.rejection +
						 "; the page shows the partial forest");
				if (status == 0)
					status = 1;
			}
			if (!first)
				data += ',';
			writePage(&data, page);
			first = false;
		}
	}
	catch (const Fatal &e)
	{
		complain(e.message);
		return 2;
	}
	data += "]";
	if (member)
		data += "," + *member;
	data += "}";

	std::string title = files.size() == 1 ? files[0] : std::to_string(files.size()) + " files";
	std::string page = fill({{"@QUARVEL_TITLE@", htmlText(title + " - quarvel explorer")},
							 {"@QUARVEL_DATA@", data},
							 {"@QUARVEL_SELFTEST@", selftest ? explorerSelftest : ""}});

	if (fwrite(page.data(), 1, page.size(), stdout) != page.size() || fflush(stdout) != 0)
	{
		fprintf(stderr, "%s: cannot write the output: %s\n", program, strerror(errno));
		return 2;
	}
	return status;
}
