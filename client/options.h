/*
 * options.h
 *    quarvel-tree's command line (client/options.cpp): what a run does (its
 *    mode), how it writes it (its format) and the rest of its options, read
 *    with getopt_long from the one table that also gives each option's help
 *    and what it does not go with.
 */
#ifndef QUARVEL_CLIENT_OPTIONS_H
#define QUARVEL_CLIENT_OPTIONS_H

#include <string>
#include <vector>

/* exit codes */
constexpr int exitOk = 0;
constexpr int exitFailed = 1;	/* a program was rejected */
constexpr int exitError = 2;	/* anything else went wrong */

enum class Format { tree, rows, dot, json, html, tokens, source, jsonl, sarif };

/* What a run does with each file: the tree (the default), or what an option asks for. */
enum class Mode { tree, match, check, lint, similar, diff };

/* The run as the options ask for it. */
struct Options
{
	Mode		mode = Mode::tree;
	std::string modeOption;		/* the option that chose the mode, "--lint" */
	Format		format = Format::tree;
	bool		formatGiven = false;	/* --format was given */
	const char *connstr = nullptr;
	bool		positions = false;
	const char *pattern = nullptr;	/* --match */
	std::string at;				/* --at, without its '@' */
	bool		selftest = false;	/* --selftest: the page with its self-test */
	bool		warningsAsErrors = false;	/* --warnings-as-errors */
	/* --lint in CI */
	const char *baseline = nullptr;	/* --baseline: an earlier SARIF log */
	const char *category = nullptr;	/* --category: SARIF's runAutomationDetails.id */
	const char *sourceRoot = nullptr;	/* --source-root */
	std::vector<std::string> rules;	/* --rules: only these */
	std::vector<std::string> ignoreRules;	/* --ignore-rules */
	long		maxResults = 25000;	/* --max-results: of a SARIF run */
	bool		fix = false;	/* --fix */
	bool		unsafeFixes = false;	/* --unsafe-fixes */
	const char *threshold = nullptr;	/* --threshold */
	std::vector<std::string> files;
};

/*
 * The options and files of a command line.  --help prints the usage and
 * exits 0; an unknown option, a bad value or options that do not go
 * together print why and exit 2, before anything connects.
 */
Options		parseOptions(int argc, char **argv);

#endif
