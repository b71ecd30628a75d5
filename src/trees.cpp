/*
 * trees.cpp
 *    A run of the front end over one program text and what the functions
 *    of one program text derive from it: positions and the rejection
 *    message.
 */
#include <cstdio>
#include <cstring>

#include "trees.h"

extern "C" {
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "utils/memutils.h"
}

/* What the cycle's text would hold after the program: its blank and "." */
static const char endMark[] = " .";

/* ----------------------------------------------------------------
 * One run over one program
 * ----------------------------------------------------------------
 */

/* Runs the front end over source; store null makes no nodes. */
void
runProgram(FrontRun *run, const char *source, size_t length, NodeStore *store)
{
	runProgramIn(run, source, length, MODE_NODES, store, nullptr, nullptr);
}

// Clears the whole run first, so nothing from an earlier parse carries over. A syntax error or a
// stack at its limit stays in run->outcome for the caller to read; running out of memory is the
// one outcome raised here as an ERROR.
void
runProgramIn(FrontRun *run, const char *source, size_t length, RunMode mode, NodeStore *store,
			 ShapeCodes *shape, FunctionSink *functions)
{
	*run = {};
	run->text = source;
	run->textLength = length;
	run->tail = endMark;
	// The size without the terminating NUL: 2 bytes.
	run->tailLength = sizeof(endMark) - 1;
	run->spanLimit = length;
	run->store = store;
	run->output = false;
	run->mode = mode;
	run->shape = shape;
	run->functions = functions;
	frontParse(run);
	if (run->outcome == RUN_OUT_OF_MEMORY)
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("out of memory"),
				 errdetail("The parser's stack could not grow.")));
}

/* the nodes whose arrays a function keeps for its next call: some 14 MB */
static constexpr size_t keptViewNodes = 1024 * 1024;

// Must precede each run that reuses shape: it resets the count but keeps the arrays and their
// room. A zeroed record, new or left by viewRunEnd, has room 0 and gets its first arrays here.
void
viewRunStart(ShapeCodes *shape, MemoryContext context)
{
	shape->count = 0;
	shape->viewParts = true;
	if (shape->room == 0)
	{
		// The arrays must outlive this call, so they are made while the caller's longer-lived
		// context is current.
		MemoryContext previous = MemoryContextSwitchTo(context);

		shapeGrow(shape);
		MemoryContextSwitchTo(previous);
	}
}

void
viewRunEnd(ShapeCodes *shape)
{
	// Judges by the room allocated, not the nodes used, so a short program keeps arrays that are
	// within the limit.
	if (shape->room <= keptViewNodes)
		return;
	pfree(shape->codes);
	pfree(shape->descendants);
	pfree(shape->fields);
	pfree(shape->spans);
	*shape = {};
}

/* ----------------------------------------------------------------
 * Positions
 * ----------------------------------------------------------------
 */
void
linesInit(Lines *lines, const char *source, size_t length)
{
	// One line more than there are newlines: empty text has one line, and text ending in a newline
	// has an empty last line.
	uint32_t	count = 1;

	for (const char *p = source, *end = source + length;
		 (p = (const char *) memchr(p, '\n', end - p)) != nullptr; p++)
		count++;
	lines->starts = (uint32_t *) palloc_extended(count * sizeof(uint32_t), MCXT_ALLOC_HUGE);
	lines->count = count;
	lines->starts[0] = 0;
	uint32_t	k = 1;

	for (const char *p = source, *end = source + length;
		 (p = (const char *) memchr(p, '\n', end - p)) != nullptr; p++)
		lines->starts[k++] = (uint32_t) (p - source + 1);

	// The extra stretch gives the end-of-text offset an entry too: length 128 makes 3 stretches,
	// and offset 128 falls in stretch 2.
	lines->stretches = (length >> stretchShift) + 1;
	lines->stretchLine = (uint32_t *) palloc_extended(lines->stretches * sizeof(uint32_t),
													  MCXT_ALLOC_HUGE);
	uint32_t	line = 0;

	for (size_t c = 0; c < lines->stretches; c++)
	{
		size_t		at = c << stretchShift;

		while (line + 1 < count && lines->starts[line + 1] <= at)
			line++;
		lines->stretchLine[c] = line;
	}
}

void
linesFree(Lines *lines)
{
	pfree(lines->starts);
	pfree(lines->stretchLine);
}

/* ----------------------------------------------------------------
 * Why a program was rejected, in one line
 * ----------------------------------------------------------------
 */
static constexpr size_t tokenShown = 40;

void
appendQuoted(StringInfo s, const char *text, size_t n)
{
	appendStringInfoChar(s, '"');
	appendBinaryStringInfo(s, text, n > tokenShown ? tokenShown : n);
	if (n > tokenShown)
		appendStringInfoString(s, "...");
	appendStringInfoChar(s, '"');
}

void
appendRejection(StringInfo s, RunOutcome outcome, int32_t line, int32_t col, const char *source,
				const Span &token, bool atEnd)
{
	if (outcome == RUN_SYNTAX_ERROR)
		appendStringInfo(s, "syntax error at line %d, column %d: unexpected ", line, col);
	else
		appendStringInfo(s, "nesting deeper than the parser's stack at line %d, column %d: ",
						 line, col);
	// At the end of the text the token is not read. Otherwise its last byte is inclusive, hence
	// the + 1.
	if (atEnd)
		appendStringInfoString(s, "end of text");
	else
		appendQuoted(s, source + token.first, token.last - token.first + 1);
}

// Sets line and col before the message uses them. The returned string is palloc'd in the current
// memory context, separate from the line index freed here.
char *
rejection(const FrontRun *run, const char *source, size_t length, int32_t *line, int32_t *col)
{
	Lines		lines;
	StringInfoData s;
	// An error at the end is placed one past the last byte, so after a final newline it is column
	// 1 of the next line.
	uint32_t	at = run->errorAtEnd ? (uint32_t) length : run->errorAt.first;

	linesInit(&lines, source, length);
	lineAndColumn(&lines, at, line, col);
	linesFree(&lines);

	initStringInfo(&s);
	appendRejection(&s, run->outcome, *line, *col, source, run->errorAt, run->errorAtEnd);
	return s.data;
}
