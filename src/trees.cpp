/*
 * trees.cpp
 *    A run of the front end over one program text and what the functions
 *    of one program text derive from it: positions, the rejection message,
 *    the forest of the nodes and their depths.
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
	*run = {};
	run->text = source;
	run->textLength = length;
	run->tail = endMark;
	run->tailLength = sizeof(endMark) - 1;
	run->spanLimit = length;
	run->store = store;
	run->output = false;
	frontParse(run);
	if (run->outcome == RUN_OUT_OF_MEMORY)
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("out of memory"),
				 errdetail("The parser's stack could not grow.")));
}

/* ----------------------------------------------------------------
 * Positions
 * ----------------------------------------------------------------
 */
void
linesInit(Lines *lines, const char *source, size_t length)
{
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
	if (atEnd)
		appendStringInfoString(s, "end of text");
	else
		appendQuoted(s, source + token.first, token.last - token.first + 1);
}

char *
rejection(const FrontRun *run, const char *source, size_t length, int32_t *line, int32_t *col)
{
	Lines		lines;
	StringInfoData s;
	uint32_t	at = run->errorAtEnd ? (uint32_t) length : run->errorAt.first;

	linesInit(&lines, source, length);
	lineAndColumn(&lines, at, line, col);
	linesFree(&lines);

	initStringInfo(&s);
	appendRejection(&s, run->outcome, *line, *col, source, run->errorAt, run->errorAtEnd);
	return s.data;
}

/* ----------------------------------------------------------------
 * The forest (see trees.h)
 * ----------------------------------------------------------------
 */

static int32_t
validParent(const NodeStore *store, int32_t id)
{
	int32_t		p = storeNode(store, id)->parent;

	return p >= 0 && p < store->count && p != id ? p : -1;
}

/* Marks depth from root down; returns nothing, depth[] of reached nodes set. */
static void
forestReach(Forest *f, int32_t root, int32_t *stack)
{
	int32_t		top = 0;

	f->depth[root] = 0;
	stack[top++] = root;
	while (top > 0)
	{
		int32_t		n = stack[--top];

		CHECK_FOR_INTERRUPTS();
		for (int32_t k = f->kidStart[n]; k < f->kidStart[n + 1]; k++)
		{
			int32_t		kid = f->kids[k];

			if (kid < 0 || f->depth[kid] >= 0)
				continue;
			f->depth[kid] = f->depth[n] + 1;
			stack[top++] = kid;
		}
	}
}

void
forestBuild(Forest *f, const NodeStore *store)
{
	int32_t		n = store->count;
	int32_t    *parent = (int32_t *) palloc_extended(sizeof(int32_t) * (n + 1), MCXT_ALLOC_HUGE);
	bool	   *flag = (bool *) palloc_extended(n + 1, MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
	int32_t    *order = (int32_t *) palloc_extended(sizeof(int32_t) * (n + 1), MCXT_ALLOC_HUGE);

	f->count = n;
	f->kidStart = (int32_t *) palloc_extended(sizeof(int32_t) * (n + 2), MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
	f->kids = (int32_t *) palloc_extended(sizeof(int32_t) * (n + 1), MCXT_ALLOC_HUGE);
	f->roots = (int32_t *) palloc_extended(sizeof(int32_t) * (n + 1), MCXT_ALLOC_HUGE);
	f->depth = (int32_t *) palloc_extended(sizeof(int32_t) * (n + 1), MCXT_ALLOC_HUGE);
	f->rootCount = 0;

	for (int32_t i = 0; i < n; i++)
	{
		parent[i] = validParent(store, i);
		if (parent[i] < 0)
			f->roots[f->rootCount++] = i;
		else
			f->kidStart[parent[i] + 1]++;
	}
	for (int32_t i = 0; i < n; i++)
		f->kidStart[i + 1] += f->kidStart[i];
	/* children in ascending id order first */
	{
		int32_t    *fill = order;

		memcpy(fill, f->kidStart, sizeof(int32_t) * n);
		for (int32_t i = 0; i < n; i++)
			if (parent[i] >= 0)
				f->kids[fill[parent[i]]++] = i;
	}

	/* then each node's children in sibling order; flag marks named kids */
	for (int32_t i = 0; i < n; i++)
	{
		int32_t		ns = storeNode(store, i)->nextsibling;

		if (parent[i] >= 0 && ns >= 0 && ns < n && parent[ns] == parent[i])
			flag[ns] = true;
	}
	for (int32_t p = 0; p < n; p++)
	{
		int32_t		from = f->kidStart[p],
					to = f->kidStart[p + 1],
					placed = 0;

		if (to - from < 2)
			continue;
		for (int32_t k = from; k < to; k++)
		{
			int32_t		start = f->kids[k];

			if (flag[start])
				continue;
			for (int32_t c = start; c >= 0 && c < n && parent[c] == p;
				 c = storeNode(store, c)->nextsibling)
			{
				/* placed kids get parent -2 until the node is done */
				order[from + placed++] = c;
				parent[c] = -2;
			}
		}
		for (int32_t k = from; k < to; k++)
			if (parent[f->kids[k]] == p)
				order[from + placed++] = f->kids[k];
		for (int32_t k = from; k < to; k++)
		{
			f->kids[k] = order[k];
			parent[order[k]] = p;
		}
	}

	/* depth from every root; what no root reaches starts roots of its own */
	for (int32_t i = 0; i < n; i++)
		f->depth[i] = -1;
	int32_t		rootsBefore = f->rootCount;

	for (int32_t r = 0; r < rootsBefore; r++)
		forestReach(f, f->roots[r], order);
	for (int32_t i = 0; i < n; i++)
	{
		if (f->depth[i] >= 0)
			continue;
		/* take i out of its parent's children */
		for (int32_t k = f->kidStart[parent[i]]; k < f->kidStart[parent[i] + 1]; k++)
			if (f->kids[k] == i)
				f->kids[k] = -1;
		f->roots[f->rootCount++] = i;
		forestReach(f, i, order);
	}
	pfree(parent);
	pfree(flag);
	pfree(order);
}

/*
 * The depth of every node.  A reduction makes its node after the nodes it
 * takes, so in a tree every parent has a higher id than its children, and
 * one pass from the newest node down meets each parent before its children.
 * Only the leftovers of a rejected program may name an older node as their
 * parent: then the forest gives the depths.
 */
int32_t *
treeDepths(const NodeStore *store)
{
	const int32_t count = store->count;

	for (int32_t id = 0; id < count; id++)
	{
		int32_t		parent = storeNode(store, id)->parent;

		if (parent >= 0 && parent <= id)
		{
			Forest		forest;

			forestBuild(&forest, store);
			return forest.depth;
		}
	}

	int32_t    *depth = (int32_t *) palloc_extended(sizeof(int32_t) * ((size_t) count + 1),
												  MCXT_ALLOC_HUGE);

	for (int32_t id = count - 1; id >= 0; id--)
	{
		int32_t		parent = storeNode(store, id)->parent;

		/* a parent that is no node of the run makes a root, as in the forest */
		depth[id] = parent >= 0 && parent < count ? depth[parent] + 1 : 0;
	}
	return depth;
}
