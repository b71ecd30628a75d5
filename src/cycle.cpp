/*
 * cycle.cpp
 *    The per-connection cycle: genLexerStream, parse and "extract", and the
 *    module state they keep from call to call.
 *
 * A cycle is: genLexerStream once per piece of source text, parse once,
 * then extract until its row set is complete.  The module is
 *   idle        no text, no nodes
 *   collecting  a text, no nodes
 *   parsed      no text, a node list (extract may have delivered some rows)
 *
 * Everything here is plain data and free functions: the server's error
 * handling jumps with longjmp, so no frame in this module holds an object
 * with a destructor.
 */
#include <cstdio>
#include <cstring>

#include "frontend.h"
#include "rows.h"
#include "settings.h"

extern "C" {
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(genLexerStream);
PG_FUNCTION_INFO_V1(parse);
PG_FUNCTION_INFO_V1(extract);
}

/* ----------------------------------------------------------------
 * The source text
 *
 * Collected in one buffer of its own memory context, which exists exactly
 * in the collecting state.  There is always room for the "." that parse
 * adds.
 * ----------------------------------------------------------------
 */
static MemoryContext textContext;
static char *textData;
static size_t textLength;
static size_t textCapacity;

static constexpr size_t firstTextCapacity = 1024;

static void
textRelease(void)
{
	if (textContext)
		MemoryContextDelete(textContext);
	textContext = nullptr;
	textData = nullptr;
	textLength = textCapacity = 0;
}

/* ----------------------------------------------------------------
 * The node list
 *
 * The nodes of the last parse run, with the walkers of its row sets.  head
 * is the id of the next row to deliver; the rows run down to id 0.
 * Dropping the list (a complete row set, or a new text) marks it dropped; it
 * is deleted once no extract call site still walks its nodes.
 * ----------------------------------------------------------------
 */
namespace
{

typedef struct NodeList
{
	NodeStore  *store;
	int			walkers;		/* extract call sites reading these nodes */
	bool		dropped;		/* no longer the module's list */
} NodeList;

}								/* namespace */

static NodeList *nodeList;		/* the list, or null */
static int32_t head = -1;

static void
listReleaseIfUnused(NodeList *list)
{
	if (list->dropped && list->walkers == 0)
		MemoryContextDelete(list->store->context);
}

/* Drop the node list: the module no longer reaches any node. */
static void
dropNodes(void)
{
	NodeList   *list = nodeList;

	nodeList = nullptr;
	head = -1;
	if (list)
	{
		list->dropped = true;
		listReleaseIfUnused(list);
	}
}

/* ----------------------------------------------------------------
 * genLexerStream(piece text, passthrough anycompatible) -> anycompatible
 *
 * Appends the piece and one blank to the source text, starting a new text
 * if none is being collected, and returns its second argument.
 * ----------------------------------------------------------------
 */

/* Checks, once per call site, that argument 2 is of a variable-length type. */
static void
checkPassthroughType(FunctionCallInfo fcinfo)
{
	if (fcinfo->flinfo->fn_extra)
		return;

	Oid			type = get_fn_expr_argtype(fcinfo->flinfo, 1);
	Oid			declared = InvalidOid;

	if (!OidIsValid(type))
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("could not determine the type of the second argument of genLexerStream")));
	if (get_typlen(type) != -1)
		ereport(ERROR,
				(errcode(ERRCODE_DATATYPE_MISMATCH),
				 errmsg("the second argument of genLexerStream must be of a variable-length type"),
				 errdetail("Type %s has a fixed length.", format_type_be(type))));
	/* the argument is returned as it is: the result must be of its type */
	if (get_call_result_type(fcinfo, &declared, nullptr) != TYPEFUNC_SCALAR ||
		getBaseType(declared) != getBaseType(type))
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
				 errmsg("declared result of genLexerStream does not match what it returns"),
				 errdetail("It returns its second argument, of type %s.", format_type_be(type))));
	fcinfo->flinfo->fn_extra = MemoryContextAlloc(fcinfo->flinfo->fn_mcxt, 1);
}

/*
 * A buffer of at least need bytes for the text, the text copied into it.
 * Raises out of memory with the text as it was.
 */
static void
textReserve(size_t need)
{
	size_t		capacity = textCapacity ? textCapacity : firstTextCapacity;

	while (capacity < need)
		capacity *= 2;

	char	   *grown = (char *) MemoryContextAllocExtended(textContext, capacity,
															MCXT_ALLOC_HUGE | MCXT_ALLOC_NO_OOM);

	if (!grown)
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("out of memory"),
				 errdetail("Could not grow the source text to %zu bytes.", need)));
	if (textData)
	{
		memcpy(grown, textData, textLength);
		pfree(textData);
	}
	textData = grown;
	textCapacity = capacity;
}

extern "C" PGDLLEXPORT Datum
genLexerStream(PG_FUNCTION_ARGS)
{
	checkPassthroughType(fcinfo);

	text	   *piece = PG_GETARG_TEXT_PP(0);
	const char *data = VARDATA_ANY(piece);
	size_t		length = VARSIZE_ANY_EXHDR(piece);
	bool		fresh = textContext == nullptr;
	/* the piece, its blank, and the "." of parse */
	size_t		need = textLength + length + 2;

	if (textLength + length + 1 > (size_t) maxTextSize)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("source text too long"),
				 errdetail("Appending %zu bytes to a text of %zu would pass the limit of %d bytes (quarvel.max_text_size).",
						   length + 1, textLength, maxTextSize)));

	if (fresh)
		textContext = AllocSetContextCreate(TopMemoryContext, "quarvel text",
											ALLOCSET_DEFAULT_SIZES);
	if (need > textCapacity)
	{
		if (!fresh)
			textReserve(need);
		else
		{
			/* a failed first append leaves the module idle */
			PG_TRY();
			{
				textReserve(need);
			}
			PG_CATCH();
			{
				textRelease();
				PG_RE_THROW();
			}
			PG_END_TRY();
		}
	}
	memcpy(textData + textLength, data, length);
	textData[textLength + length] = ' ';
	textLength += length + 1;

	/* a new text starts a new cycle: nodes still waiting are dropped */
	if (fresh)
		dropNodes();

	PG_RETURN_DATUM(PointerGetDatum(PG_DETOAST_DATUM(PG_GETARG_DATUM(1))));
}

/* ----------------------------------------------------------------
 * parse() -> cstring
 *
 * Closes the text with ".", echoes it to standard output, and runs the
 * scanner and the parser over it.  "OK" when the program was accepted,
 * "FAILED" when it was rejected or when no text is being collected.
 * ----------------------------------------------------------------
 */

static void
echoText(const char *text, size_t length)
{
	constexpr size_t block = 64 * 1024;

	for (size_t done = 0; done < length;)
	{
		size_t		n = length - done < block ? length - done : block;

		CHECK_FOR_INTERRUPTS();
		fwrite(text + done, 1, n, stdout);
		done += n;
	}
}

extern "C" PGDLLEXPORT Datum
parse(PG_FUNCTION_ARGS)
{
	checkResultType(fcinfo, CSTRINGOID, "parse()");
	if (!textContext)
		PG_RETURN_CSTRING(pstrdup("FAILED"));

	bool		output = echoOutput;

	/*
	 * The store outlives the statement only once the run is through: until
	 * then it is a child of the call's memory, so an error at any point,
	 * even while the store itself is being made, takes it along.
	 */
	NodeStore  *store = storeCreate(CurrentMemoryContext, "quarvel nodes", false);

	storeUseReserve(store, textLength);

	NodeList   *list = (NodeList *) MemoryContextAllocZero(store->context, sizeof(NodeList));
	FrontRun	run = {};

	list->store = store;
	/* the "." is counted only once the run is through */
	textData[textLength] = '.';
	run.text = textData;
	run.textLength = textLength + 1;
	run.spanLimit = run.textLength;
	run.store = store;
	run.output = output;

	nodeList = list;
	head = -1;
	PG_TRY();
	{
		if (output)
			echoText(textData, textLength + 1);
		frontParse(&run);
		if (output)
			fflush(stdout);
	}
	PG_CATCH();
	{
		/* back to collecting, as before the call: the run's nodes go */
		if (output)
			fflush(stdout);
		dropNodes();
		PG_RE_THROW();
	}
	PG_END_TRY();

	storeSettle(store);
	MemoryContextSetParent(store->context, TopMemoryContext);
	textRelease();
	/* a run that made no node leaves nothing to deliver */
	if (store->count == 0)
		dropNodes();
	else
		head = store->count - 1;

	PG_RETURN_CSTRING(pstrdup(run.outcome == RUN_ACCEPTED ? "OK" : "FAILED"));
}

/* ----------------------------------------------------------------
 * extract() -> SETOF (id, version, refversion, op, content, nodename,
 *                     nextsibling, parent)
 *
 * Delivers the node list one row per call, newest node first, down to the
 * run's first node.  head follows the walk, so a row set the server stops
 * reading early starts again at the node of its last row.  When the set is
 * complete the node list is dropped and the module is idle.
 * ----------------------------------------------------------------
 */

namespace
{

typedef struct Walk
{
	int32_t		next;			/* the id of the next row */
	NodeList   *list;			/* the list it belongs to */
	bool		ownColumnTypes; /* result declared with the extension's types */
	MemoryContextCallback ended;
	RowValues	values;
	RowFormer	former;			/* rows of the declared type */
} Walk;

}								/* namespace */

/*
 * The call site's row set is over (complete, abandoned or failed): called by
 * the server when the call site's memory goes.
 */
extern "C" {
static void
walkEnded(void *arg)
{
	NodeList   *list = ((Walk *) arg)->list;

	list->walkers--;
	listReleaseIfUnused(list);
}
}

/*
 * The whole row set at once, into the server's tuplestore: for a call in
 * FROM, where the server would store every row before it reads the first
 * anyway, of a declared result of the extension's types.  head follows the
 * rows as they are made, as it follows a walk, so that a cancel between
 * two rows leaves the module as it leaves a walk stopped there.
 */
static bool
extractAllWanted(FunctionCallInfo fcinfo)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	return fcinfo->flinfo->fn_extra == nullptr && nodeList && rsinfo && IsA(rsinfo, ReturnSetInfo) &&
		(rsinfo->allowedModes & SFRM_Materialize) && (rsinfo->allowedModes & SFRM_Materialize_Preferred) &&
		rsinfo->expectedDesc && rsinfo->expectedDesc->natts == nodeColumns &&
		hasNodeColumnTypes(rsinfo->expectedDesc);
}

static void
extractAll(ReturnSetInfo *rsinfo)
{
	MemoryContext previous = MemoryContextSwitchTo(rsinfo->econtext->ecxt_per_query_memory);
	Tuplestorestate *rows = tuplestore_begin_heap((rsinfo->allowedModes & SFRM_Materialize_Random) != 0,
												  false, work_mem);
	RowValues  *shared = (RowValues *) palloc(sizeof(RowValues));
	RowFormer	former;

	rowValuesInit(shared);
	rowFormerInit(&former, rsinfo->expectedDesc);
	MemoryContextSwitchTo(previous);
	rsinfo->returnMode = SFRM_Materialize;
	rsinfo->setResult = rows;

	const NodeStore *store = nodeList->store;

	for (int32_t id = head; id >= 0; id--)
	{
		Datum		values[nodeColumns];
		bool		nulls[nodeColumns];

		CHECK_FOR_INTERRUPTS();
		head = id;
		nodeRowValues(shared, store, id, values, nulls);
		tuplestore_puttuple(rows, rowForm(&former, values, nulls));
	}
	dropNodes();
}

extern "C" PGDLLEXPORT Datum
extract(PG_FUNCTION_ARGS)
{
	FuncCallContext *funcctx;

	if (extractAllWanted(fcinfo))
	{
		extractAll((ReturnSetInfo *) fcinfo->resultinfo);
		return (Datum) 0;
	}

	if (SRF_IS_FIRSTCALL())
	{
		funcctx = SRF_FIRSTCALL_INIT();

		MemoryContext previous = MemoryContextSwitchTo(funcctx->multi_call_memory_ctx);
		TupleDesc	desc;

		if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
			ereport(ERROR,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("crash in Firstcall")));
		if (desc->natts != nodeColumns)
			ereport(ERROR,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("crash in Firstcall"),
					 errdetail("The declared result has %d columns, but a node row has %d.",
							   desc->natts, nodeColumns)));
		bool		ownColumnTypes = hasNodeColumnTypes(desc);

		/* the input functions are needed only to build rows from strings */
		if (ownColumnTypes)
			funcctx->tuple_desc = BlessTupleDesc(desc);
		else
			funcctx->attinmeta = TupleDescGetAttInMetadata(desc);

		if (!nodeList)
			ereport(ERROR,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("head is NULL")));

		Walk	   *walk = (Walk *) palloc0(sizeof(Walk));

		walk->next = head;
		walk->list = nodeList;
		walk->ownColumnTypes = ownColumnTypes;
		if (ownColumnTypes)
		{
			rowValuesInit(&walk->values);
			rowFormerInit(&walk->former, funcctx->tuple_desc);
		}
		walk->ended.func = walkEnded;
		walk->ended.arg = walk;
		nodeList->walkers++;
		MemoryContextRegisterResetCallback(funcctx->multi_call_memory_ctx, &walk->ended);
		MemoryContextSwitchTo(previous);

		/* the rows run from head down to the run's first node, id 0 */
		funcctx->max_calls = (uint64) head + 1;
		funcctx->user_fctx = walk;
	}

	funcctx = SRF_PERCALL_SETUP();

	Walk	   *walk = (Walk *) funcctx->user_fctx;
	/* a walk over nodes the module has dropped since leaves its state alone */
	bool		current = walk->list == nodeList;
	int32_t		id = walk->next;

	if (funcctx->call_cntr >= funcctx->max_calls || id < 0)
	{
		if (current)
			dropNodes();
		SRF_RETURN_DONE(funcctx);
	}

	if (current)
		head = id;
	walk->next = id - 1;

	HeapTuple	row;

	if (walk->ownColumnTypes)
	{
		Datum		values[nodeColumns];
		bool		nulls[nodeColumns];

		/*
		 * The row lives in the walk's buffer until the next call, as long as
		 * a row formed in the per-call memory would: the caller is done with
		 * it by then (a tuplestore copies it; a projection is over).
		 */
		nodeRowValues(&walk->values, walk->list->store, id, values, nulls);
		row = rowForm(&walk->former, values, nulls);
	}
	else
		row = nodeRowFromStrings(funcctx->attinmeta, walk->list->store, id);

	SRF_RETURN_NEXT(funcctx, HeapTupleGetDatum(row));
}
