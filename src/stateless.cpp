/*
 * stateless.cpp
 *    The functions of one program text: parse_tree, parse_check and
 *    parse_tree_json (in 1.2 parse_tree_json_fields, whose nodes name their
 *    field, descendants and operator).  Each call runs the front end over
 *    its argument (trees.cpp), parse_tree and parse_tree_json with a node
 *    store of their own in the call's memory, parse_check with none, and
 *    writes nothing to the server's standard output or error.  The cycle's
 *    state is never touched.
 */
#include <cstdio>
#include <cstring>

#include "rows.h"
#include "trees.h"

extern "C" {
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/jsonb.h"
#include "utils/memutils.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(parse_tree);
PG_FUNCTION_INFO_V1(parse_check);
PG_FUNCTION_INFO_V1(parse_tree_json);
PG_FUNCTION_INFO_V1(parse_tree_json_fields);
}

/* ----------------------------------------------------------------
 * parse_tree(source text) -> SETOF node rows with depth and positions
 * ----------------------------------------------------------------
 */
static constexpr int treeColumns = nodeColumns + 5;
static constexpr int structureColumns = treeColumns + 3;

/* 1.1 declares the first 13 columns, 1.2 all 16 */
static constexpr ResultColumn treeResult[] = {
	{"id", INT4OID}, {"version", INT4OID}, {"refversion", INT4OID}, {"op", BPCHAROID},
	{"content", TEXTOID}, {"nodename", TEXTOID}, {"nextsibling", INT4OID}, {"parent", INT4OID},
	{"depth", INT4OID}, {"start_line", INT4OID}, {"start_col", INT4OID},
	{"end_line", INT4OID}, {"end_col", INT4OID},
	{"descendants", INT4OID}, {"field", TEXTOID}, {"operator", TEXTOID}
};
static constexpr int treeCounts[] = {treeColumns, structureColumns};

extern "C" PGDLLEXPORT Datum
parse_tree(PG_FUNCTION_ARGS)
{
	text	   *arg = PG_GETARG_TEXT_PP(0);
	const char *source = VARDATA_ANY(arg);
	size_t		length = VARSIZE_ANY_EXHDR(arg);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	InitMaterializedSRF(fcinfo, 0);
	int			columns = checkResultColumns(rsinfo->setDesc, treeResult, treeCounts,
											 lengthof(treeCounts), "parse_tree(text)");

	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel tree",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	NodeStore  *store = storeCreate(callContext, "quarvel tree nodes", true);
	FrontRun	run;

	runProgram(&run, source, length, store);

	Lines		lines;
	RowValues	rv;
	RowFormer	former;
	TreeView	view;
	Datum		fieldText[FIELD_COUNT];
	Datum		operatorText[2];

	viewBuild(&view, store,
			  VIEW_DEPTH | (columns == structureColumns ? (unsigned) (VIEW_DESCENDANTS | VIEW_FIELDS) : 0u));
	if (columns == structureColumns)
	{
		for (int f = 1; f < FIELD_COUNT; f++)
			fieldText[f] = PointerGetDatum(cstring_to_text(fieldNames[f]));
		operatorText[0] = PointerGetDatum(cstring_to_text("*"));
		operatorText[1] = PointerGetDatum(cstring_to_text("/"));
	}
	linesInit(&lines, source, length);
	rowValuesInit(&rv);
	rowFormerInit(&former, rsinfo->setDesc);

	for (int32_t id = store->count - 1; id >= 0; id--)
	{
		Datum		values[structureColumns];
		bool		nulls[structureColumns];
		const Span *span = storeSpan(store, id);
		int32_t		line,
					col;

		if ((id & 1023) == 0)
			CHECK_FOR_INTERRUPTS();
		nodeRowValues(&rv, store, id, values, nulls);
		values[8] = Int32GetDatum(view.depth[id]);
		lineAndColumn(&lines, span->first, &line, &col);
		values[9] = Int32GetDatum(line);
		values[10] = Int32GetDatum(col);
		lineAndColumn(&lines, span->last, &line, &col);
		values[11] = Int32GetDatum(line);
		values[12] = Int32GetDatum(col);
		for (int i = nodeColumns; i < treeColumns; i++)
			nulls[i] = false;
		if (columns == structureColumns)
		{
			char		op = viewOperator(&view, id);

			values[13] = Int32GetDatum(view.descendants[id]);
			nulls[13] = false;
			values[14] = fieldText[view.field[id]];
			nulls[14] = view.field[id] == FIELD_NONE;
			values[15] = operatorText[op == '/'];
			nulls[15] = op == 0;
		}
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

	checkResultType(fcinfo, TEXTOID, "parse_check(text)");
	runProgram(&run, source, length, nullptr);
	if (run.outcome == RUN_ACCEPTED)
		PG_RETURN_NULL();
	PG_RETURN_TEXT_P(cstring_to_text(rejection(&run, source, length, &line, &col)));
}

/* ----------------------------------------------------------------
 * parse_tree_json(source text) -> jsonb (the document: treejson.cpp)
 * ----------------------------------------------------------------
 */
static Datum
treeJson(FunctionCallInfo fcinfo, bool structure)
{
	text	   *arg = PG_GETARG_TEXT_PP(0);
	const char *source = VARDATA_ANY(arg);
	size_t		length = VARSIZE_ANY_EXHDR(arg);

	checkResultType(fcinfo, JSONBOID, "parse_tree_json(text)");

	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel tree",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	NodeStore  *store = storeCreate(callContext, "quarvel tree nodes", true);
	FrontRun	run;

	TreeView	view;

	runProgram(&run, source, length, store);
	viewBuild(&view, store, VIEW_CHILDREN | (structure ? (unsigned) (VIEW_DESCENDANTS | VIEW_FIELDS) : 0u));

	/* the document in the caller's memory, everything else in the call's */
	Jsonb	   *jsonb = treeDocument(&run, &view, source, length, previous, structure);

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	PG_RETURN_JSONB_P(jsonb);
}

/* 1.1's document */
extern "C" PGDLLEXPORT Datum
parse_tree_json(PG_FUNCTION_ARGS)
{
	return treeJson(fcinfo, false);
}

/* 1.2's: each node's object adds field, descendants and operator where not null */
extern "C" PGDLLEXPORT Datum
parse_tree_json_fields(PG_FUNCTION_ARGS)
{
	return treeJson(fcinfo, true);
}
