/*
 * quarvel-tree.cpp
 *    A command-line client that sends source files through the quarvel
 *    extension (genLexerStream per line, parse, "extract") and prints the
 *    syntax tree it gets back as an outline, as rows, as a Graphviz graph or
 *    as JSON.  With --positions the rows come from parse_tree and
 *    parse_check instead (the whole file as one parameter), and every node
 *    carries the lines and columns of its first and last byte.
 *
 * The command line is read from one table of options (options.cpp); what a
 * run does is its mode (the tree, --match, --check-format, --lint,
 * --similar, --diff), how it writes it its format.  This file hands each mode
 * its files: the tree's printers by concern (printers.h), --lint (lint.h),
 * --similar (similar.h), --diff (diff.h) and the page (explorer.h).  See --help for the
 * usage and the exit codes.
 */
#include <cstdio>
#include <functional>

#include "common.h"
#include "diff.h"
#include "explorer.h"
#include "files.h"
#include "lint.h"
#include "options.h"
#include "printers.h"
#include "similar.h"

int
main(int argc, char **argv)
{
	Options		o = parseOptions(argc, argv);

	if (o.mode == Mode::similar)
		return similarFiles(o.connstr, o.files, o.threshold, o.format == Format::html);
	if (o.mode == Mode::diff)
		return diffFiles(o.connstr, o.files[0], o.files[1], o.format, o.selftest);
	if (o.format == Format::html)
		return explorerPage(o.connstr, o.files, o.pattern, o.selftest);

	static char outBuffer[1 << 16];

	setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

	Connection	conn(o.connstr);
	using namespace std::placeholders;

	switch (o.mode)
	{
		case Mode::match:
			return eachFile(o.files, true, std::bind(printMatches, std::ref(conn), std::cref(o), _1, _2));
		case Mode::check:
			return eachFile(o.files, false,
							std::bind(printLayout, std::ref(conn), std::cref(o), _1, _2, true));
		case Mode::lint:
			{
				Lint		lint(o.format == Format::jsonl ? LintFormat::jsonl
								 : o.format == Format::sarif ? LintFormat::sarif : LintFormat::lines, o);
				int			status = eachFile(o.files, false,
											  std::bind(&Lint::file, &lint, std::ref(conn), _1, _2));

				lint.finish(status);
				return status;
			}
		case Mode::tree:
		case Mode::similar:		/* similarFiles, above */
		case Mode::diff:		/* diffFiles, above */
			break;
	}
	switch (o.format)
	{
		case Format::tokens:
			return eachFile(o.files, false, std::bind(printTokens, std::ref(conn), std::cref(o), _1, _2));
		case Format::source:
			return eachFile(o.files, false,
							std::bind(printLayout, std::ref(conn), std::cref(o), _1, _2, false));
		default:
			return eachFile(o.files, false, std::bind(printFile, std::ref(conn), std::cref(o), _1, _2));
	}
}
