/*
 * explorer.cpp
 *    quarvel-tree --format=html: the explorer page.  Each file goes to the
 *    server once through parse_check and parse_tree (and parse_match with
 *    --match); the rows are rebuilt into a tree, laid out in preorder as a
 *    flat array of numbers, and written with the file's source into the
 *    page template (client/explorer.html, compiled in as explorerTemplate),
 *    whose script draws the source and the outline.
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
 *           "roots": N, "matches": null or [[MATCH, ID, CAPTURES], ...]}
 *
 * nodes holds nine numbers a node in preorder (roots in ascending id order,
 * children in sibling order): its id, its kind (an index into names), its
 * first and last byte's line and column, the size of its subtree (itself
 * included), and its field and operator as indexes into labels (-1 for
 * none).  The source's bytes that are not UTF-8 come as the lone surrogates
 * U+DC80..U+DCFF, so the page can count each as one byte.
 */
#include "common.h"
#include "explorer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "explorer-page.h"		/* explorerTemplate, generated from explorer.html */

namespace {

const char *const program = "quarvel-tree";
constexpr unsigned textOid = 25;

struct Node
{
	int			id = 0;
	int			parent = -1;
	int			nextsibling = -1;
	int			kind = 0;			/* index into names */
	int			pos[4] = {0, 0, 0, 0};
	int			field = -1;			/* index into labels */
	int			op = -1;
	std::string content;
	bool		leaf = false;
};

struct Match
{
	int			match = 0;
	int			id = 0;
	std::string captures;
};

struct Page
{
	std::string name;
	std::string source;
	bool		ok = true;
	std::string error;
	int			errorLine = 0;
	int			errorCol = 0;
	bool		fields = false;
	bool		operators = false;
	std::vector<Node> nodes;
	std::vector<std::pair<std::string, bool>> names;	/* nodename, leaf */
	std::vector<std::string> labels;
	bool		matched = false;
	std::vector<Match> matches;
};

void
complain(const std::string &message)
{
	fflush(stdout);
	fprintf(stderr, "%s: %s\n", program, message.c_str());
}


std::string
serverMessage(PGconn *conn, const PGresult *res)
{
	const char *primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;

	return oneLine(primary ? primary : res ? PQresultErrorMessage(res) : PQerrorMessage(conn));
}



struct Fatal
{
	std::string message;
};

struct FileError
{
	std::string message;
};

class Connection
{
public:
	explicit Connection(const char *connstr) : connstr_(connstr ? connstr : "") {}
	~Connection()
	{
		if (conn_)
			PQfinish(conn_);
	}
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	void open();
	void read(const std::string &text, const char *pattern, Page *page);

private:
	int			intern(std::vector<std::string> &table, std::map<std::string, int> &index,
					   const std::string &s);

	const char *connstr_;
	PGconn	   *conn_ = nullptr;
	bool		hasMatch_ = false;
};

void
Connection::open()
{
	const char *keywords[] = {"dbname", "fallback_application_name", nullptr};
	const char *values[] = {connstr_, program, nullptr};

	conn_ = PQconnectdbParams(keywords, values, 1);
	if (!conn_ || PQstatus(conn_) != CONNECTION_OK)
		throw Fatal{"cannot connect to the server: " +
					oneLine(conn_ ? PQerrorMessage(conn_) : "out of memory")};

	PGresult   *res = PQexec(conn_,
							 "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_extension WHERE extname = 'quarvel'),"
							 " pg_catalog.to_regprocedure('parse_tree(text)') IS NOT NULL,"
							 " pg_catalog.to_regprocedure('parse_match(text,text)') IS NOT NULL");

	if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1)
	{
		std::string message = "cannot query the server: " + serverMessage(conn_, res);

		PQclear(res);
		throw Fatal{message};
	}
	bool		installed = PQgetvalue(res, 0, 0)[0] == 't';
	bool		positions = PQgetvalue(res, 0, 1)[0] == 't';

	hasMatch_ = PQgetvalue(res, 0, 2)[0] == 't';
	PQclear(res);
	if (!installed)
		throw Fatal{std::string("the quarvel extension is not installed in database \"") +
					PQdb(conn_) + "\": run CREATE EXTENSION quarvel; in it"};
	if (!positions)
		throw Fatal{std::string("--format=html needs parse_tree (version 1.1 of the extension): "
								"run ALTER EXTENSION quarvel UPDATE; in database \"") +
					PQdb(conn_) + "\""};
}

int
Connection::intern(std::vector<std::string> &table, std::map<std::string, int> &index,
				   const std::string &s)
{
	auto		it = index.find(s);

	if (it != index.end())
		return it->second;
	index.emplace(s, (int) table.size());
	table.push_back(s);
	return (int) table.size() - 1;
}


void
Connection::read(const std::string &text, const char *pattern, Page *page)
{
	const unsigned types[] = {textOid, textOid};
	const int	formats[] = {1, 1};
	const char *values[] = {text.data(), pattern};
	int			lengths[] = {(int) text.size(), pattern ? (int) strlen(pattern) : 0};
	PGresult   *res = PQexecParams(conn_,
								   "SELECT c.error, t.* FROM parse_check($1) AS c(error)"
								   " LEFT JOIN LATERAL parse_tree($1) AS t ON true",
								   1, types, values, lengths, formats, 0);

	if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) < 1)
	{
		std::string message = serverMessage(conn_, res);

		PQclear(res);
		throw FileError{message};
	}
	page->ok = PQgetisnull(res, 0, 0);
	if (!page->ok)
	{
		page->error = PQgetvalue(res, 0, 0);
		messagePosition(page->error, &page->errorLine, &page->errorCol);
	}

	const char *names[] = {"id", "op", "content", "nodename", "nextsibling", "parent",
						   "start_line", "start_col", "end_line", "end_col"};
	int			column[10];

	for (int i = 0; i < 10; i++)
		if ((column[i] = PQfnumber(res, names[i])) < 0)
		{
			PQclear(res);
			throw FileError{std::string("parse_tree() returned no column ") + names[i]};
		}
	/* version 1.2 names each child's role and a binary expr's operator */
	int			fieldColumn = PQfnumber(res, "field");
	int			opColumn = PQfnumber(res, "operator");

	page->fields = fieldColumn >= 0;
	page->operators = opColumn >= 0;

	std::map<std::string, int> kindIndex, labelIndex;
	int			n = PQntuples(res);

	page->nodes.reserve(n);
	for (int r = 0; r < n; r++)
	{
		if (PQgetisnull(res, r, column[0]))
			continue;			/* the one row of a rejected program that made no node */
		Node		node;

		node.id = toInt(PQgetvalue(res, r, column[0]));
		node.leaf = strcmp(PQgetvalue(res, r, column[1]), "a") == 0;
		if (node.leaf)
			node.content = PQgetvalue(res, r, column[2]);
		std::string kind = std::string(PQgetvalue(res, r, column[3])) + (node.leaf ? "\1" : "");
		auto		it = kindIndex.find(kind);

		if (it == kindIndex.end())
		{
			it = kindIndex.emplace(kind, (int) page->names.size()).first;
			page->names.emplace_back(PQgetvalue(res, r, column[3]), node.leaf);
		}
		node.kind = it->second;
		node.nextsibling = toInt(PQgetvalue(res, r, column[4]));
		node.parent = toInt(PQgetvalue(res, r, column[5]));
		for (int i = 0; i < 4; i++)
			node.pos[i] = toInt(PQgetvalue(res, r, column[6 + i]));
		if (fieldColumn >= 0 && !PQgetisnull(res, r, fieldColumn))
			node.field = intern(page->labels, labelIndex, PQgetvalue(res, r, fieldColumn));
		if (opColumn >= 0 && !PQgetisnull(res, r, opColumn))
			node.op = intern(page->labels, labelIndex, PQgetvalue(res, r, opColumn));
		page->nodes.push_back(std::move(node));
	}
	PQclear(res);

	if (!pattern)
		return;
	if (!hasMatch_)
		throw Fatal{std::string("--match needs parse_match (version 1.2 of the extension): "
								"run ALTER EXTENSION quarvel UPDATE; in database \"") +
					PQdb(conn_) + "\""};
	res = PQexecParams(conn_, "SELECT m.match, m.id, m.captures::text FROM parse_match($1, $2) AS m",
					   2, types, values, lengths, formats, 0);
	page->matched = true;
	if (PQresultStatus(res) != PGRES_TUPLES_OK)
	{
		const char *state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
		std::string message = serverMessage(conn_, res);

		PQclear(res);
		/* a pattern the server cannot read is the same mistake in every file */
		if (state && strcmp(state, "42601") == 0)
			throw Fatal{"invalid pattern: " + message};
		throw FileError{"parse_match() failed: " + message};
	}
	for (int r = 0, rows = PQntuples(res); r < rows; r++)
		page->matches.push_back(Match{toInt(PQgetvalue(res, r, 0)), toInt(PQgetvalue(res, r, 1)),
									  PQgetisnull(res, r, 2) ? "null" : PQgetvalue(res, r, 2)});
	PQclear(res);
}

/* ----------------------------------------------------------------
 * The page's data
 * ----------------------------------------------------------------
 */

void
hex4(std::string *out, unsigned v)
{
	char		u[8];

	snprintf(u, sizeof u, "\\u%04x", v);
	*out += u;
}

/*
 * A JSON string that is safe inside a <script> element (every "<" escaped).
 * Bytes that are not part of well-formed UTF-8 become U+DC80 + (byte - 0x80).
 */
void
jsonString(std::string *out, const std::string &s)
{
	const auto *p = (const unsigned char *) s.data();
	size_t		n = s.size();

	*out += '"';
	for (size_t i = 0; i < n;)
	{
		unsigned	c = p[i];

		if (c < 0x80)
		{
			switch (c)
			{
				case '"': *out += "\\\""; break;
				case '\\': *out += "\\\\"; break;
				case '\n': *out += "\\n"; break;
				case '\t': *out += "\\t"; break;
				case '<': *out += "\\u003c"; break;
				default:
					if (c < 0x20 || c == 0x7f)
						hex4(out, c);
					else
						*out += (char) c;
			}
			i++;
			continue;
		}
		/* the length of a well-formed sequence starting here, or 0 */
		size_t		len = 0;

		if (c >= 0xc2 && c <= 0xdf)
			len = 2;
		else if (c >= 0xe0 && c <= 0xef)
			len = 3;
		else if (c >= 0xf0 && c <= 0xf4)
			len = 4;
		if (len && i + len <= n)
		{
			unsigned	c1 = p[i + 1];
			bool		good = true;

			for (size_t k = 1; k < len; k++)
				good = good && (p[i + k] & 0xc0) == 0x80;
			if (good && len == 3)
				good = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
			if (good && len == 4)
				good = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
			if (good)
			{
				out->append((const char *) p + i, len);
				i += len;
				continue;
			}
		}
		hex4(out, 0xdc00 + c);
		i++;
	}
	*out += '"';
}

/*
 * The tree in preorder.  A node whose parent is -1 or no node of the run
 * (or itself) is a root; roots come in ascending id order, children follow
 * their nextsibling chains (started at the child no sibling names, in
 * ascending id order), and nodes reached from no root (a cycle of parents)
 * become roots of their own.
 */
void
writeNodes(std::string *out, const Page &page, int *rootCount, std::vector<size_t> *order)
{
	const auto &nodes = page.nodes;
	size_t		count = nodes.size();
	std::unordered_map<int, size_t> byId;

	for (size_t i = 0; i < count; i++)
		byId.emplace(nodes[i].id, i);

	std::vector<std::vector<size_t>> children(count);
	std::vector<size_t> roots;
	std::vector<size_t> ascending(count);

	for (size_t i = 0; i < count; i++)
		ascending[i] = i;
	std::sort(ascending.begin(), ascending.end(),
			  [&](size_t a, size_t b) { return nodes[a].id < nodes[b].id; });
	for (size_t i : ascending)
	{
		auto		it = byId.find(nodes[i].parent);

		if (nodes[i].parent == -1 || it == byId.end() || it->second == i)
			roots.push_back(i);
		else
			children[it->second].push_back(i);
	}
	for (auto &kids : children)
	{
		if (kids.size() < 2)
			continue;
		std::unordered_map<int, size_t> kidById;
		std::vector<bool> named(kids.size(), false);
		std::unordered_map<size_t, size_t> slot;

		for (size_t k = 0; k < kids.size(); k++)
		{
			kidById.emplace(nodes[kids[k]].id, k);
			slot.emplace(kids[k], k);
		}
		for (size_t k = 0; k < kids.size(); k++)
		{
			auto		it = kidById.find(nodes[kids[k]].nextsibling);

			if (it != kidById.end() && it->second != k)
				named[it->second] = true;
		}
		std::vector<size_t> sorted;
		std::vector<bool> placed(kids.size(), false);

		for (size_t k = 0; k < kids.size(); k++)
		{
			if (named[k])
				continue;
			for (size_t j = k; !placed[j];)
			{
				placed[j] = true;
				sorted.push_back(kids[j]);
				auto		it = kidById.find(nodes[kids[j]].nextsibling);

				if (it == kidById.end())
					break;
				j = it->second;
			}
		}
		for (size_t k = 0; k < kids.size(); k++)
			if (!placed[k])
				sorted.push_back(kids[k]);
		kids = std::move(sorted);
	}

	/* preorder, each node's subtree size filled in when its last descendant is out */
	std::vector<bool> reached(count, false);
	std::vector<size_t> pre;

	pre.reserve(count);
	auto		walk = [&](size_t root) {
		std::vector<size_t> stack{root};

		while (!stack.empty())
		{
			size_t		n = stack.back();

			stack.pop_back();
			if (reached[n])
				continue;
			reached[n] = true;
			pre.push_back(n);
			for (auto k = children[n].rbegin(); k != children[n].rend(); ++k)
				stack.push_back(*k);
		}
	};

	for (size_t r : roots)
		walk(r);
	*rootCount = (int) roots.size();
	for (size_t i : ascending)
		if (!reached[i])
		{
			walk(i);
			++*rootCount;
		}

	/* sizes: a node's subtree is the run of preorder entries it starts */
	std::vector<int> size(count, 1);
	std::vector<size_t> at(count);

	for (size_t k = 0; k < pre.size(); k++)
		at[pre[k]] = k;
	for (size_t k = pre.size(); k-- > 0;)
	{
		size_t		n = pre[k];

		for (size_t c : children[n])
			if (at[c] > k)
				size[n] += size[c];
	}

	char		buf[160];
	bool		first = true;

	for (size_t n : pre)
	{
		const Node &node = nodes[n];

		snprintf(buf, sizeof buf, "%s%d,%d,%d,%d,%d,%d,%d,%d,%d", first ? "" : ",", node.id,
				 node.kind, node.pos[0], node.pos[1], node.pos[2], node.pos[3], size[n], node.field,
				 node.op);
		*out += buf;
		first = false;
	}
	*order = std::move(pre);
}

void
writePage(std::string *out, const Page &page)
{
	*out += "{\"name\":";
	jsonString(out, page.name);
	*out += ",\"source\":";
	jsonString(out, page.source);
	*out += page.ok ? ",\"ok\":true,\"error\":null" : ",\"ok\":false,\"error\":{\"message\":";
	if (!page.ok)
	{
		jsonString(out, page.error);
		*out += ",\"line\":" + std::to_string(page.errorLine) + ",\"col\":" +
			std::to_string(page.errorCol) + "}";
	}
	*out += std::string(",\"fields\":") + (page.fields ? "true" : "false") +
		",\"operators\":" + (page.operators ? "true" : "false") + ",\"names\":[";
	for (size_t i = 0; i < page.names.size(); i++)
	{
		if (i)
			*out += ',';
		jsonString(out, page.names[i].first);
	}
	*out += "],\"leaf\":[";
	for (size_t i = 0; i < page.names.size(); i++)
		*out += std::string(i ? "," : "") + (page.names[i].second ? "1" : "0");
	*out += "],\"labels\":[";
	for (size_t i = 0; i < page.labels.size(); i++)
	{
		if (i)
			*out += ',';
		jsonString(out, page.labels[i]);
	}
	*out += "],\"nodes\":[";

	int			roots = 0;
	std::vector<size_t> order;

	writeNodes(out, page, &roots, &order);
	*out += "],\"text\":[";
	bool		first = true;

	for (size_t n : order)
		if (page.nodes[n].leaf)
		{
			if (!first)
				*out += ',';
			jsonString(out, page.nodes[n].content);
			first = false;
		}
	*out += "],\"roots\":" + std::to_string(roots) + ",\"matches\":";
	if (!page.matched)
		*out += "null";
	else
	{
		*out += '[';
		for (size_t i = 0; i < page.matches.size(); i++)
		{
			const Match &m = page.matches[i];

			*out += (i ? ",[" : "[") + std::to_string(m.match) + ',' + std::to_string(m.id) + ',';
			jsonString(out, m.captures);
			*out += ']';
		}
		*out += ']';
	}
	*out += '}';
}

std::string
htmlText(const std::string &s)
{
	std::string e;

	for (char c : s)
	{
		switch (c)
		{
			case '&': e += "&amp;"; break;
			case '<': e += "&lt;"; break;
			case '>': e += "&gt;"; break;
			case '"': e += "&quot;"; break;
			default: e += c;
		}
	}
	return e;
}

/* The template with its two markers replaced (found in the template alone). */
std::string
fill(const std::string &title, const std::string &data)
{
	const std::string page = explorerTemplate;
	const char *const titleMarker = "@QUARVEL_TITLE@";
	const char *const dataMarker = "@QUARVEL_DATA@";
	size_t		t = page.find(titleMarker);
	size_t		d = page.find(dataMarker);

	if (t == std::string::npos || d == std::string::npos || t > d)
		return page;
	return page.substr(0, t) + title +
		page.substr(t + strlen(titleMarker), d - t - strlen(titleMarker)) + data +
		page.substr(d + strlen(dataMarker));
}

}								/* namespace */

int
explorerPage(const char *connstr, const std::vector<std::string> &files, const char *pattern)
{
	int			status = 0;
	std::string data = "{\"pattern\":";

	if (pattern)
		jsonString(&data, pattern);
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
				conn.read(page.source, pattern, &page);
			}
			catch (const FileError &e)
			{
				complain(name + ": " + e.message);
				status = 2;
				continue;
			}
			if (!page.ok)
			{
				complain(name + ": parse FAILED: " + page.error + "; the page shows the partial forest");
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
	data += "]}";

	std::string title = files.size() == 1 ? files[0] : std::to_string(files.size()) + " files";
	std::string page = fill(htmlText(title + " - quarvel explorer"), data);

	if (fwrite(page.data(), 1, page.size(), stdout) != page.size() || fflush(stdout) != 0)
	{
		fprintf(stderr, "%s: cannot write the output: %s\n", program, strerror(errno));
		return 2;
	}
	return status;
}
