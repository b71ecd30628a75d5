/*
 * programtext.cpp
 *    Program text in and out: parse_tokens (the scanner alone),
 *    format_program (the canonical layout, layout.cpp), parse_fingerprint
 *    (the hash of a tree's shape, fingerprint.cpp) and parse_functions (a
 *    summary of each function definition).  Like the functions of 1.1, each
 *    call works in memory of its own, deleted before it returns, keeps no
 *    state and writes nothing to the server's standard output or error.
 */
#include <cstring>

#include "programtext.h"
#include "rows.h"

extern "C" {
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(parse_tokens);
PG_FUNCTION_INFO_V1(format_program);
PG_FUNCTION_INFO_V1(parse_fingerprint);
PG_FUNCTION_INFO_V1(parse_functions);
}

/* ----------------------------------------------------------------
 * The children of the nodes (programtext.h)
 * ----------------------------------------------------------------
 */
void
kidsBuild(Kids *k, const NodeStore *store)
{
	const int32_t count = store->count;
	const size_t n = (size_t) count + 1;
	/* named[c]: an adopted sibling's nextsibling is c, so c comes later */
	bool	   *named = (bool *) palloc_extended(n, MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);

	k->store = store;
	k->count = count;
	k->first = (int32_t *) palloc_extended(sizeof(int32_t) * n, MCXT_ALLOC_HUGE);
	k->next = (int32_t *) palloc_extended(sizeof(int32_t) * n, MCXT_ALLOC_HUGE);
	k->kind = (uint8 *) palloc_extended(n, MCXT_ALLOC_HUGE);
	for (int32_t id = 0; id < count; id++)
	{
		const Tuple *node = storeNode(store, id);
		int32_t		next = node->nextsibling;
		char		op = nodeOperator(node);

		if ((id & 65535) == 65535)
			CHECK_FOR_INTERRUPTS();
		k->first[id] = -1;
		k->kind[id] = (uint8) nodeKind(store, node) | (op == '*' ? kindStar : op == '/' ? kindSlash : 0);
		if (node->parent > id && next >= 0 && next < count)
			named[next] = true;
		else
			next = -1;
		k->next[id] = next;
	}
	for (int32_t id = 0; id < count; id++)
	{
		int32_t		parent = storeNode(store, id)->parent;

		if (parent > id && parent < count && !named[id])
			k->first[parent] = id;
	}
	pfree(named);
}

/* ----------------------------------------------------------------
 * The tree of one program
 * ----------------------------------------------------------------
 */
typedef struct ProgramTree
{
	FrontRun	run;
	NodeStore  *store;
	Kids		kids;
	int32_t		start;			/* the START node of an accepted program, else -1 */
} ProgramTree;

/*
 * Runs the front end over source with a store in the current memory context
 * (the call's) and indexes the children of its nodes: those of an accepted
 * program, and of a rejected one when wanted.
 */
static void
programTree(ProgramTree *t, const char *source, size_t length, bool positions, bool rejectedToo)
{
	t->store = storeCreate(CurrentMemoryContext, "quarvel program nodes", positions);
	runProgram(&t->run, source, length, t->store);
	t->start = -1;
	t->kids = {};
	if (t->run.outcome != RUN_ACCEPTED && !rejectedToo)
		return;
	kidsBuild(&t->kids, t->store);
	/* the root is made last */
	if (t->run.outcome == RUN_ACCEPTED && kidKind(&t->kids, t->store->count - 1) == KIND_START)
		t->start = t->store->count - 1;
}

static MemoryContext
callContextCreate(void)
{
	return AllocSetContextCreate(CurrentMemoryContext, "quarvel program text",
								 ALLOCSET_DEFAULT_SIZES);
}

/* ----------------------------------------------------------------
 * parse_tokens(source text) -> SETOF (n, kind, text, positions)
 * ----------------------------------------------------------------
 */
static const ResultColumn tokenColumns[] = {
	{"n", INT4OID}, {"kind", TEXTOID}, {"text", TEXTOID},
	{"start_line", INT4OID}, {"start_col", INT4OID}, {"end_line", INT4OID}, {"end_col", INT4OID}
};
static constexpr int tokenColumnCount = lengthof(tokenColumns);

/* the kinds' texts: strayToken at 0, the token codes from 258 at 1.. */
static constexpr int32_t firstTokenCode = 258;
static constexpr int tokenKindSlots = 21;

static inline int
kindSlot(int32_t code)
{
	if (code == strayToken)
		return 0;
	if (code >= firstTokenCode && code - firstTokenCode + 1 < tokenKindSlots - 1)
		return code - firstTokenCode + 1;
	return tokenKindSlots - 1;
}

extern "C" PGDLLEXPORT Datum
parse_tokens(PG_FUNCTION_ARGS)
{
	text	   *arg = PG_GETARG_TEXT_PP(0);
	const char *source = VARDATA_ANY(arg);
	size_t		length = VARSIZE_ANY_EXHDR(arg);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	static const int counts[] = {tokenColumnCount};

	InitMaterializedSRF(fcinfo, 0);
	checkResultColumns(rsinfo->setDesc, tokenColumns, counts, 1, "parse_tokens");

	MemoryContext callContext = callContextCreate();
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	TokenList	tokens = {};
	Lines		lines;
	RowFormer	former;
	Datum		kinds[tokenKindSlots] = {};
	/* the text of the row being formed, grown for a long token */
	size_t		room = 256;
	text	   *tokenText = (text *) palloc(VARHDRSZ + room);
	/* a character of several bytes that starts no token is one stray */
	bool		multibyte = pg_database_encoding_max_length() > 1;

	frontTokens(source, length, &tokens);
	linesInit(&lines, source, length);
	rowFormerInit(&former, rsinfo->setDesc);

	int32_t		n = 0;

	for (size_t i = 0; i < tokens.count; i++)
	{
		const Token *t = &tokens.items[i];
		uint32_t	first = t->first,
					last = t->last;
		int			slot = kindSlot(t->code);
		Datum		values[tokenColumnCount];
		bool		nulls[tokenColumnCount] = {};
		int32_t		line,
					col;

		if ((i & 1023) == 1023)
			CHECK_FOR_INTERRUPTS();
		if (t->code == strayToken && multibyte)
		{
			int			len = pg_mblen(source + first);

			/* the character's further bytes, as far as they are strays too */
			while (len > 1 && i + 1 < tokens.count && tokens.items[i + 1].code == strayToken &&
				   tokens.items[i + 1].first == last + 1 && last + 1 < first + (uint32_t) len)
				last = tokens.items[++i].last;
		}
		if (kinds[slot] == 0)
			kinds[slot] = PointerGetDatum(cstring_to_text(tokenKindName(t->code)));

		size_t		size = (size_t) last - first + 1;

		if (size > room)
		{
			room = size;
			tokenText = (text *) repalloc_huge(tokenText, VARHDRSZ + room);
		}
		SET_VARSIZE(tokenText, VARHDRSZ + size);
		memcpy(VARDATA(tokenText), source + first, size);

		values[0] = Int32GetDatum(++n);
		values[1] = kinds[slot];
		values[2] = PointerGetDatum(tokenText);
		lineAndColumn(&lines, first, &line, &col);
		values[3] = Int32GetDatum(line);
		values[4] = Int32GetDatum(col);
		lineAndColumn(&lines, last, &line, &col);
		values[5] = Int32GetDatum(line);
		values[6] = Int32GetDatum(col);
		tuplestore_puttuple(rsinfo->setResult, rowForm(&former, values, nulls));
	}

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	return (Datum) 0;
}

/* ----------------------------------------------------------------
 * format_program(source text) -> text: the canonical layout, or null
 * ----------------------------------------------------------------
 */
extern "C" PGDLLEXPORT Datum
format_program(PG_FUNCTION_ARGS)
{
	text	   *arg = PG_GETARG_TEXT_PP(0);
	const char *source = VARDATA_ANY(arg);
	size_t		length = VARSIZE_ANY_EXHDR(arg);

	checkResultType(fcinfo, TEXTOID, "format_program");

	MemoryContext callContext = callContextCreate();
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	ProgramTree t;

	programTree(&t, source, length, false, false);
	if (t.start < 0)
	{
		MemoryContextSwitchTo(previous);
		MemoryContextDelete(callContext);
		PG_RETURN_NULL();
	}

	/* the result is laid out in the caller's memory, behind room for its header */
	StringInfoData out;

	MemoryContextSwitchTo(previous);
	initStringInfo(&out);
	MemoryContextSwitchTo(callContext);
	/* about the size of the layout, which is seldom much longer than the text */
	enlargeStringInfo(&out, (int) Min(length + length / 4 + VARHDRSZ + 64, (size_t) 64 * 1024 * 1024));
	appendStringInfoSpaces(&out, VARHDRSZ);
	layoutProgram(&out, &t.kids, t.start);
	SET_VARSIZE(out.data, out.len);

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	PG_RETURN_TEXT_P((text *) out.data);
}

/* ----------------------------------------------------------------
 * parse_fingerprint(source text) -> text: the shape's hash, or null
 * ----------------------------------------------------------------
 */
extern "C" PGDLLEXPORT Datum
parse_fingerprint(PG_FUNCTION_ARGS)
{
	text	   *arg = PG_GETARG_TEXT_PP(0);
	const char *source = VARDATA_ANY(arg);
	size_t		length = VARSIZE_ANY_EXHDR(arg);
	char		hex[fingerprintDigits + 1];

	checkResultType(fcinfo, TEXTOID, "parse_fingerprint");

	MemoryContext callContext = callContextCreate();
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	ProgramTree t;

	programTree(&t, source, length, false, false);
	if (t.start >= 0)
		treeFingerprint(&t.kids, t.start,
						(int32_t *) palloc_extended(sizeof(int32_t) * ((size_t) t.store->count + 1),
													MCXT_ALLOC_HUGE),
						hex);

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	if (t.start < 0)
		PG_RETURN_NULL();
	PG_RETURN_TEXT_P(cstring_to_text_with_len(hex, fingerprintDigits));
}

/* ----------------------------------------------------------------
 * parse_functions(source text) -> SETOF one row per function definition
 * ----------------------------------------------------------------
 */
static const ResultColumn functionColumns[] = {
	{"n", INT4OID}, {"name", TEXTOID}, {"type", TEXTOID},
	{"parameter_type", TEXTOID}, {"parameter_name", TEXTOID},
	{"statements", INT4OID}, {"loops", INT4OID}, {"max_loop_depth", INT4OID},
	{"calls", TEXTARRAYOID},
	{"start_line", INT4OID}, {"start_col", INT4OID}, {"end_line", INT4OID}, {"end_col", INT4OID},
	{"fingerprint", TEXTOID}
};
static constexpr int functionColumnCount = lengthof(functionColumns);

/* the text of a leaf, or of the one leaf below a type */
static Datum
leafDatum(const ProgramTree *t, int32_t n)
{
	while (n >= 0 && !kindIsLeaf(kidKind(&t->kids, n)))
		n = kidFirst(&t->kids, n);
	return PointerGetDatum(cstring_to_text(n >= 0 ? nodeText(t->store, storeNode(t->store, n)) : ""));
}

typedef struct FunctionCounts
{
	int32_t		statements;
	int32_t		loops;
	int32_t		maxLoopDepth;
	ArrayBuildState *calls;
} FunctionCounts;

/*
 * Counts the statements and loops of the function at fn and gathers the
 * names it calls, in source order; path has room for two entries a level of
 * the deepest path.
 */
static void
countFunction(const ProgramTree *t, int32_t fn, int32_t *path, FunctionCounts *c)
{
	const Kids *k = &t->kids;
	int32_t		top = 0;
	int32_t		next = kidFirst(k, fn);
	int32_t		loops = 0;		/* around next */
	long		steps = 0;

	*c = {};
	/* each entry of path: an open node and the loops around it */
	path[0] = fn;
	path[1] = 0;
	top = 1;
	for (;;)
	{
		if ((++steps & 4095) == 0)
			CHECK_FOR_INTERRUPTS();
		if (next < 0)
		{
			if (--top == 0)
				break;
			next = kidNext(k, path[2 * top]);
			loops = path[2 * top + 1];
			continue;
		}
		switch (kidKind(k, next))
		{
			case KIND_STMT:
				c->statements++;
				break;
			case KIND_LOOPSTMT:
				c->loops++;
				if (loops + 1 > c->maxLoopDepth)
					c->maxLoopDepth = loops + 1;
				break;
			case KIND_FNCALL:
				c->calls = accumArrayResult(c->calls, leafDatum(t, kidFirst(k, next)), false,
											TEXTOID, CurrentMemoryContext);
				break;
			default:
				break;
		}
		path[2 * top] = next;
		path[2 * top + 1] = loops;
		top++;
		if (kidKind(k, next) == KIND_LOOPSTMT)
			loops++;
		next = kidFirst(k, next);
	}
}

extern "C" PGDLLEXPORT Datum
parse_functions(PG_FUNCTION_ARGS)
{
	text	   *arg = PG_GETARG_TEXT_PP(0);
	const char *source = VARDATA_ANY(arg);
	size_t		length = VARSIZE_ANY_EXHDR(arg);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	static const int counts[] = {functionColumnCount};

	InitMaterializedSRF(fcinfo, 0);
	checkResultColumns(rsinfo->setDesc, functionColumns, counts, 1, "parse_functions");

	MemoryContext callContext = callContextCreate();
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	/* what one row needs, reset after each */
	MemoryContext rowContext = AllocSetContextCreate(callContext, "quarvel function row",
													 ALLOCSET_DEFAULT_SIZES);
	ProgramTree t;
	Lines		lines;

	programTree(&t, source, length, true, true);
	linesInit(&lines, source, length);

	int32_t    *path = (int32_t *) palloc_extended(sizeof(int32_t) * 2 * ((size_t) t.store->count + 1),
												   MCXT_ALLOC_HUGE);
	int32_t		n = 0;

	for (int32_t id = 0; id < t.store->count; id++)
	{
		if ((id & 1023) == 1023)
			CHECK_FOR_INTERRUPTS();
		if (kidKind(&t.kids, id) != KIND_FNDEF)
			continue;

		MemoryContextSwitchTo(rowContext);

		Datum		values[functionColumnCount];
		bool		nulls[functionColumnCount] = {};
		int32_t		parameter = kidAt(&t.kids, id, 2);
		FunctionCounts c;
		const Span *span = storeSpan(t.store, id);
		int32_t		line,
					col;
		char		hex[fingerprintDigits + 1];

		countFunction(&t, id, path, &c);
		treeFingerprint(&t.kids, id, path, hex);

		values[0] = Int32GetDatum(++n);
		values[1] = leafDatum(&t, kidAt(&t.kids, id, 1));
		values[2] = leafDatum(&t, kidAt(&t.kids, id, 0));
		values[3] = leafDatum(&t, kidAt(&t.kids, parameter, 0));
		values[4] = leafDatum(&t, kidAt(&t.kids, parameter, 1));
		values[5] = Int32GetDatum(c.statements);
		values[6] = Int32GetDatum(c.loops);
		values[7] = Int32GetDatum(c.maxLoopDepth);
		values[8] = c.calls ? makeArrayResult(c.calls, CurrentMemoryContext)
			: PointerGetDatum(construct_empty_array(TEXTOID));
		lineAndColumn(&lines, span->first, &line, &col);
		values[9] = Int32GetDatum(line);
		values[10] = Int32GetDatum(col);
		lineAndColumn(&lines, span->last, &line, &col);
		values[11] = Int32GetDatum(line);
		values[12] = Int32GetDatum(col);
		values[13] = PointerGetDatum(cstring_to_text_with_len(hex, fingerprintDigits));
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);

		MemoryContextSwitchTo(callContext);
		MemoryContextReset(rowContext);
	}

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	return (Datum) 0;
}
