/*
 * diff.cpp
 *    What changed between two program texts: parse_diff, the edit script
 *    as rows, and parse_mapping, the matched pairs it was made from.  Each
 *    call runs the front end over both texts with a node store of its own
 *    (parse_tree's ids), diffs the two trees (treediff.cpp) in a memory
 *    context of its own within quarvel.diff_memory, and writes nothing to
 *    the server's standard output or error.
 */
#include <algorithm>
#include <cstring>

#include "rows.h"
#include "settings.h"
#include "treediff.h"
#include "trees.h"

extern "C" {
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(parse_diff);
PG_FUNCTION_INFO_V1(parse_mapping);
}

#include "sorting.h"

/* One version: its text, nodes, view and lines */
typedef struct Version
{
	const char *source;
	size_t		length;
	NodeStore  *store;
	TreeView	view;
	Lines		lines;
} Version;

typedef struct DiffCall
{
	DiffMemory	memory;
	MemoryContext previous;
	Version		old;
	Version		cur;
	TreeDiff	diff;
} DiffCall;

static void
versionRead(Version *v, text *arg, const DiffMemory *memory, const char *name)
{
	FrontRun	run;

	v->source = VARDATA_ANY(arg);
	v->length = VARSIZE_ANY_EXHDR(arg);
	v->store = storeCreate(memory->context, name, true);
	runProgram(&run, v->source, v->length, v->store);
	diffReserve(memory, 0);
	viewBuild(&v->view, v->store, VIEW_CHILDREN | VIEW_DESCENDANTS);
	diffReserve(memory, 0);
}

/* Both versions diffed in a context of the call's own, current until diffEnd */
static void
diffBegin(DiffCall *call, FunctionCallInfo fcinfo, bool script)
{
	call->memory.context = AllocSetContextCreate(CurrentMemoryContext, "quarvel diff",
												 ALLOCSET_DEFAULT_SIZES);
	call->memory.limit = (size_t) diffMemory * 1024;
	call->previous = MemoryContextSwitchTo(call->memory.context);
	versionRead(&call->old, PG_GETARG_TEXT_PP(0), &call->memory, "quarvel diff old nodes");
	versionRead(&call->cur, PG_GETARG_TEXT_PP(1), &call->memory, "quarvel diff new nodes");
	treeDiff(&call->diff, &call->old.view, &call->cur.view, &call->memory, script);
}

static void
diffEnd(DiffCall *call)
{
	MemoryContextSwitchTo(call->previous);
	MemoryContextDelete(call->memory.context);
}

/* ----------------------------------------------------------------
 * parse_diff(old text, new text) -> the edit script, a row per action
 * ----------------------------------------------------------------
 */
enum DiffColumn
{
	COL_N, COL_ACTION, COL_NODENAME, COL_OLD_ID, COL_NEW_ID, COL_NEW_PARENT, COL_NEW_PLACE,
	COL_NODES, COL_OLD_CONTENT, COL_NEW_CONTENT,
	COL_OLD_START_LINE, COL_OLD_START_COL, COL_OLD_END_LINE, COL_OLD_END_COL,
	COL_NEW_START_LINE, COL_NEW_START_COL, COL_NEW_END_LINE, COL_NEW_END_COL,
	DIFF_COLUMNS
};

static constexpr ResultColumn diffResult[] = {
	{"n", INT4OID}, {"action", TEXTOID}, {"nodename", TEXTOID}, {"old_id", INT4OID},
	{"new_id", INT4OID}, {"new_parent", INT4OID}, {"new_place", INT4OID}, {"nodes", INT4OID},
	{"old_content", TEXTOID}, {"new_content", TEXTOID},
	{"old_start_line", INT4OID}, {"old_start_col", INT4OID},
	{"old_end_line", INT4OID}, {"old_end_col", INT4OID},
	{"new_start_line", INT4OID}, {"new_start_col", INT4OID},
	{"new_end_line", INT4OID}, {"new_end_col", INT4OID}
};
static_assert(lengthof(diffResult) == DIFF_COLUMNS, "a declaration per column");
static constexpr int diffCounts[] = {DIFF_COLUMNS};

/*
 * A node's text in its version: a leaf's token, else the source it spans,
 * each cut as parse_tree cuts a content (at a character's start)
 */
static Datum
nodeContent(const Version *v, int32_t id)
{
	const Tuple *node = storeNode(v->store, id);
	const char *s;
	size_t		n;

	if (kindIsLeaf(nodeKind(v->store, node)))
	{
		s = nodeText(v->store, node);
		n = strlen(s);
	}
	else
	{
		const Span *span = storeSpan(v->store, id);

		s = v->source + span->first;
		n = span->last >= span->first && span->last < v->length ? span->last - span->first + 1 : 0;
	}
	if (n > (size_t) textCut)
		n = pg_mbcliplen(s, (int) n, textCut);
	return PointerGetDatum(cstring_to_text_with_len(s, (int) n));
}

/* the four positions of node id into values[at ..] */
static void
nodePositions(const Version *v, int32_t id, Datum *values, bool *nulls, int at)
{
	const Span *span = storeSpan(v->store, id);
	int32_t		line,
				col;

	lineAndColumn(&v->lines, span->first, &line, &col);
	values[at] = Int32GetDatum(line);
	values[at + 1] = Int32GetDatum(col);
	lineAndColumn(&v->lines, span->last, &line, &col);
	values[at + 2] = Int32GetDatum(line);
	values[at + 3] = Int32GetDatum(col);
	for (int i = 0; i < 4; i++)
		nulls[at + i] = false;
}

extern "C" PGDLLEXPORT Datum
parse_diff(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	DiffCall	call;

	InitMaterializedSRF(fcinfo, 0);
	checkResultColumns(rsinfo->setDesc, diffResult, diffCounts, lengthof(diffCounts),
					   "parse_diff(text, text)");
	diffBegin(&call, fcinfo, true);

	const TreeDiff *d = &call.diff;
	Datum		actions[4];
	Datum		names[KIND_COUNT];
	RowFormer	former;
	MemoryContext rowContext = AllocSetContextCreate(call.memory.context, "quarvel diff row",
													 ALLOCSET_SMALL_SIZES);

	for (int a = 0; a < 4; a++)
		actions[a] = PointerGetDatum(cstring_to_text(diffActionNames[a]));
	for (int k = 0; k < KIND_COUNT; k++)
		names[k] = PointerGetDatum(cstring_to_text(kindNames[k]));
	linesInit(&call.old.lines, call.old.source, call.old.length);
	linesInit(&call.cur.lines, call.cur.source, call.cur.length);
	rowFormerInit(&former, rsinfo->setDesc);

	for (int32_t s = 0; s < d->stepCount; s++)
	{
		const DiffStep *step = &d->steps[s];
		Datum		values[DIFF_COLUMNS];
		bool		nulls[DIFF_COLUMNS];
		int32_t		x = step->oldNode,
					y = step->newNode;

		if ((s & 255) == 0)
			CHECK_FOR_INTERRUPTS();
		MemoryContextReset(rowContext);
		MemoryContextSwitchTo(rowContext);
		for (int i = 0; i < DIFF_COLUMNS; i++)
			nulls[i] = true;
		values[COL_N] = Int32GetDatum(s + 1);
		values[COL_ACTION] = actions[step->action];
		values[COL_NODENAME] = names[y >= 0 ? d->cur.kind[y] : d->old.kind[x]];
		values[COL_NODES] = Int32GetDatum(diffStepNodes(d, step));
		nulls[COL_N] = nulls[COL_ACTION] = nulls[COL_NODENAME] = nulls[COL_NODES] = false;
		if (x >= 0)
		{
			int32_t		id = d->old.id[x];

			values[COL_OLD_ID] = Int32GetDatum(id);
			values[COL_OLD_CONTENT] = nodeContent(&call.old, id);
			nulls[COL_OLD_ID] = nulls[COL_OLD_CONTENT] = false;
			nodePositions(&call.old, id, values, nulls, COL_OLD_START_LINE);
		}
		if (y >= 0)
		{
			int32_t		id = d->cur.id[y];
			int32_t		parent = d->cur.parent[y];

			values[COL_NEW_ID] = Int32GetDatum(id);
			values[COL_NEW_CONTENT] = nodeContent(&call.cur, id);
			nulls[COL_NEW_ID] = nulls[COL_NEW_CONTENT] = false;
			values[COL_NEW_PARENT] = Int32GetDatum(parent > 0 ? d->cur.id[parent] : 0);
			nulls[COL_NEW_PARENT] = parent <= 0;
			values[COL_NEW_PLACE] = Int32GetDatum(d->cur.place[y]);
			nulls[COL_NEW_PLACE] = false;
			nodePositions(&call.cur, id, values, nulls, COL_NEW_START_LINE);
		}
		tuplestore_puttuple(rsinfo->setResult, rowForm(&former, values, nulls));
		MemoryContextSwitchTo(call.memory.context);
	}

	diffEnd(&call);
	return (Datum) 0;
}

/* ----------------------------------------------------------------
 * parse_mapping(old text, new text) -> (old_id, new_id), the matched pairs
 * ----------------------------------------------------------------
 */
static constexpr ResultColumn mappingResult[] = {{"old_id", INT4OID}, {"new_id", INT4OID}};
static constexpr int mappingCounts[] = {2};

typedef struct IdPair
{
	int32_t		oldId;
	int32_t		newId;
} IdPair;

/* the link that holds a list's item as its first child, unless it is the list's own */
static int32_t
holdingLink(const DiffSide *s, int32_t item, int32_t list)
{
	int32_t		id = s->id[item];
	int32_t		link = storeNode(s->view->store, id)->parent;

	return link != s->id[list] && link >= 0 && link < s->view->count
		&& s->view->first[link] == id ? link : -1;
}

extern "C" PGDLLEXPORT Datum
parse_mapping(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	DiffCall	call;

	InitMaterializedSRF(fcinfo, 0);
	checkResultColumns(rsinfo->setDesc, mappingResult, mappingCounts, lengthof(mappingCounts),
					   "parse_mapping(text, text)");
	diffBegin(&call, fcinfo, false);

	const TreeDiff *d = &call.diff;
	const DiffSide *o = &d->old;
	const DiffSide *n = &d->cur;

	/* each matched node, and the links that go with matched items of matched lists */
	diffReserve(&call.memory, sizeof(IdPair) * 2 * (size_t) o->count);

	IdPair	   *pairs = (IdPair *) palloc_extended(sizeof(IdPair) * 2 * ((size_t) o->count + 1),
												   MCXT_ALLOC_HUGE);
	size_t		count = 0;

	for (int32_t x = 1; x < o->count; x++)
	{
		int32_t		y = o->match[x];

		if ((x & 1023) == 0)
			CHECK_FOR_INTERRUPTS();
		if (y <= 0)
			continue;
		pairs[count++] = {o->id[x], n->id[y]};
		if (!o->item[x] || !n->item[y] || o->match[o->parent[x]] != n->parent[y])
			continue;

		int32_t		a = holdingLink(o, x, o->parent[x]),
					b = holdingLink(n, y, n->parent[y]);

		if (a >= 0 && b >= 0)
			pairs[count++] = {a, b};
	}
	diffReserve(&call.memory, sizeof(IdPair) * count);	/* the sort's buffer */
	interruptibleSort(pairs, count, [](const IdPair &p, const IdPair &q) {
		return p.oldId < q.oldId;
	});
	for (size_t i = 0; i < count; i++)
	{
		Datum		values[2] = {Int32GetDatum(pairs[i].oldId), Int32GetDatum(pairs[i].newId)};
		bool		nulls[2] = {false, false};

		if ((i & 1023) == 0)
			CHECK_FOR_INTERRUPTS();
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}

	diffEnd(&call);
	return (Datum) 0;
}
