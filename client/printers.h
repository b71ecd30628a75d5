/*
 * printers.h
 *    What quarvel-tree prints of one file, by concern: its tree as an
 *    outline, rows, a graph or JSON (client/tree.cpp), the matches of a
 *    pattern (client/matches.cpp), its tokens and its canonical layout
 *    (client/text.cpp).  Each takes the file's name and text and returns
 *    its verdict on the file for eachFile (files.h); a file's name shows as
 *    plainName gives it wherever a line of plain text holds it.
 */
#ifndef QUARVEL_CLIENT_PRINTERS_H
#define QUARVEL_CLIENT_PRINTERS_H

#include <string>

#include "common.h"
#include "options.h"

/* The file's tree in o.format (tree, rows, dot, json); true when the program was accepted. */
bool		printFile(Connection &conn, const Options &o, const std::string &name, const std::string &text);

/* The matches of o.pattern in the file (--match); true when a line was printed. */
bool		printMatches(Connection &conn, const Options &o, const std::string &name,
						 const std::string &text);

/* The tokens of the file as rows with a header line (--format=tokens). */
bool		printTokens(Connection &conn, const Options &o, const std::string &name,
						const std::string &text);

/*
 * The file's canonical layout (--format=source), or with check its name
 * when it is not canonical (--check-format); false for that or a rejection.
 */
bool		printLayout(Connection &conn, const Options &o, const std::string &name,
						const std::string &text, bool check);

/* A field in COPY's text format: backslash, tab, newline and carriage return escaped. */
std::string rowField(const std::string &s);

#endif
