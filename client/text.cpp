/*
 * text.cpp
 *    quarvel-tree --format=tokens, --format=source and --check-format
 *    (printers.h): each whole file sent as one text to parse_tokens or
 *    format_program.
 */
#include <string>

#include <libpq-fe.h>

#include "common.h"
#include "files.h"
#include "printers.h"

namespace {


/* One statement over the whole text; option names what needs the function when it is missing. */
PGresult *
textQuery(Connection &conn, const std::string &name, const std::string &sql,
		  const std::string &text, const char *option)
{
	PGresult   *res = conn.query(sql, {&text});

	if (PQresultStatus(res) == PGRES_TUPLES_OK)
		return res;

	Result		failed(res);

	conn.needs(res, option, "1.3");
	throw FileError{plainName(name) + ": " + conn.message(res)};
}

}								/* namespace */

/* The tokens of one file, as rows with a header line. */
bool
printTokens(Connection &conn, const Options &o, const std::string &name, const std::string &text)
{
	Result		r(textQuery(conn, name, "SELECT n, kind, text, start_line, start_col, end_line, "
							"end_col FROM " + conn.fn("parse_tokens") + "($1)", text,
							"--format=tokens"));

	clearProgress();
	if (o.files.size() > 1)
		out("== " + plainName(name) + "\n");
	out("n\tkind\ttext\tposition\n");
	for (int i = 0; i < r.rows(); i++)
		out(r.value(i, 0) + '\t' + rowField(r.value(i, 1)) + '\t' + rowField(r.value(i, 2)) + '\t' +
			r.value(i, 3) + ':' + r.value(i, 4) + '-' + r.value(i, 5) + ':' + r.value(i, 6) + '\n');
	return true;
}

/* One file's canonical layout, or (check) its name when it is not canonical; false for that or a rejection. */
bool
printLayout(Connection &conn, const Options &o, const std::string &name, const std::string &text,
			bool check)
{
	Result		r(textQuery(conn, name, "SELECT " + conn.fn("format_program") + "($1), " +
							conn.fn("parse_check") + "($1)", text,
							check ? "--check-format" : "--format=source"));

	clearProgress();
	if (r.null(0, 0))
	{
		complain(plainName(name) + ": parse FAILED: " + r.value(0, 1));
		return false;
	}
	if (!check)
	{
		if (o.files.size() > 1)
			out("== " + plainName(name) + "\n");
		out(r.value(0, 0));
		return true;
	}
	if (r.value(0, 0) == text)
		return true;
	out(plainName(name) + "\n");
	return false;
}
