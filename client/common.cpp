/*
 * common.cpp
 *    What the client's formats share: the connection and the extension's
 *    schema, a file's tree in preorder, JSON strings, reading a file, the
 *    server's messages in one line, the place a rejection names.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "common.h"

const char *const program = "quarvel-tree";

namespace {

constexpr unsigned textOid = 25;	/* pg_type.oid of text */

}								/* namespace */

/* Folds a multi-line message into one line. */
std::string
oneLine(const char *message)
{
	std::string out;
	bool		pendingBreak = false;

	for (const char *p = message ? message : ""; *p; p++)
	{
		if (*p == '\n' || *p == '\r')
		{
			pendingBreak = true;
			continue;
		}
		if (pendingBreak)
		{
			if (*p == '\t' || *p == ' ')
				continue;
			if (!out.empty())
				out += "; ";
			pendingBreak = false;
		}
		out += *p;
	}
	return out;
}

bool
readSource(const std::string &name, std::string *text, std::string *error)
{
	FILE	   *f = name == "-" ? stdin : fopen(name.c_str(), "rb");

	if (!f)
	{
		*error = "cannot open " + plainName(name) + ": " + strerror(errno);
		return false;
	}
	char		buffer[65536];
	size_t		n;

	while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
		text->append(buffer, n);
	bool		failed = ferror(f);
	int			saved = errno;

	if (f != stdin)
		fclose(f);
	if (failed)
	{
		*error = "cannot read " + plainName(name) + ": " + strerror(saved);
		return false;
	}
	return true;
}

/*
 * The line and column parse_check's message names: both of its wordings
 * ("syntax error at line L, column C: ...", "nesting deeper than the
 * parser's stack at line L, column C: ...") name them before the token.
 */
void
messagePosition(const std::string &message, int *line, int *col)
{
	size_t		at = message.find(" at line ");

	*line = *col = 0;
	if (at != std::string::npos)
		sscanf(message.c_str() + at, " at line %d, column %d", line, col);
}

int
toInt(const char *value)
{
	return (int) strtol(value, nullptr, 10);
}

/* ----------------------------------------------------------------
 * JSON strings
 * ----------------------------------------------------------------
 */

namespace {

void
hex4(std::string *out, unsigned v)
{
	char		u[8];

	snprintf(u, sizeof u, "\\u%04x", v);
	*out += u;
}

/* The length of the well-formed UTF-8 sequence at p[0..n), or 0. */
size_t
utf8Length(const unsigned char *p, size_t n)
{
	unsigned	c = p[0];
	size_t		len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
		: c >= 0xf0 && c <= 0xf4 ? 4 : 0;

	if (len == 0 || len > n)
		return 0;
	for (size_t k = 1; k < len; k++)
		if ((p[k] & 0xc0) != 0x80)
			return 0;
	unsigned	c1 = p[1];

	/* no overlong forms, no surrogates, nothing past U+10FFFF */
	if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) ||
		(c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90))
		return 0;
	return len;
}

}								/* namespace */

void
jsonString(std::string *out, const std::string &s, bool forPage)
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
				case '\b': *out += "\\b"; break;
				case '\f': *out += "\\f"; break;
				case '\n': *out += "\\n"; break;
				case '\r': *out += "\\r"; break;
				case '\t': *out += "\\t"; break;
				default:
					if (c < 0x20 || (forPage && c == '<'))
						hex4(out, c);
					else
						*out += (char) c;
			}
			i++;
			continue;
		}
		size_t		len = utf8Length(p + i, n - i);

		if (len)
		{
			out->append((const char *) p + i, len);
			i += len;
			continue;
		}
		hex4(out, forPage ? 0xdc00 + c : 0xfffd);
		i++;
	}
	*out += '"';
}

std::string
jsonString(const std::string &s)
{
	std::string out;

	jsonString(&out, s);
	return out;
}

/* ----------------------------------------------------------------
 * Names in plain text and in a page
 * ----------------------------------------------------------------
 */

namespace {

/* c as \xHH */
void
hexByte(std::string *out, unsigned char c)
{
	static const char hex[] = "0123456789abcdef";

	*out += "\\x";
	*out += hex[c >> 4];
	*out += hex[c & 15];
}

/* The C escape of an ASCII control byte or of a quote or backslash (0: none). */
char
cEscape(unsigned char c)
{
	switch (c)
	{
		case '\a': return 'a';
		case '\b': return 'b';
		case '\t': return 't';
		case '\n': return 'n';
		case '\v': return 'v';
		case '\f': return 'f';
		case '\r': return 'r';
		case '"': return '"';
		case '\\': return '\\';
		default: return 0;
	}
}

/* Whether the well-formed sequence at p of len bytes is a C1 control or a line or paragraph separator. */
bool
breaksLine(const unsigned char *p, size_t len)
{
	return (len == 2 && p[0] == 0xc2 && p[1] < 0xa0) ||
		(len == 3 && p[0] == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9));
}

}								/* namespace */

std::string
plainName(const std::string &name)
{
	const auto *p = (const unsigned char *) name.data();
	size_t		n = name.size();
	std::string quoted = "\"";
	bool		plain = true;

	for (size_t i = 0; i < n;)
	{
		unsigned	c = p[i];

		if (c >= 0x80)
		{
			size_t		len = utf8Length(p + i, n - i);

			if (len && !breaksLine(p + i, len))
				quoted.append((const char *) p + i, len);
			else
			{
				/* each byte of a stray or line-breaking sequence */
				for (size_t k = 0; k < (len ? len : 1); k++)
					hexByte(&quoted, p[i + k]);
				plain = false;
			}
			i += len ? len : 1;
			continue;
		}
		if (c < 0x20 || c == 0x7f || c == '"' || c == '\\')
		{
			char		e = cEscape((unsigned char) c);

			if (e)
			{
				quoted += '\\';
				quoted += e;
			}
			else
				hexByte(&quoted, (unsigned char) c);
			plain = false;
		}
		else
			quoted += (char) c;
		i++;
	}
	return plain ? name : quoted + '"';
}

std::string
withoutControls(const std::string &s)
{
	std::string out;

	for (unsigned char c : s)
	{
		if (c >= 0x20 && c != 0x7f)
			out += (char) c;
		else if (c == '\n' || c == '\t' || c == '\r')
		{
			out += '\\';
			out += cEscape(c);
		}
		else
			hexByte(&out, c);
	}
	return out;
}

std::string
validUtf8(const std::string &s)
{
	const auto *p = (const unsigned char *) s.data();
	size_t		n = s.size();
	std::string out;

	for (size_t i = 0; i < n;)
	{
		size_t		len = p[i] < 0x80 ? 1 : utf8Length(p + i, n - i);

		if (len)
			out.append((const char *) p + i, len);
		else
			out += "\xef\xbf\xbd";	/* U+FFFD */
		i += len ? len : 1;
	}
	return out;
}

void
htmlText(std::string *out, const std::string &s)
{
	for (char c : validUtf8(s))
	{
		switch (c)
		{
			case '&': *out += "&amp;"; break;
			case '<': *out += "&lt;"; break;
			case '>': *out += "&gt;"; break;
			case '"': *out += "&quot;"; break;
			default: *out += c;
		}
	}
}

std::string
htmlText(const std::string &s)
{
	std::string out;

	htmlText(&out, s);
	return out;
}

/* ----------------------------------------------------------------
 * The server
 * ----------------------------------------------------------------
 */

void
Connection::open()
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

		close();
		throw Fatal{message};
	}

	/* the extension's schema, and a search_path that holds only pg_catalog */
	Result		r(PQexec(conn_,
						 "SELECT pg_catalog.quote_ident(n.nspname),"
						 "       pg_catalog.set_config('search_path', '', false)"
						 " FROM pg_catalog.pg_extension e"
						 " JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace"
						 " WHERE e.extname = 'quarvel'"));

	if (!r.ok())
	{
		std::string failure = "cannot query the server: " + message(r.res);

		close();
		throw Fatal{failure};
	}
	if (r.rows() == 0)
	{
		std::string db = database();

		close();
		throw Fatal{"the quarvel extension is not installed in database \"" + db +
					"\": run CREATE EXTENSION quarvel; in it"};
	}
	schema_ = r.value(0, 0);
}

void
Connection::close()
{
	if (conn_)
		PQfinish(conn_);
	conn_ = nullptr;
}

PGresult *
Connection::query(const std::string &sql, std::initializer_list<const std::string *> params)
{
	open();

	std::vector<const char *> values;
	std::vector<int> lengths;
	std::vector<unsigned> types(params.size(), textOid);
	std::vector<int> formats(params.size(), 1);

	for (const std::string *p : params)
	{
		values.push_back(p ? p->data() : nullptr);
		lengths.push_back(p ? (int) p->size() : 0);
	}
	return PQexecParams(conn_, sql.c_str(), (int) params.size(), types.data(), values.data(),
						lengths.data(), formats.data(), 0);
}

std::string
Connection::message(const PGresult *res) const
{
	const char *primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;

	if (primary)
		return oneLine(primary);
	return oneLine(res ? PQresultErrorMessage(res) : PQerrorMessage(conn_));
}

void
Connection::needs(const PGresult *res, const std::string &option, const char *version) const
{
	const char *state = PQresultErrorField(res, PG_DIAG_SQLSTATE);

	if (state && strcmp(state, "42883") == 0)
		throw Fatal{option + " needs version " + version + " of the extension (" + message(res) +
					"): run ALTER EXTENSION quarvel UPDATE; in database \"" + database() + "\""};
}

/* ----------------------------------------------------------------
 * A file's tree
 * ----------------------------------------------------------------
 */

void
readNodes(const PGresult *res, bool positions, Forest *forest)
{
	const char *names[] = {"id", "version", "refversion", "op", "content", "nodename",
						   "nextsibling", "parent", "start_line", "start_col", "end_line",
						   "end_col", "depth"};
	int			count = positions ? 13 : 8;
	int			column[13];

	for (int i = 0; i < count; i++)
	{
		column[i] = PQfnumber(res, names[i]);
		if (column[i] < 0)
			throw FileError{std::string(positions ? "parse_tree()" : "\"extract\"()") +
							" returned no column " + names[i]};
	}
	/* parse_tree's columns of version 1.2, when the server has them */
	int			d = PQfnumber(res, "descendants"),
				f = PQfnumber(res, "field"),
				o = PQfnumber(res, "operator");
	bool		structure = positions && d >= 0 && f >= 0 && o >= 0;

	forest->structure = structure;
	int			n = PQntuples(res);
	auto		num = [&](int r, int c) { return toInt(PQgetvalue(res, r, c)); };

	forest->nodes.reserve(n);
	for (int r = 0; r < n; r++)
	{
		/* the one row of a rejected program that made no node */
		if (positions && PQgetisnull(res, r, column[0]))
			continue;

		Node		node;

		node.id = num(r, column[0]);
		node.version = num(r, column[1]);
		node.refversion = num(r, column[2]);
		node.op = PQgetvalue(res, r, column[3]);
		node.content = PQgetvalue(res, r, column[4]);
		node.nodename = PQgetvalue(res, r, column[5]);
		node.nextsibling = num(r, column[6]);
		node.parent = num(r, column[7]);
		if (positions)
		{
			node.startLine = num(r, column[8]);
			node.startCol = num(r, column[9]);
			node.endLine = num(r, column[10]);
			node.endCol = num(r, column[11]);
			node.depth = num(r, column[12]);
		}
		if (structure)
		{
			node.descendants = num(r, d);
			node.field = PQgetvalue(res, r, f);
			node.oper = PQgetvalue(res, r, o);
		}
		forest->nodes.push_back(std::move(node));
	}
}

namespace {

/*
 * Whether the nodes, as delivered, are the forest's preorder: each node at
 * a depth at most one below the node before it, its parent the nearest
 * node above it (a root: none of the file's other nodes), roots in
 * ascending id order, no child placed after a later sibling that the
 * child's predecessor names by nextsibling, and each subtree as large as
 * its descendants say.  Fills in order and size on the way.
 */
bool
serverPreorder(Forest *forest)
{
	const auto &nodes = forest->nodes;
	size_t		n = nodes.size();
	std::unordered_map<int, size_t> at;
	std::vector<size_t> open;	/* the path from a root to the node before */
	std::vector<size_t> lastChild;	/* per depth: the last child of open[depth - 1] */
	const size_t none = SIZE_MAX;

	for (size_t i = 0; i < n; i++)
		at.emplace(nodes[i].id, i);
	forest->size.assign(n, 1);
	forest->roots = 0;

	for (size_t i = 0; i <= n; i++)
	{
		size_t		depth = i < n ? (size_t) nodes[i].depth : 0;

		if (i < n && (nodes[i].depth < 0 || depth > open.size()))
			return false;
		/* the nodes whose subtrees end here */
		while (open.size() > depth)
		{
			size_t		k = open.back();

			forest->size[k] = (int) (i - k);
			if (nodes[k].descendants >= 0 && nodes[k].descendants + 1 != forest->size[k])
				return false;
			open.pop_back();
		}
		if (i == n)
			break;

		const Node &node = nodes[i];

		if (depth == 0)
		{
			auto		p = at.find(node.parent);

			if (node.parent != -1 && p != at.end() && p->second != i)
				return false;
			if (lastChild.size() > 0 && lastChild[0] != none && nodes[lastChild[0]].id >= node.id)
				return false;
		}
		else if (nodes[open.back()].id != node.parent)
			return false;
		lastChild.resize(depth + 2, none);
		lastChild[depth + 1] = none;
		if (depth > 0 && lastChild[depth] != none)
		{
			auto		named = at.find(nodes[lastChild[depth]].nextsibling);

			if (named != at.end() && named->second > i && nodes[named->second].parent == node.parent)
				return false;
		}
		lastChild[depth] = i;
		open.push_back(i);
	}
	forest->order.resize(n);
	for (size_t i = 0; i < n; i++)
	{
		forest->order[i] = i;
		if (nodes[i].depth == 0)
			forest->roots++;
	}
	return true;
}

/*
 * Orders one node's children: a chain starts at a child that no sibling's
 * nextsibling names and follows nextsibling.  Several chains (a rejected
 * program can leave them) come in ascending id order of their first child;
 * children on no chain (a cycle) come last, in ascending id order.
 */
std::vector<size_t>
siblingOrder(const std::vector<Node> &nodes, const std::vector<size_t> &kids)
{
	std::unordered_map<int, size_t> byId;
	std::unordered_set<int> named;

	for (size_t k : kids)
		byId.emplace(nodes[k].id, k);
	for (size_t k : kids)
		if (byId.count(nodes[k].nextsibling))
			named.insert(nodes[k].nextsibling);

	std::vector<size_t> sorted = kids;

	std::sort(sorted.begin(), sorted.end(),
			  [&](size_t a, size_t b) { return nodes[a].id < nodes[b].id; });

	std::vector<size_t> order;
	std::unordered_set<size_t> placed;

	for (size_t start : sorted)
	{
		if (named.count(nodes[start].id))
			continue;
		for (auto it = byId.find(nodes[start].id);
			 it != byId.end() && !placed.count(it->second);
			 it = byId.find(nodes[it->second].nextsibling))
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

}								/* namespace */

void
linkPreorder(Forest *forest)
{
	auto	   &nodes = forest->nodes;
	size_t		n = nodes.size();
	std::unordered_map<int, size_t> byId;

	for (size_t i = 0; i < n; i++)
		byId.emplace(nodes[i].id, i);

	std::vector<std::vector<size_t>> children(n);
	std::vector<size_t> roots;
	std::vector<size_t> ascending(n);

	for (size_t i = 0; i < n; i++)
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
		if (kids.size() > 1)
			kids = siblingOrder(nodes, kids);

	/*
	 * The preorder from each root; nodes on a cycle of parents are reached
	 * from no root: the lowest id of each such group becomes a root of its
	 * own.  A subtree's size is known once its last node is out.
	 */
	std::vector<bool> reached(n, false);
	std::vector<std::pair<size_t, int>> stack;	/* node, depth */

	forest->order.clear();
	forest->order.reserve(n);
	forest->size.assign(n, 1);
	forest->roots = 0;

	auto		walk = [&](size_t root) {
		stack.emplace_back(root, 0);
		while (!stack.empty())
		{
			auto [k, depth] = stack.back();

			stack.pop_back();
			if (reached[k])
				continue;
			reached[k] = true;
			nodes[k].depth = depth;
			forest->order.push_back(k);
			for (auto c = children[k].rbegin(); c != children[k].rend(); ++c)
				if (!reached[*c])
					stack.emplace_back(*c, depth + 1);
		}
		forest->roots++;
	};

	for (size_t r : roots)
		walk(r);
	for (size_t i : ascending)
		if (!reached[i])
			walk(i);

	/* sizes: each node's subtree is the run of deeper nodes after it */
	std::vector<size_t> open;

	for (size_t k = 0; k <= n; k++)
	{
		int			depth = k < n ? nodes[forest->order[k]].depth : 0;

		while (!open.empty() && nodes[forest->order[open.back()]].depth >= depth)
		{
			forest->size[forest->order[open.back()]] = (int) (k - open.back());
			open.pop_back();
		}
		if (k < n)
			open.push_back(k);
	}
}

bool
readTree(Connection &conn, const std::string &name, const std::string &text, const char *option,
		 bool inPreorder, Forest *forest)
{
	/*
	 * One statement: the verdict on every row (and on the one row of a
	 * program that made no node), then the nodes.  In source order of their
	 * first byte, ancestors first, the nodes are the forest's preorder: a
	 * node's text begins where its first child's begins, siblings follow one
	 * another in the text, and a leaf the parser never took up is made after
	 * the node it hangs from, later in the text than all of that node.
	 */
	Result		r(conn.query("SELECT c.error, t.* FROM " + conn.fn("parse_check") +
							 "($1) AS c(error) LEFT JOIN LATERAL " + conn.fn("parse_tree") +
							 "($1) AS t ON true" +
							 (inPreorder ? " ORDER BY t.start_line, t.start_col, t.depth, t.id" : ""),
							 {&text}));

	if (!r.ok() || r.rows() < 1)
	{
		conn.needs(r.res, option, "1.1");
		throw FileError{plainName(name) + ": " + conn.message(r.res)};
	}
	forest->positions = true;
	bool		ok = r.null(0, 0);

	if (!ok)
	{
		forest->rejection = r.value(0, 0);
		messagePosition(forest->rejection, &forest->rejectionLine, &forest->rejectionCol);
	}
	readNodes(r.res, true, forest);
	if (inPreorder && !serverPreorder(forest))
		linkPreorder(forest);
	return ok;
}

/* The lines of a text, without their newlines; an empty text is one empty line. */
std::vector<std::string>
splitLines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t		start = 0;

	while (start < text.size())
	{
		size_t		end = text.find('\n', start);

		if (end == std::string::npos)
			end = text.size();
		lines.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	if (lines.empty())
		lines.emplace_back();
	return lines;
}
