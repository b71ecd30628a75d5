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

	ShapeCodes *shape = (ShapeCodes *) fcinfo->flinfo->fn_extra;

	/* the result type checked once, then the arrays of the runs kept there */
	if (shape == nullptr)
	{
		checkResultTypeSlow(fcinfo, TEXTOID, "format_program");
		shape = (ShapeCodes *) MemoryContextAllocZero(fcinfo->flinfo->fn_mcxt, sizeof(ShapeCodes));
		fcinfo->flinfo->fn_extra = shape;
	}

	MemoryContext callContext = callContextCreate();
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	ProgramTree t;
	TreeView	shapeView;
	const TreeView *view;
	int32_t		start;

	if (debugStoredRuns)
	{
		programTree(&t, source, length, false, false);
		view = &t.view;
		start = t.start;
	}
	else
	{
		/* the plain view the parser leaves, no store */
		viewRunStart(shape, fcinfo->flinfo->fn_mcxt);
		runProgramIn(&t.run, source, length, MODE_VIEW, nullptr, shape, nullptr);
		start = -1;
		view = &shapeView;
		if (t.run.outcome == RUN_ACCEPTED)
		{
			viewFromRun(&shapeView, shape);
			start = shapeView.count - 1;
		}
	}
	if (start < 0)
	{
		MemoryContextSwitchTo(previous);
		MemoryContextDelete(callContext);
		viewRunEnd(shape);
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
	layoutProgram(&out, view, source, length, start);
	SET_VARSIZE(out.data, out.len);

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	viewRunEnd(shape);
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
		{
			TreeView	view;
			ViewWalk	walk;

			viewFromShapes(&view, shape.codes, (int32_t) shape.count, nullptr, 0);
			viewWalkInit(&walk, &view);
			treeFingerprint(&walk, view.count - 1, hex);
		}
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

namespace
{

/* The rows of one call */
typedef struct FunctionRows
{
	ReturnSetInfo *rsinfo;
	Lines		lines;
	const char *source;
	MemoryContext rowContext;	/* what one row needs, reset after each */
	int32_t		n;
	/* without a store: one walk for every definition, grown for a larger one */
	MemoryContext callContext;
	ViewWalk	walk;
	int32_t		walkRoom;
} FunctionRows;

}								/* namespace */

/* the source's bytes at a leaf */
static Datum
leafDatum(const FunctionRows *rows, const TreeView *v, int32_t n)
{
	if (n < 0)
		return PointerGetDatum(cstring_to_text(""));

	Span		at = viewSpan(v, n);

	return PointerGetDatum(cstring_to_text_with_len(rows->source + at.first,
													(int) (at.last - at.first + 1)));
}

/*
 * The row of the function definition at fn, read from a view with spans
 * (of a store, or of the definition's nodes as a run without a store hands
 * them on): its names, the statements and loops of its tree as the parser
 * reduced it, the names it calls in source order, its place and its
 * fingerprint, all from the fingerprint's mirrored walk, which tells each
 * node's parent and place (so its field) and meets the calls from the
 * last.  walk is a walk of the view.
 */
static void
functionRow(FunctionRows *rows, const TreeView *v, ViewWalk *walk, int32_t fn)
{
	MemoryContext previous = MemoryContextSwitchTo(rows->rowContext);
	int32_t		statements = 0,
				loops = 0,
				maxLoopDepth = 0;
	int32_t		open = 0;		/* loops around the node entered */
	int32_t		type = -1,		/* fn's type and parameter, and their leaves */
				parameter = -1,
				parameterType = -1;
	int32_t		leaf[4] = {-1, -1, -1, -1};	/* name, type, parameter's type and name */
	int32_t		callCount = 0,
				callRoom = 16;
	int32_t    *calls = (int32_t *) palloc(sizeof(int32_t) * callRoom);	/* their callees */
	ArrayBuildState *callNames = nullptr;
	char		hex[fingerprintDigits + 1];
	Datum		values[functionColumnCount];
	bool		nulls[functionColumnCount] = {};
	Span		span = viewSpan(v, fn);
	int32_t		line,
				col;

	const uint8_t *codes = v->code;

	CHECK_FOR_INTERRUPTS();
	treeFingerprintWith(walk, fn, hex, [&](int32_t n, uint8_t code, bool leaving, int32_t parent,
										   int place) __attribute__((always_inline)) {
		NodeKind	kind = codeKind(code);

		if (leaving)
		{
			open -= kind == KIND_LOOPSTMT;
			return;
		}
		if (kind == KIND_LOOPSTMT)
		{
			loops++;
			if (++open > maxLoopDepth)
				maxLoopDepth = open;
		}
		statements += kind == KIND_STMT;
		if (parent < 0)
			return;
		/* by the parent's kind, then the node's field in it */
		switch (codeKind(codes[parent]))
		{
			case KIND_FNCALL:
				if (nodeField(KIND_FNCALL, place, kind) != FIELD_CALLEE)
					break;
				if (callCount == callRoom)
				{
					callRoom *= 2;
					calls = (int32_t *) repalloc_huge(calls, sizeof(int32_t) * callRoom);
				}
				calls[callCount++] = n;
				break;
			case KIND_FNDEF:
				if (parent != fn)
					break;
				switch (nodeField(KIND_FNDEF, place, kind))
				{
					case FIELD_NAME:
						leaf[0] = n;
						break;
					case FIELD_TYPE:
						type = n;
						break;
					case FIELD_PARAMETER:
						parameter = n;
						break;
					default:
						break;
				}
				break;
			case KIND_VARDECL:
				if (parent != parameter)
					break;
				switch (nodeField(KIND_VARDECL, place, kind))
				{
					case FIELD_TYPE:
						parameterType = n;
						break;
					case FIELD_NAME:
						leaf[3] = n;
						break;
					default:
						break;
				}
				break;
			case KIND_TYPE:
				/* a type's one leaf */
				if (parent == type)
					leaf[1] = n;
				else if (parent == parameterType)
					leaf[2] = n;
				break;
			default:
				break;
		}
	});
	for (int32_t i = callCount; i-- > 0;)
		callNames = accumArrayResult(callNames, leafDatum(rows, v, calls[i]), false, TEXTOID,
									 CurrentMemoryContext);

	values[0] = Int32GetDatum(++rows->n);
	for (int i = 0; i < 4; i++)
		values[1 + i] = leafDatum(rows, v, leaf[i]);
	values[5] = Int32GetDatum(statements);
	values[6] = Int32GetDatum(loops);
	values[7] = Int32GetDatum(maxLoopDepth);
	values[8] = callNames ? makeArrayResult(callNames, CurrentMemoryContext)
		: PointerGetDatum(construct_empty_array(TEXTOID));
	lineAndColumn(&rows->lines, span.first, &line, &col);
	values[9] = Int32GetDatum(line);
	values[10] = Int32GetDatum(col);
	lineAndColumn(&rows->lines, span.last, &line, &col);
	values[11] = Int32GetDatum(line);
	values[12] = Int32GetDatum(col);
	values[13] = PointerGetDatum(cstring_to_text_with_len(hex, fingerprintDigits));
	tuplestore_putvalues(rows->rsinfo->setResult, rows->rsinfo->setDesc, values, nulls);
	MemoryContextSwitchTo(previous);
	MemoryContextReset(rows->rowContext);
}

/* A definition handed on by a run without a store: the view of its nodes, its row */
static void
functionFound(void *arg, const uint8_t *codes, const Span *spans, int32_t count)
{
	FunctionRows *rows = (FunctionRows *) arg;
	TreeView	view;

	viewFromShapes(&view, codes, count, spans, 0);
	if (count > rows->walkRoom)
	{
		MemoryContext previous = MemoryContextSwitchTo(rows->callContext);

		if (rows->walkRoom > 0)
			viewWalkFree(&rows->walk);
		viewWalkInit(&rows->walk, &view);
		rows->walkRoom = count;
		MemoryContextSwitchTo(previous);
	}
	viewWalkOn(&rows->walk, &view);
	functionRow(rows, &view, &rows->walk, count - 1);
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
		if (viewKind(&t.view, id) == KIND_FNDEF)
			functionRow(rows, &t.view, &walk, id);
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
	rows.callContext = callContext;
	rows.walkRoom = 0;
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
		runProgramIn(&run, source, length, MODE_FUNCTIONS, nullptr, nullptr, &sink);
	}

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	return (Datum) 0;
}
