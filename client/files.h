/*
 * files.h
 *    What every mode of quarvel-tree does around its files (client/files.cpp):
 *    messages on standard error, the progress line, writing the output, and
 *    the loop over the files with its exit status.
 */
#ifndef QUARVEL_CLIENT_FILES_H
#define QUARVEL_CLIENT_FILES_H

#include <functional>
#include <string>
#include <vector>

/* Writes "quarvel-tree: message" on standard error, after what standard output holds. */
void		complain(const std::string &message);

/* Takes the progress line away before anything else is written. */
void		clearProgress();

/* Writes s to standard output. */
void		out(const std::string &s);

/*
 * Runs work on each file's text, on one connection; a file that cannot be
 * read or that the server refuses is reported and the next one goes on,
 * an error after which nothing can (no server) ends the run.  work returns
 * its verdict on the file; the exit status is exitFailed when a verdict was
 * false (every verdict with anyTrue), exitError after any error.
 */
int			eachFile(const std::vector<std::string> &files, bool anyTrue,
					 const std::function<bool(const std::string &, const std::string &)> &work);

#endif
