/*
 * diff.h
 *    quarvel-tree --diff OLD NEW: what changed from one version's tree to
 *    the other's (parse_diff), as compilers' lines, as JSON Lines, or in the
 *    explorer page with the two versions side by side (client/diff.cpp).
 */
#ifndef QUARVEL_CLIENT_DIFF_H
#define QUARVEL_CLIENT_DIFF_H

#include <string>

#include "options.h"

/*
 * Diffs the files oldName and newName ("-": standard input) on one
 * connection to connstr and writes the actions in format (tree: lines,
 * jsonl, html: the page, with its self-test when selftest).  Returns the
 * client's exit status, as diff(1)'s: 0 the two trees are the same, 1 they
 * differ, 2 trouble.
 */
int			diffFiles(const char *connstr, const std::string &oldName, const std::string &newName,
					  Format format, bool selftest);

#endif
