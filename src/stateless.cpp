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
/*
 * The line of an offset is found from the line that covers the start of its
 * 64-byte stretch of the text, a few lines ahead at most: the rows come in
 * an order that jumps about the text, where a search would miss the cache
 * on every step.
 */
constexpr int stretchShift = 6;

typedef struct Lines
{
	uint32_t   *starts;			/* offset of the first byte of each line */
	uint32_t	count;
	uint32_t   *stretchLine;	/* the line of each stretch's first byte */
	size_t		stretches;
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

static void
linesFree(Lines *lines)
{
	pfree(lines->starts);
	pfree(lines->stretchLine);
}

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
	linesFree(&lines);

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

/*
 * The depth of every node.  A reduction makes its node after the nodes it
 * takes, so in a tree every parent has a higher id than its children, and
 * one pass from the newest node down meets each parent before its children.
 * Only the leftovers of a rejected program may name an older node as their
 * parent: then the forest gives the depths.
 */
static int32_t *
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

	Lines		lines;
	RowValues	rv;
	RowFormer	former;
	int32_t    *depth = treeDepths(store);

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
		values[8] = Int32GetDatum(depth[id]);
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
 *
 * The document is laid out directly in jsonb's binary form (utils/jsonb.h),
 * byte for byte as the server lays out the same document read from its
 * text: a container is a header (its count and kind), one JEntry per
 * element (per key, then per value, for an object), then the elements'
 * bytes; an object's keys are sorted by length, then bytewise; numerics
 * and containers start at a multiple of 4 bytes, their zero padding
 * counting as part of them; every JB_OFFSET_STRIDE-th JEntry holds the end
 * offset of its element instead of its length.
 *
 * A node's object, its keys so sorted, is
 *   {"id", "op", ["content",] "end_col", "children", "end_line",
 *    "nodename", "start_col", "start_line"}
 * and all of it but the children has a size known from the node alone.
 * The first pass takes the size of every node's object bottom-up, the
 * second writes the document top-down into a buffer of exactly its size:
 * time and memory linear in the nodes, no recursion, and a document beyond
 * jsonb's limits refused before anything of it is written.
 * ----------------------------------------------------------------
 */

/* numeric's short format (utils/adt/numeric.c): flag, sign bit, weight */
static constexpr uint16_t numericShort = 0x8000;
static constexpr uint16_t numericShortNegative = 0x2000;

/*
 * The base-10000 digits of |v| into digit[], most significant first, the
 * trailing zero digits cut as the server cuts them; digit[count] is the
 * weight (digits before the decimal point, less one).  Returns the count.
 */
static inline int
numericDigits(int32_t v, int16_t digit[4])
{
	uint32_t	u = v < 0 ? 0u - (uint32_t) v : (uint32_t) v;
	int16_t		d[3] = {(int16_t) (u / 100000000), (int16_t) (u / 10000 % 10000), (int16_t) (u % 10000)};
	int			first = d[0] ? 0 : d[1] ? 1 : 2,
				last = 2;

	if (u == 0)
		return 0;
	while (d[last] == 0)
		last--;
	for (int i = first; i <= last; i++)
		digit[i - first] = d[i];
	digit[last - first + 1] = (int16_t) (2 - first);
	return last - first + 1;
}

/* Bytes of v as a numeric datum: varlena header, short header, digits */
static inline uint32_t
numericSize(int32_t v)
{
	int16_t		digit[4];

	return VARHDRSZ + sizeof(uint16_t) + sizeof(int16_t) * numericDigits(v, digit);
}

static inline char *
putNumeric(char *p, int32_t v)
{
	int16_t		digit[4];
	int			n = numericDigits(v, digit);
	uint16_t	head = numericShort;

	if (n > 0)
		head |= (uint16_t) digit[n] | (v < 0 ? numericShortNegative : 0);
	SET_VARSIZE(p, VARHDRSZ + sizeof(uint16_t) + sizeof(int16_t) * n);
	memcpy(p + VARHDRSZ, &head, sizeof(head));
	memcpy(p + VARHDRSZ + sizeof(head), digit, sizeof(int16_t) * n);
	return p + VARHDRSZ + sizeof(head) + sizeof(int16_t) * n;
}

static inline uint64_t
intAlign(uint64_t offset)
{
	return (offset + 3) & ~(uint64_t) 3;
}

/* Zero bytes up to a multiple of 4 from base (where the datum starts) */
static inline char *
putPadding(const char *base, char *p)
{
	while (((p - base) & 3) != 0)
		*p++ = 0;
	return p;
}

static inline char *
putBytes(char *p, const void *s, size_t n)
{
	memcpy(p, s, n);
	return p + n;
}

static inline char *
putWord(char *p, uint32_t w)
{
	return putBytes(p, &w, sizeof(w));
}

/*
 * The JEntry of element i of a container, of the given type and length
 * (its padding included); end runs over the elements' lengths.
 */
static inline char *
putEntry(char *p, int64_t i, uint32_t type, uint32_t length, uint32_t *end)
{
	*end += length;
	return putWord(p, i % JB_OFFSET_STRIDE == 0 ? type | *end | JENTRY_HAS_OFF : type | length);
}

/*
 * The layout of one object: its keys (sorted as jsonb sorts them) and each
 * value's type and length, from a start at a multiple of 4.
 */
static constexpr int maxKeys = 9;

typedef struct Layout
{
	int			keys;
	const char *keyText;		/* the keys, one after the other */
	const uint32_t *keyLength;
	uint32_t	type[maxKeys];
	uint32_t	length[maxKeys];	/* of each value, its padding included */
	uint64_t	size;			/* of the object so far */
} Layout;

static void
layoutStart(Layout *l, int keys, const char *keyText, const uint32_t *keyLength)
{
	l->keys = keys;
	l->keyText = keyText;
	l->keyLength = keyLength;
	l->size = sizeof(uint32_t) + sizeof(JEntry) * 2 * keys;
	for (int i = 0; i < keys; i++)
		l->size += keyLength[i];
}

/* The next value: type, its bytes, whether it starts at a multiple of 4 */
static inline void
layoutValue(Layout *l, int i, uint32_t type, uint64_t bytes, bool aligned)
{
	uint64_t	from = l->size;

	l->size = (aligned ? intAlign(l->size) : l->size) + bytes;
	l->type[i] = type;
	/* a length beyond JENTRY_OFFLENMASK is refused before it is written */
	l->length[i] = (uint32_t) Min(l->size - from, (uint64_t) JENTRY_OFFLENMASK);
}

/* The object's header, JEntries and keys */
static char *
putObjectHead(char *p, const Layout *l)
{
	uint32_t	end = 0;
	const char *key = l->keyText;

	p = putWord(p, (uint32_t) l->keys | JB_FOBJECT);
	for (int i = 0; i < l->keys; i++)
		p = putEntry(p, i, JENTRY_ISSTRING, l->keyLength[i], &end);
	for (int i = 0; i < l->keys; i++)
		p = putEntry(p, l->keys + i, l->type[i], l->length[i], &end);
	for (int i = 0; i < l->keys; i++)
	{
		p = putBytes(p, key, l->keyLength[i]);
		key += l->keyLength[i];
	}
	return p;
}

static void
jsonTooLarge()
{
	ereport(ERROR,
			(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
			 errmsg("tree of the program is too large for jsonb"),
			 errdetail("Its document would take more than %u bytes, the most a jsonb value holds.",
					   (unsigned) JENTRY_OFFLENMASK)));
}

/* A node's keys, with and without "content" */
static const char leafKeyText[] = "idopcontentend_colchildrenend_linenodenamestart_colstart_line";
static const uint32_t leafKeyLength[] = {2, 2, 7, 7, 8, 8, 8, 9, 10};
static const char nodeKeyText[] = "idopend_colchildrenend_linenodenamestart_colstart_line";
static const uint32_t nodeKeyLength[] = {2, 2, 7, 8, 8, 8, 9, 10};

/* What the document takes of each node besides the forest */
typedef struct JsonNode
{
	int32_t		startLine;
	int32_t		startCol;
	int32_t		endLine;
	int32_t		endCol;
	uint32_t	size;			/* bytes of its object, from an aligned start */
	int32_t		kidCount;		/* its children in the document */
} JsonNode;

typedef struct JsonTree
{
	const NodeStore *store;
	const Forest *forest;
	JsonNode   *node;
	char	   *base;			/* the datum being written */
} JsonTree;

/* Bytes of the array of n's children, from an aligned start */
static uint64_t
kidsArraySize(const JsonTree *t, int32_t n)
{
	const Forest *f = t->forest;
	uint64_t	size = sizeof(uint32_t) + sizeof(JEntry) * (uint64_t) t->node[n].kidCount;

	for (int32_t k = f->kidStart[n]; k < f->kidStart[n + 1]; k++)
		if (f->kids[k] >= 0)
			size = intAlign(size) + t->node[f->kids[k]].size;
	return size;
}

static void
nodeLayout(const JsonTree *t, int32_t n, Layout *l)
{
	const Tuple *node = storeNode(t->store, n);
	const JsonNode *j = &t->node[n];
	NodeKind	kind = nodeKind(node);
	int			v = 0;

	if (kindIsLeaf(kind))
		layoutStart(l, 9, leafKeyText, leafKeyLength);
	else
		layoutStart(l, 8, nodeKeyText, nodeKeyLength);
	layoutValue(l, v++, JENTRY_ISNUMERIC, numericSize(n), true);
	layoutValue(l, v++, JENTRY_ISSTRING, 1, false);
	if (kindIsLeaf(kind))
		layoutValue(l, v++, JENTRY_ISSTRING, strnlen(node->content, textCut), false);
	layoutValue(l, v++, JENTRY_ISNUMERIC, numericSize(j->endCol), true);
	layoutValue(l, v++, JENTRY_ISCONTAINER, kidsArraySize(t, n), true);
	layoutValue(l, v++, JENTRY_ISNUMERIC, numericSize(j->endLine), true);
	layoutValue(l, v++, JENTRY_ISSTRING, strlen(kindNames[kind]), false);
	layoutValue(l, v++, JENTRY_ISNUMERIC, numericSize(j->startCol), true);
	layoutValue(l, v++, JENTRY_ISNUMERIC, numericSize(j->startLine), true);
}

/*
 * Pass one: every node's positions and children, then the size of its
 * object, children before parents.  order gets room for every node.
 */
static void
treeSizes(JsonTree *t, Lines *lines, int32_t *order)
{
	const NodeStore *store = t->store;
	const Forest *f = t->forest;
	int32_t		placed = 0;

	for (int32_t id = 0; id < store->count; id++)
	{
		JsonNode   *j = &t->node[id];
		const Span *span = storeSpan(store, id);

		if ((id & 1023) == 0)
			CHECK_FOR_INTERRUPTS();
		lineAndColumn(lines, span->first, &j->startLine, &j->startCol);
		lineAndColumn(lines, span->last, &j->endLine, &j->endCol);
		j->kidCount = 0;
		for (int32_t k = f->kidStart[id]; k < f->kidStart[id + 1]; k++)
			j->kidCount += f->kids[k] >= 0;
	}

	/* breadth first from each root: every node before its children */
	for (int32_t r = 0; r < f->rootCount; r++)
	{
		int32_t		from = placed;

		order[placed++] = f->roots[r];
		for (int32_t i = from; i < placed; i++)
			for (int32_t k = f->kidStart[order[i]]; k < f->kidStart[order[i] + 1]; k++)
				if (f->kids[k] >= 0)
					order[placed++] = f->kids[k];
	}
	for (int32_t i = placed - 1; i >= 0; i--)
	{
		Layout		l;

		if ((i & 1023) == 0)
			CHECK_FOR_INTERRUPTS();
		nodeLayout(t, order[i], &l);
		if (l.size > JENTRY_OFFLENMASK)
			jsonTooLarge();
		t->node[order[i]].size = (uint32_t) l.size;
	}
}

/* Node n's object at p, up to its children's objects */
static char *
putNodeHead(const JsonTree *t, char *p, int32_t n)
{
	const Forest *f = t->forest;
	const Tuple *node = storeNode(t->store, n);
	const JsonNode *j = &t->node[n];
	bool		leaf = kindIsLeaf(nodeKind(node));
	Layout		l;
	uint64_t	size;
	uint32_t	end = 0;
	int64_t		i = 0;

	nodeLayout(t, n, &l);
	p = putObjectHead(p, &l);
	p = putNumeric(putPadding(t->base, p), n);
	p = putBytes(p, leaf ? "a" : "-", 1);
	if (leaf)
		p = putBytes(p, node->content, strnlen(node->content, textCut));
	p = putNumeric(putPadding(t->base, p), j->endCol);

	p = putPadding(t->base, p);
	p = putWord(p, (uint32_t) j->kidCount | JB_FARRAY);
	size = sizeof(uint32_t) + sizeof(JEntry) * (uint64_t) j->kidCount;
	for (int32_t k = f->kidStart[n]; k < f->kidStart[n + 1]; k++)
	{
		int32_t		kid = f->kids[k];
		uint64_t	from = size;

		if (kid < 0)
			continue;
		size = intAlign(size) + t->node[kid].size;
		p = putEntry(p, i++, JENTRY_ISCONTAINER, (uint32_t) (size - from), &end);
	}
	return p;
}

/* Node n's object after its children */
static char *
putNodeTail(const JsonTree *t, char *p, int32_t n)
{
	const JsonNode *j = &t->node[n];
	const char *name = kindNames[nodeKind(storeNode(t->store, n))];

	p = putNumeric(putPadding(t->base, p), j->endLine);
	p = putBytes(p, name, strlen(name));
	p = putNumeric(putPadding(t->base, p), j->startCol);
	p = putNumeric(putPadding(t->base, p), j->startLine);
	return p;
}

/* Pass two: node root and everything below it at p; returns the end */
static char *
putTree(const JsonTree *t, char *p, int32_t root, int32_t *stack, int32_t *next)
{
	const Forest *f = t->forest;
	int32_t		top = 0;
	uint32_t	entered = 0;

	p = putNodeHead(t, putPadding(t->base, p), root);
	stack[top] = root;
	next[top++] = f->kidStart[root];
	while (top > 0)
	{
		int32_t		n = stack[top - 1];

		if (next[top - 1] == f->kidStart[n + 1])
		{
			p = putNodeTail(t, p, n);
			top--;
			continue;
		}
		int32_t		kid = f->kids[next[top - 1]++];

		if (kid < 0)
			continue;
		if ((++entered & 1023) == 0)
			CHECK_FOR_INTERRUPTS();
		p = putNodeHead(t, putPadding(t->base, p), kid);
		stack[top] = kid;
		next[top++] = f->kidStart[kid];
	}
	return p;
}

/* The document's top-level keys, and the error object's */
static const char okKeyText[] = "treeresult";
static const uint32_t okKeyLength[] = {4, 6};
static const char failedKeyText[] = "errorforestresult";
static const uint32_t failedKeyLength[] = {5, 6, 6};
static const char forestKeyText[] = "forestresult";
static const uint32_t forestKeyLength[] = {6, 6};
static const char errorKeyText[] = "collinemessage";
static const uint32_t errorKeyLength[] = {3, 4, 7};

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
	JsonTree	tree;
	bool		ok;
	bool		single;
	char	   *why = nullptr;
	int32_t		errorLine = 0,
				errorCol = 0;

	runProgram(&run, source, length, store);
	ok = run.outcome == RUN_ACCEPTED;
	forestBuild(&forest, store);
	linesInit(&lines, source, length);
	single = ok && forest.rootCount == 1;
	if (!ok)
		why = rejection(&run, source, length, &errorLine, &errorCol);

	int32_t    *stack = (int32_t *) palloc_extended(sizeof(int32_t) * (store->count + 1), MCXT_ALLOC_HUGE);
	int32_t    *next = (int32_t *) palloc_extended(sizeof(int32_t) * (store->count + 1), MCXT_ALLOC_HUGE);

	tree.store = store;
	tree.forest = &forest;
	tree.node = (JsonNode *) palloc_extended(sizeof(JsonNode) * (store->count + 1), MCXT_ALLOC_HUGE);
	tree.base = nullptr;
	treeSizes(&tree, &lines, stack);

	/* the sizes of the forest array, the error object and the document */
	uint64_t	forestSize = sizeof(uint32_t) + sizeof(JEntry) * (uint64_t) forest.rootCount;
	Layout		top,
				error;

	for (int32_t r = 0; r < forest.rootCount; r++)
		forestSize = intAlign(forestSize) + tree.node[forest.roots[r]].size;
	if (single)
	{
		layoutStart(&top, 2, okKeyText, okKeyLength);
		layoutValue(&top, 0, JENTRY_ISCONTAINER, tree.node[forest.roots[0]].size, true);
		layoutValue(&top, 1, JENTRY_ISSTRING, 2, false);
	}
	else
	{
		int			v = 0;

		if (!ok)
		{
			layoutStart(&error, 3, errorKeyText, errorKeyLength);
			layoutValue(&error, 0, JENTRY_ISNUMERIC, numericSize(errorCol), true);
			layoutValue(&error, 1, JENTRY_ISNUMERIC, numericSize(errorLine), true);
			layoutValue(&error, 2, JENTRY_ISSTRING, strlen(why), false);
			layoutStart(&top, 3, failedKeyText, failedKeyLength);
			layoutValue(&top, v++, JENTRY_ISCONTAINER, error.size, true);
		}
		else
			layoutStart(&top, 2, forestKeyText, forestKeyLength);
		layoutValue(&top, v++, JENTRY_ISCONTAINER, forestSize, true);
		layoutValue(&top, v++, JENTRY_ISSTRING, ok ? 2 : 6, false);
	}
	if (top.size > JENTRY_OFFLENMASK)
		jsonTooLarge();

	/* the datum, in the caller's memory */
	Jsonb	   *jsonb = (Jsonb *) MemoryContextAlloc(previous, VARHDRSZ + top.size);
	char	   *p = (char *) jsonb + VARHDRSZ;

	SET_VARSIZE(jsonb, VARHDRSZ + top.size);
	tree.base = (char *) jsonb;
	p = putObjectHead(p, &top);
	if (single)
		p = putTree(&tree, p, forest.roots[0], stack, next);
	else
	{
		if (!ok)
		{
			p = putObjectHead(putPadding(tree.base, p), &error);
			p = putNumeric(putPadding(tree.base, p), errorCol);
			p = putNumeric(putPadding(tree.base, p), errorLine);
			p = putBytes(p, why, strlen(why));
		}
		uint32_t	end = 0;
		uint64_t	size = sizeof(uint32_t) + sizeof(JEntry) * (uint64_t) forest.rootCount;

		p = putPadding(tree.base, p);
		p = putWord(p, (uint32_t) forest.rootCount | JB_FARRAY);
		for (int32_t r = 0; r < forest.rootCount; r++)
		{
			uint64_t	from = size;

			size = intAlign(size) + tree.node[forest.roots[r]].size;
			p = putEntry(p, r, JENTRY_ISCONTAINER, (uint32_t) (size - from), &end);
		}
		for (int32_t r = 0; r < forest.rootCount; r++)
			p = putTree(&tree, p, forest.roots[r], stack, next);
	}
	p = putBytes(p, ok ? "OK" : "FAILED", ok ? 2 : 6);
	if (p != (char *) jsonb + VARHDRSZ + top.size)
		elog(ERROR, "parse_tree_json wrote %zu bytes of a %llu-byte document",
			 (size_t) (p - (char *) jsonb - VARHDRSZ), (unsigned long long) top.size);

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	PG_RETURN_JSONB_P(jsonb);
}
