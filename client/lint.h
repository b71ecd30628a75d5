/*
 * lint.h
 *    quarvel-tree --lint (client/lint.cpp): every problem of each file from
 *    parse_diagnostics, as compiler-style lines, as JSON Lines, or as one
 *    SARIF 2.1.0 log for all the files; and the problems the explorer page
 *    lists.
 */
#ifndef QUARVEL_CLIENT_LINT_H
#define QUARVEL_CLIENT_LINT_H

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common.h"
#include "options.h"

/* One row of parse_diagnostics. */
struct Problem
{
	std::string severity;		/* "error" or "warning" */
	std::string rule;
	std::string message;
	int			startLine = 0;	/* lines and byte columns from 1, the end inclusive */
	int			startCol = 0;
	int			endLine = 0;
	int			endCol = 0;
	bool		syntax = false;	/* expected is given */
	std::vector<std::string> expected;
	std::string fingerprint;	/* 1.6: empty from an older server */
};

/* Whether --lint knows rule id; the ids it knows, for a message. */
bool		lintRuleKnown(const std::string &id);
std::string lintRuleIds();

/*
 * The problems of file name, whose text is text, from parse_diagnostics.
 * When the server lacks it (an extension before 1.4), raises Fatal saying
 * that option needs 1.4, or without an option returns false.  Raises
 * FileError for another error of the server.
 */
bool		readProblems(Connection &conn, const std::string &name, const std::string &text,
						 const char *option, std::vector<Problem> *problems);

/* The same, each problem handed to each as it is read (the client holds a batch at a time). */
bool		eachProblem(Connection &conn, const std::string &name, const std::string &text,
						const char *option, const std::function<void(const Problem &)> &each);

/* A problem's message as --lint shows it: a syntax error's followed by what was expected. */
std::string problemMessage(const Problem &p);

enum class LintFormat { lines, jsonl, sarif };

/*
 * A run of --lint: each file's problems written as they come, as lines, as
 * JSON Lines or as the results of the one SARIF log whose end finish
 * writes.
 */
class Lint
{
public:
	Lint(LintFormat format, const Options &o);

	/* Checks one file and writes its problems; false when one counts as an error. */
	bool		file(Connection &conn, const std::string &name, const std::string &text);

	/* The end of the SARIF log, once every file was checked (status: the run's exit status). */
	void		finish(int status);

private:
	void		sarifHead();
	std::map<std::string, std::string> sarifFixes(Connection &conn, const std::string &text,
												  const std::vector<size_t> &lineStarts, const std::string &uri);

	LintFormat	format_;
	bool		warningsAsErrors_;
	const Options &o_;
	/* --baseline: "URI\tFINGERPRINT" of each result of the earlier log */
	std::set<std::string> baseline_;
	bool		needsFingerprints_;	/* --baseline: a server before 1.6 will not do */
	long		leftOut_ = 0;	/* results past --max-results */
	bool		headWritten_ = false;	/* SARIF: the log up to its results */
	long		resultCount_ = 0;
	std::string toolVersion_;	/* SARIF: the extension's version */
};

#endif
