/*
 * stateless.cpp
 *    The functions of one program text: parse_tree, parse_check and
 *    parse_tree_json.  Each call runs the front end over its argument with a
 *    node store of its own, in the call's memory, and writes nothing to the
 *    server's standard output or error.  The cycle's state is never touched.
 */
#include <cstdio>
#include <cstring>

#include "frontend.h"
#include "rows.h"

extern "C" {
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/jsonb.h"
#include "utils/memutils.h"
#include "utils/numeric.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(parse_tree);
PG_FUNCTION_INFO_V1(parse_check);
PG_FUNCTION_INFO_V1(parse_tree_json);
}

/* What the cycle's text would hold after the program: its blank and "." */
static const char endMark[] = " .";

/* ----------------------------------------------------------------
 * One run over one program
 * ----------------------------------------------------------------
 */

/* Runs the front end over source; store null makes no nodes. */
static void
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
 * Positions: line and column of a byte offset
 * ----------------------------------------------------------------
 */
typedef struct Lines
{
	uint32_t   *starts;			/* offset of the first byte of each line */
	uint32_t	count;
	uint32_t	hint;			/* the line found last: the next offset is usually near */
} Lines;

static void
linesInit(Lines *lines, const char *source, size_t length)
{
	uint32_t	count = 1;

	for (const char *p = source, *end = source + length;
		 (p = (const char *) memchr(p, '\n', end - p)) != nullptr; p++)
		count++;
	lines->starts = (uint32_t *) palloc_extended(count * sizeof(uint32_t), MCXT_ALLOC_HUGE);
	lines->count = count;
	lines->hint = 0;
	lines->starts[0] = 0;
	uint32_t	k = 1;

	for (const char *p = source, *end = source + length;
		 (p = (const char *) memchr(p, '\n', end - p)) != nullptr; p++)
		lines->starts[k++] = (uint32_t) (p - source + 1);
}

/* 1-based line and column (in bytes) of offset. */
static void
lineAndColumn(Lines *lines, uint32_t offset, int32_t *line, int32_t *col)
{
	uint32_t	lo = 0,
				hi = lines->count,
				h = lines->hint;

	/*
	 * Nodes of neighbouring ids lie near each other in the text: try the line
	 * found last and its neighbours before searching.
	 */
	if (lines->starts[h] <= offset)
	{
		if (h + 1 == hi || offset < lines->starts[h + 1])
			lo = h, hi = h + 1;
		else if (h + 2 == hi || offset < lines->starts[h + 2])
			lo = h + 1, hi = h + 2;
		else
			lo = h + 1;
	}
	else if (h > 0 && lines->starts[h - 1] <= offset)
		lo = h - 1, hi = h;
	else
		hi = h;
	/* the last line that starts at or before offset */
	while (hi - lo > 1)
	{
		uint32_t	mid = lo + (hi - lo) / 2;

		if (lines->starts[mid] <= offset)
			lo = mid;
		else
			hi = mid;
	}
	lines->hint = lo;
	*line = (int32_t) lo + 1;
	*col = (int32_t) (offset - lines->starts[lo]) + 1;
}

/* ----------------------------------------------------------------
 * Why a program was rejected, in one line
 * ----------------------------------------------------------------
 */
static constexpr size_t tokenShown = 40;

static char *
rejection(const FrontRun *run, const char *source, size_t length, int32_t *line, int32_t *col)
{
	Lines		lines;
	StringInfoData s;
	uint32_t	at = run->errorAtEnd ? (uint32_t) length : run->errorAt.first;

	linesInit(&lines, source, length);
	lineAndColumn(&lines, at, line, col);
	pfree(lines.starts);

	initStringInfo(&s);
	if (run->outcome == RUN_SYNTAX_ERROR)
		appendStringInfo(&s, "syntax error at line %d, column %d: unexpected ", *line, *col);
	else
		appendStringInfo(&s, "nesting deeper than the parser's stack at line %d, column %d: ",
						 *line, *col);
	if (run->errorAtEnd)
		appendStringInfoString(&s, "end of text");
	else
	{
		size_t		n = run->errorAt.last - run->errorAt.first + 1;

		appendStringInfoChar(&s, '"');
		appendBinaryStringInfo(&s, source + run->errorAt.first, n > tokenShown ? tokenShown : n);
		if (n > tokenShown)
			appendStringInfoString(&s, "...");
		appendStringInfoChar(&s, '"');
	}
	return s.data;
}

/* ----------------------------------------------------------------
 * The forest of a run's nodes
 *
 * Every node whose parent is -1 or no node of the run is a root; roots come
 * in ascending id order.  A node's children follow their nextsibling chains,
 * each chain from a child that no sibling names, chains in ascending id
 * order of their first child, children on no chain last.  Nodes that no root
 * reaches (a cycle of parents) make the lowest id of each group a root.
 * ----------------------------------------------------------------
 */
typedef struct Forest
{
	int32_t		count;
	int32_t    *kidStart;		/* children of n: kids[kidStart[n] .. kidStart[n + 1]) */
	int32_t    *kids;
	int32_t    *roots;
	int32_t		rootCount;
	int32_t    *depth;			/* ancestors of each node */
} Forest;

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

static void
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

/* ----------------------------------------------------------------
 * parse_tree(source text) -> SETOF node rows with depth and positions
 * ----------------------------------------------------------------
 */
static constexpr int treeColumns = nodeColumns + 5;

extern "C" PGDLLEXPORT Datum
parse_tree(PG_FUNCTION_ARGS)
{
	text	   *arg = PG_GETARG_TEXT_PP(0);
	const char *source = VARDATA_ANY(arg);
	size_t		length = VARSIZE_ANY_EXHDR(arg);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	InitMaterializedSRF(fcinfo, 0);

	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel tree",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	NodeStore  *store = storeCreate(callContext, "quarvel tree nodes", true);
	FrontRun	run;

	runProgram(&run, source, length, store);

	Forest		forest;
	Lines		lines;
	RowValues	rv;
	RowFormer	former;

	forestBuild(&forest, store);
	linesInit(&lines, source, length);
	rowValuesInit(&rv);
	rowFormerInit(&former, rsinfo->setDesc);

	for (int32_t id = store->count - 1; id >= 0; id--)
	{
		Datum		values[treeColumns];
		bool		nulls[treeColumns];
		const Span *span = storeSpan(store, id);
		int32_t		line,
					col;

		if ((id & 1023) == 0)
			CHECK_FOR_INTERRUPTS();
		nodeRowValues(&rv, storeNode(store, id), id, values, nulls);
		values[8] = Int32GetDatum(forest.depth[id]);
		lineAndColumn(&lines, span->first, &line, &col);
		values[9] = Int32GetDatum(line);
		values[10] = Int32GetDatum(col);
		lineAndColumn(&lines, span->last, &line, &col);
		values[11] = Int32GetDatum(line);
		values[12] = Int32GetDatum(col);
		for (int i = nodeColumns; i < treeColumns; i++)
			nulls[i] = false;
		tuplestore_puttuple(rsinfo->setResult, rowForm(&former, values, nulls));
	}

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	return (Datum) 0;
}

/* ----------------------------------------------------------------
 * parse_check(source text) -> text: null when accepted, else why and where
 * ----------------------------------------------------------------
 */
extern "C" PGDLLEXPORT Datum
parse_check(PG_FUNCTION_ARGS)
{
	text	   *arg = PG_GETARG_TEXT_PP(0);
	const char *source = VARDATA_ANY(arg);
	size_t		length = VARSIZE_ANY_EXHDR(arg);
	FrontRun	run;
	int32_t		line,
				col;

	runProgram(&run, source, length, nullptr);
	if (run.outcome == RUN_ACCEPTED)
		PG_RETURN_NULL();
	PG_RETURN_TEXT_P(cstring_to_text(rejection(&run, source, length, &line, &col)));
}

/* ----------------------------------------------------------------
 * parse_tree_json(source text) -> jsonb
 * ----------------------------------------------------------------
 */
static void
pushKey(JsonbParseState **state, const char *key)
{
	JsonbValue	v;

	v.type = jbvString;
	v.val.string.val = (char *) key;
	v.val.string.len = strlen(key);
	pushJsonbValue(state, WJB_KEY, &v);
}

static void
pushString(JsonbParseState **state, const char *key, const char *s, size_t len)
{
	JsonbValue	v;

	pushKey(state, key);
	v.type = jbvString;
	v.val.string.val = (char *) s;
	v.val.string.len = (int) len;
	pushJsonbValue(state, WJB_VALUE, &v);
}

static void
pushInt(JsonbParseState **state, const char *key, int32_t n)
{
	JsonbValue	v;

	pushKey(state, key);
	v.type = jbvNumeric;
	v.val.numeric = int64_to_numeric(n);
	pushJsonbValue(state, WJB_VALUE, &v);
}

/* Opens node n's object, up to the opening of its children array. */
static void
pushNodeHead(JsonbParseState **state, const NodeStore *store, Lines *lines, int32_t n)
{
	const Tuple *node = storeNode(store, n);
	NodeKind	kind = nodeKind(node);
	const Span *span = storeSpan(store, n);
	int32_t		line,
				col;

	pushJsonbValue(state, WJB_BEGIN_OBJECT, nullptr);
	pushInt(state, "id", n);
	pushString(state, "nodename", kindNames[kind], strlen(kindNames[kind]));
	pushString(state, "op", kindIsLeaf(kind) ? "a" : "-", 1);
	if (kindIsLeaf(kind))
		pushString(state, "content", node->content, strnlen(node->content, textCut));
	lineAndColumn(lines, span->first, &line, &col);
	pushInt(state, "start_line", line);
	pushInt(state, "start_col", col);
	lineAndColumn(lines, span->last, &line, &col);
	pushInt(state, "end_line", line);
	pushInt(state, "end_col", col);
	pushKey(state, "children");
	pushJsonbValue(state, WJB_BEGIN_ARRAY, nullptr);
}

/* Node root and everything below it, without recursion (trees can be deep). */
static void
pushTree(JsonbParseState **state, const NodeStore *store, Lines *lines,
		 const Forest *f, int32_t root, int32_t *stack, int32_t *next)
{
	int32_t		top = 0;

	pushNodeHead(state, store, lines, root);
	stack[top] = root;
	next[top++] = f->kidStart[root];
	while (top > 0)
	{
		int32_t		n = stack[top - 1];

		if (next[top - 1] == f->kidStart[n + 1])
		{
			pushJsonbValue(state, WJB_END_ARRAY, nullptr);
			pushJsonbValue(state, WJB_END_OBJECT, nullptr);
			top--;
			continue;
		}
		int32_t		kid = f->kids[next[top - 1]++];

		if (kid < 0)
			continue;
		CHECK_FOR_INTERRUPTS();
		pushNodeHead(state, store, lines, kid);
		stack[top] = kid;
		next[top++] = f->kidStart[kid];
	}
}

extern "C" PGDLLEXPORT Datum
parse_tree_json(PG_FUNCTION_ARGS)
{
	text	   *arg = PG_GETARG_TEXT_PP(0);
	const char *source = VARDATA_ANY(arg);
	size_t		length = VARSIZE_ANY_EXHDR(arg);
	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel tree",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	NodeStore  *store = storeCreate(callContext, "quarvel tree nodes", true);
	FrontRun	run;
	Forest		forest;
	Lines		lines;
	JsonbParseState *state = nullptr;
	JsonbValue *result;
	bool		ok;

	runProgram(&run, source, length, store);
	ok = run.outcome == RUN_ACCEPTED;
	forestBuild(&forest, store);
	linesInit(&lines, source, length);

	int32_t    *stack = (int32_t *) palloc_extended(sizeof(int32_t) * (store->count + 1), MCXT_ALLOC_HUGE);
	int32_t    *next = (int32_t *) palloc_extended(sizeof(int32_t) * (store->count + 1), MCXT_ALLOC_HUGE);

	pushJsonbValue(&state, WJB_BEGIN_OBJECT, nullptr);
	pushString(&state, "result", ok ? "OK" : "FAILED", ok ? 2 : 6);
	if (ok && forest.rootCount == 1)
	{
		pushKey(&state, "tree");
		pushTree(&state, store, &lines, &forest, forest.roots[0], stack, next);
	}
	else
	{
		if (!ok)
		{
			int32_t		line,
						col;
			char	   *why = rejection(&run, source, length, &line, &col);

			pushKey(&state, "error");
			pushJsonbValue(&state, WJB_BEGIN_OBJECT, nullptr);
			pushString(&state, "message", why, strlen(why));
			pushInt(&state, "line", line);
			pushInt(&state, "col", col);
			pushJsonbValue(&state, WJB_END_OBJECT, nullptr);
		}
		pushKey(&state, "forest");
		pushJsonbValue(&state, WJB_BEGIN_ARRAY, nullptr);
		for (int32_t r = 0; r < forest.rootCount; r++)
			pushTree(&state, store, &lines, &forest, forest.roots[r], stack, next);
		pushJsonbValue(&state, WJB_END_ARRAY, nullptr);
	}
	result = pushJsonbValue(&state, WJB_END_OBJECT, nullptr);

	MemoryContextSwitchTo(previous);
	Jsonb	   *jsonb = JsonbValueToJsonb(result);

	MemoryContextDelete(callContext);
	PG_RETURN_JSONB_P(jsonb);
}
