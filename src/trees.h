/*
 * trees.h
 *    What the functions of one program text (stateless.cpp) know of a run
 *    and its tree: running the front end over one text, the line and column
 *    of a byte, why a program was rejected, and the tree as a jsonb document
 *    (treejson.cpp).
 */
#ifndef QUARVEL_TREES_H
#define QUARVEL_TREES_H

#include "frontend.h"
#include "treeview.h"

extern "C" {
#include "lib/stringinfo.h"
#include "utils/jsonb.h"
}

/*
 * Runs the front end over source, ended with the mark the cycle adds to its
 * text; a null store makes no nodes.
 */
extern void runProgram(FrontRun *run, const char *source, size_t length, NodeStore *store);

/* ... in a mode of its own (frontend.h): MODE_SHAPE into shape, MODE_FUNCTIONS to functions */
extern void runProgramIn(FrontRun *run, const char *source, size_t length, RunMode mode,
						 NodeStore *store, ShapeCodes *shape, FunctionSink *functions);

/*
 * The arrays of a MODE_VIEW run that a function keeps from call to call
 * (in fn_extra), so that a call over a short program neither allocates nor
 * touches new pages: viewRunStart empties them (made in context the first
 * time) before a run, viewRunEnd gives back arrays grown past a few
 * megabytes after it (the next long program grows them again).
 */
extern void viewRunStart(ShapeCodes *shape, MemoryContext context);
extern void viewRunEnd(ShapeCodes *shape);

/* ----------------------------------------------------------------
 * Positions: line and column of a byte offset
 *
 * The line of an offset is found from the line that covers the start of its
 * 64-byte stretch of the text, a few lines ahead at most: the rows come in
 * an order that jumps about the text, where a search would miss the cache
 * on every step.
 * ----------------------------------------------------------------
 */
constexpr int stretchShift = 6;

typedef struct Lines
{
	uint32_t   *starts;			/* offset of the first byte of each line */
	uint32_t	count;
	uint32_t   *stretchLine;	/* the line of each stretch's first byte */
	size_t		stretches;
} Lines;

extern void linesInit(Lines *lines, const char *source, size_t length);
extern void linesFree(Lines *lines);

/* 1-based line and column (in bytes) of offset. */
static inline void
lineAndColumn(const Lines *lines, uint32_t offset, int32_t *line, int32_t *col)
{
	size_t		c = offset >> stretchShift;
	uint32_t	lo = lines->stretchLine[c < lines->stretches ? c : lines->stretches - 1];

	while (lo + 1 < lines->count && lines->starts[lo + 1] <= offset)
		lo++;
	*line = (int32_t) lo + 1;
	*col = (int32_t) (offset - lines->starts[lo]) + 1;
}

/*
 * Why the run over source was rejected, in one line (parse_check's text),
 * and the line and column it names.
 */
extern char *rejection(const FrontRun *run, const char *source, size_t length,
					   int32_t *line, int32_t *col);

/*
 * The same line for a token of source at line and col: a syntax error (any
 * other outcome: the stack's limit) at token, or at the end of the text.
 */
extern void appendRejection(StringInfo s, RunOutcome outcome, int32_t line, int32_t col,
							const char *source, const Span &token, bool atEnd);

/* text in double quotes, cut after its first 40 bytes ("..." follows) */
extern void appendQuoted(StringInfo s, const char *text, size_t n);

/*
 * The tree of a run over source as parse_tree_json's document, allocated in
 * resultContext; anything else it needs goes in the current context.  The
 * view has its children, and with structure its descendants and fields:
 * each node's object then names its field, descendants and operator (where
 * not null).
 */
extern Jsonb *treeDocument(const FrontRun *run, const TreeView *view, const char *source,
						   size_t length, MemoryContext resultContext, bool structure);

#endif							/* QUARVEL_TREES_H */
