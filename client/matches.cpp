/*
 * matches.cpp
 *    quarvel-tree --match (printers.h): the matches of a pattern in a file,
 *    from parse_match, one line (or one JSON object) a match or, with --at,
 *    a captured node.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "common.h"
#include "files.h"
#include "printers.h"

namespace {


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

}								/* namespace */

/* Prints the matches of the pattern in one file; true when a line was printed. */
bool
printMatches(Connection &conn, const Options &o, const std::string &name, const std::string &text)
{
	const std::string pattern = o.pattern;

	{
		Result		c(conn.query("SELECT " + conn.fn("parse_check") + "($1)", {&text}));

		if (!c.ok())
		{
			conn.needs(c.res, "--match", "1.2");
			throw FileError{plainName(name) + ": " + conn.message(c.res)};
		}
		if (!c.null(0, 0))
			complain(plainName(name) + ": parse FAILED: " + c.value(0, 0) + "; searching the partial forest");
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
		if (state && strcmp(state, "42601") == 0)
			throw Fatal{conn.message(r.res)};
		conn.close();
		throw FileError{plainName(name) + ": " + conn.message(r.res)};
	}

	std::vector<size_t> lineStarts{0};

	for (size_t i = 0; i < text.size(); i++)
		if (text[i] == '\n')
			lineStarts.push_back(i + 1);

	int			rows = r.rows();
	bool		printed = false;
	auto		shownAt = [&](int row, int col) {
		return nodeTextAt(text, lineStarts, r.number(row, col), r.number(row, col + 1),
						  r.number(row, col + 2), r.number(row, col + 3));
	};

	/* a line for the node whose place, kind and text lead it (columns from: its first) */
	auto		line = [&](int first, int row, int from, const char *nodename) {
		std::string shown = shownAt(row, from);

		if (o.format == Format::json)
			return "{\"file\":" + jsonString(name) + ",\"match\":" + r.text(first, 0) +
				",\"line\":" + r.text(row, from) + ",\"col\":" + r.text(row, from + 1) +
				",\"end_line\":" + r.text(row, from + 2) + ",\"end_col\":" +
				r.text(row, from + 3) + ",\"nodename\":" + jsonString(nodename) +
				",\"text\":" + jsonString(shown) + ",\"captures\":" + r.text(first, 6) + "}\n";
		std::string s = plainName(name) + ":" + r.text(row, from) + ":" + r.text(row, from + 1) + ": " + nodename + " " + shown;
		for (int c = first; c < rows && r.number(c, 0) == r.number(first, 0); c++)
			if (!r.null(c, 7))
				s += std::string(" @") + r.text(c, 7) + "=" + shownAt(c, 8);
		return s + "\n";
	};

	for (int first = 0, next = 0; first < rows; first = next)
	{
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
					out(line(first, c, 8, r.text(c, 12)));
					printed = true;
				}
	}
	return printed;
}
