/*
 * tree.cpp
 *    A file's tree as quarvel-tree prints it (printers.h): read through one
 *    parse cycle (genLexerStream per line, parse, "extract") or, with
 *    --positions, from parse_tree and parse_check, then written as an
 *    indented outline, as rows, as a Graphviz graph or as JSON.  The
 *    outline, the JSON and the graph walk the forest once, in preorder
 *    (common.h).
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "common.h"
#include "files.h"
#include "printers.h"

namespace {


/* Sends one file through a cycle, genLexerStream once per line; true when parse answered OK. */
bool
cycle(Connection &conn, const std::string &name, const std::string &text, Forest *forest)
{
	auto		lines = splitLines(text);
	const std::string append = "SELECT " + conn.fn("genLexerStream") + "($1::text, ''::text)";

	for (size_t i = 0; i < lines.size(); i++)
	{
		Result		r(conn.query(append, {&lines[i]}));

		if (!r.ok())
		{
			std::string message = conn.message(r.res);

			conn.close();
			throw FileError{plainName(name) + ":" + std::to_string(i + 1) + ": " + message};
		}
	}

	bool		ok;

	{
		Result		r(conn.query("SELECT " + conn.fn("parse") + "()", {}));

		if (!r.ok() || r.rows() != 1)
		{
			std::string message = "parse() failed: " + conn.message(r.res);

			conn.close();
			throw FileError{plainName(name) + ": " + message};
		}
		ok = strcmp(r.text(0, 0), "OK") == 0;
	}

	Result		r(conn.query("SELECT * FROM " + conn.fn("\"extract\"") + "()", {}));

	if (!r.ok())
	{
		const char *state = PQresultErrorField(r.res, PG_DIAG_SQLSTATE);
		const char *primary = PQresultErrorField(r.res, PG_DIAG_MESSAGE_PRIMARY);

		/* a rejected program that made no node leaves nothing to extract */
		if (!ok && state && strcmp(state, "0A000") == 0 && primary &&
			strcmp(primary, "head is NULL") == 0)
			return false;
		std::string message = "\"extract\"() failed: " + conn.message(r.res);

		conn.close();
		throw FileError{plainName(name) + ": " + message};
	}
	readNodes(r.res, false, forest);
	return ok;
}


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

	for (size_t k : forest.order)
	{
		const Node &n = forest.nodes[k];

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

}								/* namespace */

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

namespace {

void
printRows(const Forest &forest)
{
	out(forest.positions
		? "id\tversion\trefversion\top\tcontent\tnodename\tnextsibling\tparent\tposition\n"
		: "id\tversion\trefversion\top\tcontent\tnodename\tnextsibling\tparent\n");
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
	const auto &nodes = forest.nodes;

	const std::string shown = validUtf8(name);	/* a graph is UTF-8 text */

	out("digraph " + dotString(shown) + " {\n");
	out("  graph [ordering=out, label=" +
		dotString(shown + (ok ? "" : " (parse FAILED: partial forest)")) + ", labelloc=t, fontname=\"Helvetica\"];\n");
	out("  node [shape=box, style=\"rounded\", fontname=\"Helvetica\"];\n");
	out("  edge [arrowhead=none];\n");

	/* the edges in preorder, so each parent's come in sibling order */
	std::vector<std::pair<size_t, size_t>> edges;	/* parent, child */
	std::vector<size_t> path;

	for (size_t k : forest.order)
	{
		path.resize(nodes[k].depth);
		if (!path.empty())
			edges.emplace_back(path.back(), k);
		path.push_back(k);
	}

	std::vector<size_t> byId(nodes.size());

	for (size_t i = 0; i < nodes.size(); i++)
		byId[i] = i;
	std::sort(byId.begin(), byId.end(),
			  [&](size_t a, size_t b) { return nodes[a].id < nodes[b].id; });
	for (size_t n : byId)
	{
		const Node &r = nodes[n];
		std::string at = forest.positions ? "\n" + position(r) : std::string();

		if (r.leaf())
			out("  n" + std::to_string(r.id) + " [label=" + dotString(r.nodename + "\n" + r.content + at) +
				", shape=ellipse, style=filled, fillcolor=\"#fff2b3\"];\n");
		else
			out("  n" + std::to_string(r.id) + " [label=" + dotString(r.nodename + at) + "];\n");
	}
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
	int			open = 0;		/* nodes whose children are being written */
	int			before = -1;	/* the depth of the node written last */

	for (size_t k : forest.order)
	{
		const Node &r = forest.nodes[k];

		for (; open > r.depth; open--)
			out("]}");
		if (before >= r.depth)
			out(",");
		out(jsonMembers(forest, r) + ",\"children\":[");
		open++;
		before = r.depth;
	}
	for (; open > 0; open--)
		out("]}");
}

void
printJson(const std::string &name, const Forest &forest, bool ok)
{
	out("{\"file\":" + jsonString(name) + ",\"result\":" + jsonString(ok ? "OK" : "FAILED"));
	if (ok && forest.roots == 1)
	{
		out(",\"tree\":");
		printJsonNodes(forest);
	}
	else
	{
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

}								/* namespace */

/* One file's tree in the format asked for; true when the program was accepted. */
bool
printFile(Connection &conn, const Options &o, const std::string &name, const std::string &text)
{
	Forest		forest;
	bool		ok = o.positions ? readTree(conn, name, text, "--positions", o.format != Format::rows, &forest)
		: cycle(conn, name, text, &forest);

	if (!o.positions && o.format != Format::rows)
		linkPreorder(&forest);
	if (!ok && o.positions)
		complain(plainName(name) + ": parse FAILED: " + forest.rejection + "; printing the partial forest");
	else if (!ok)
		complain(plainName(name) + ": parse FAILED (a syntax error or the parser's stack limit); "
				 "printing the partial forest");
	clearProgress();

	bool		several = o.files.size() > 1;

	switch (o.format)
	{
		case Format::tree:
			if (several)
				out("== " + plainName(name) + "\n");
			printTree(forest);
			break;
		case Format::rows:
			if (several)
				out("== " + plainName(name) + "\n");
			printRows(forest);
			break;
		case Format::dot:
			if (several)
				out("// == " + plainName(name) + "\n");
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
