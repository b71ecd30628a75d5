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

#include "grammar.hpp"
#include "programtext.h"
#include "rows.h"
#include "settings.h"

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
 * The tree of one program
 * ----------------------------------------------------------------
 */
namespace
{

typedef struct ProgramTree
{
	FrontRun	run;
	NodeStore  *store;
	TreeView	view;
	int32_t		start;			/* the START node of an accepted program, else -1 */
} ProgramTree;

typedef struct FunctionCounts
{
	int32_t		statements;
	int32_t		loops;
	int32_t		maxLoopDepth;
	ArrayBuildState *calls;
} FunctionCounts;

}								/* namespace */

/*
 * Runs the front end over source with a store in the current memory context
 * (the call's) and builds the view of its nodes, with children: those of an
 * accepted program, and of a rejected one when wanted.
 */
static void
programTree(ProgramTree *t, const char *source, size_t length, bool positions, bool rejectedToo)
{
	t->store = storeCreate(CurrentMemoryContext, "quarvel program nodes", positions);
	runProgram(&t->run, source, length, t->store);
	t->start = -1;
	t->view = {};
	if (t->run.outcome != RUN_ACCEPTED && !rejectedToo)
		return;
	viewBuild(&t->view, t->store, VIEW_CHILDREN);
	/* the root is made last */
	if (t->run.outcome == RUN_ACCEPTED && viewKind(&t->view, t->store->count - 1) == KIND_START)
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

/* the kinds' texts: strayToken at 0, the token codes (grammar.hpp) from 1, then "?" */
static constexpr int tokenKindSlots = lastTokenCode - firstTokenCode + 3;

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
	layoutProgram(&out, &t.view, t.start);
	SET_VARSIZE(out.data, out.len);

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	PG_RETURN_TEXT_P((text *) out.data);
}

/* ----------------------------------------------------------------
 * parse_fingerprint(source text) -> text: the hash of the tree's shape, or null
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
	bool		accepted;

	if (debugStoredRuns)
	{
		ProgramTree t;

		programTree(&t, source, length, false, false);
		accepted = t.start >= 0;
		if (accepted)
		{
			ViewWalk	walk;

			viewWalkInit(&walk, &t.view);
			treeFingerprint(&walk, t.start, hex);
		}
	}
	else
	{
		/* the nodes' shapes alone, no store */
		FrontRun	run;
		ShapeCodes	shape = {};

		runProgramIn(&run, source, length, MODE_SHAPE, nullptr, &shape, nullptr);
		accepted = run.outcome == RUN_ACCEPTED;
		if (accepted)
			shapeFingerprint(&shape, hex);
	}

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	if (!accepted)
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
	while (n >= 0 && !kindIsLeaf(viewKind(&t->view, n)))
		n = viewFirst(&t->view, n);
	return PointerGetDatum(cstring_to_text(n >= 0 ? viewText(&t->view, n) : ""));
}

/*
 * Counts the statements and loops of the function at fn, as the parser
 * reduced it, and gathers the names it calls, in source order.
 */
static void
countFunction(const ProgramTree *t, ViewWalk *walk, int32_t fn, FunctionCounts *c)
{
	int32_t		loops = 0;		/* open around the node entered */
	uint32_t	steps = 0;

	*c = {};
	viewWalkStart(walk, fn, true);
	for (int32_t n; (n = viewStep(walk)) >= 0;)
	{
		NodeKind	kind = viewKind(&t->view, n);

		if ((++steps & 4095) == 0)
			CHECK_FOR_INTERRUPTS();
		if (walk->leaving)
		{
			loops -= kind == KIND_LOOPSTMT;
			continue;
		}
		switch (kind)
		{
			case KIND_STMT:
				c->statements++;
				break;
			case KIND_LOOPSTMT:
				c->loops++;
				if (++loops > c->maxLoopDepth)
					c->maxLoopDepth = loops;
				break;
			case KIND_FNCALL:
				c->calls = accumArrayResult(c->calls,
											leafDatum(t, viewChild(&t->view, n, FIELD_CALLEE)),
											false, TEXTOID, CurrentMemoryContext);
				break;
			default:
				break;
		}
	}
}

namespace
{

/* What one row of parse_functions is made of, from a store or without */
typedef struct FunctionRow
{
	Datum		name;
	Datum		type;
	Datum		parameterType;
	Datum		parameterName;
	int32_t		statements;
	int32_t		loops;
	int32_t		maxLoopDepth;
	ArrayBuildState *calls;
	Span		span;
	char		hex[fingerprintDigits + 1];
} FunctionRow;

/* The rows of one call */
typedef struct FunctionRows
{
	ReturnSetInfo *rsinfo;
	Lines		lines;
	const char *source;
	MemoryContext rowContext;	/* what one row needs, reset after each */
	int32_t		n;
} FunctionRows;

}								/* namespace */

static void
functionRowPut(FunctionRows *rows, const FunctionRow *r)
{
	Datum		values[functionColumnCount];
	bool		nulls[functionColumnCount] = {};
	int32_t		line,
				col;

	values[0] = Int32GetDatum(++rows->n);
	values[1] = r->name;
	values[2] = r->type;
	values[3] = r->parameterType;
	values[4] = r->parameterName;
	values[5] = Int32GetDatum(r->statements);
	values[6] = Int32GetDatum(r->loops);
	values[7] = Int32GetDatum(r->maxLoopDepth);
	values[8] = r->calls ? makeArrayResult(r->calls, CurrentMemoryContext)
		: PointerGetDatum(construct_empty_array(TEXTOID));
	lineAndColumn(&rows->lines, r->span.first, &line, &col);
	values[9] = Int32GetDatum(line);
	values[10] = Int32GetDatum(col);
	lineAndColumn(&rows->lines, r->span.last, &line, &col);
	values[11] = Int32GetDatum(line);
	values[12] = Int32GetDatum(col);
	values[13] = PointerGetDatum(cstring_to_text_with_len(r->hex, fingerprintDigits));
	tuplestore_putvalues(rows->rsinfo->setResult, rows->rsinfo->setDesc, values, nulls);
}

/* the source's bytes at a token */
static Datum
tokenDatum(const FunctionRows *rows, const Span &at)
{
	return PointerGetDatum(cstring_to_text_with_len(rows->source + at.first,
													(int) (at.last - at.first + 1)));
}

/* A definition found by a run without a store: its row */
static void
functionFound(void *arg, const FunctionFound *f)
{
	FunctionRows *rows = (FunctionRows *) arg;
	MemoryContext previous = MemoryContextSwitchTo(rows->rowContext);
	FunctionRow r;

	CHECK_FOR_INTERRUPTS();
	r.name = tokenDatum(rows, f->name);
	r.type = tokenDatum(rows, f->type);
	r.parameterType = tokenDatum(rows, f->parameterType);
	r.parameterName = tokenDatum(rows, f->parameterName);
	r.statements = f->statements;
	r.loops = f->loops;
	r.maxLoopDepth = f->maxLoopDepth;
	r.calls = nullptr;
	for (int32_t i = 0; i < f->callCount; i++)
		r.calls = accumArrayResult(r.calls, tokenDatum(rows, f->calls[i]), false, TEXTOID,
								   CurrentMemoryContext);
	r.span = f->span;
	shapeFingerprint(f->shape, r.hex);
	functionRowPut(rows, &r);
	MemoryContextSwitchTo(previous);
	MemoryContextReset(rows->rowContext);
}

/* The rows from the tree view of a store */
static void
functionsStored(FunctionRows *rows, size_t length)
{
	ProgramTree t;
	ViewWalk	walk;

	programTree(&t, rows->source, length, true, true);
	viewWalkInit(&walk, &t.view);
	for (int32_t id = 0; id < t.store->count; id++)
	{
		if ((id & 1023) == 1023)
			CHECK_FOR_INTERRUPTS();
		if (viewKind(&t.view, id) != KIND_FNDEF)
			continue;

		MemoryContext previous = MemoryContextSwitchTo(rows->rowContext);
		int32_t		parameter = viewChild(&t.view, id, FIELD_PARAMETER);
		FunctionCounts c;
		FunctionRow r;

		countFunction(&t, &walk, id, &c);
		treeFingerprint(&walk, id, r.hex);
		r.name = leafDatum(&t, viewChild(&t.view, id, FIELD_NAME));
		r.type = leafDatum(&t, viewChild(&t.view, id, FIELD_TYPE));
		r.parameterType = leafDatum(&t, viewChild(&t.view, parameter, FIELD_TYPE));
		r.parameterName = leafDatum(&t, viewChild(&t.view, parameter, FIELD_NAME));
		r.statements = c.statements;
		r.loops = c.loops;
		r.maxLoopDepth = c.maxLoopDepth;
		r.calls = c.calls;
		r.span = *storeSpan(t.store, id);
		functionRowPut(rows, &r);
		MemoryContextSwitchTo(previous);
		MemoryContextReset(rows->rowContext);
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
	FunctionRows rows;

	rows.rsinfo = rsinfo;
	rows.source = source;
	rows.rowContext = AllocSetContextCreate(callContext, "quarvel function row",
											ALLOCSET_DEFAULT_SIZES);
	rows.n = 0;
	linesInit(&rows.lines, source, length);
	if (debugStoredRuns)
		functionsStored(&rows, length);
	else
	{
		/* each definition's row as the parser reduces it, no store */
		FrontRun	run;
		FunctionSink sink = {};

		sink.found = functionFound;
		sink.arg = &rows;
		sink.parameter = -1;
		runProgramIn(&run, source, length, MODE_FUNCTIONS, nullptr, nullptr, &sink);
	}

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	return (Datum) 0;
}
