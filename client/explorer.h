/*
 * explorer.h
 *    quarvel-tree --format=html: one self-contained page that shows each
 *    file's source beside its tree (client/explorer.cpp, the page itself in
 *    client/explorer.html).
 */
#ifndef QUARVEL_EXPLORER_H
#define QUARVEL_EXPLORER_H

#include <string>
#include <vector>

/*
 * Writes the page for files to standard output, the trees read with
 * parse_tree and parse_check (and parse_match when pattern is not null) on
 * one connection to connstr; with selftest the page carries its self-test
 * (client/explorer-selftest.js) for the tests; member, when not null, is one
 * more member of the page's data (--diff's "diff").  Returns the client's
 * exit status: 0 every program accepted, 1 some rejected, 2 any other error.
 */
int explorerPage(const char *connstr, const std::vector<std::string> &files, const char *pattern,
				 bool selftest, const std::string *member = nullptr);

#endif
