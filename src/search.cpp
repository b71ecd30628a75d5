/*
 * search.cpp
 *    The SQL functions of structural search: parse_match (the matches of a
 *    pattern in the tree of a program, with their captures) and
 *    parse_matches (whether there is one).  The compiled pattern is kept
 *    for the call site in fn_extra, keyed by the pattern's text, so that a
 *    constant pattern is compiled once per query.
 */
#include <cstring>

#include "rows.h"
#include "search.h"
#include "settings.h"
#include "trees.h"

extern "C" {
#include "catalog/pg_collation.h"
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/jsonb.h"
#include "utils/memutils.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(parse_match);
PG_FUNCTION_INFO_V1(parse_matches);
}

/* ----------------------------------------------------------------
 * The compiled pattern of a call site
 * ----------------------------------------------------------------
 */
namespace
{

typedef struct SearchCache
{
	MemoryContext context;		/* holds the pattern and its text */
	char	   *patternText;
	size_t		patternLength;
	Pattern    *pattern;		/* null until one compiled */
	bool		resultChecked;
	ShapeCodes	shape;			/* parse_matches: its runs' arrays (viewRunStart) */
} SearchCache;

}								/* namespace */

static Oid
regexCollation(FunctionCallInfo fcinfo)
{
	Oid			collation = PG_GET_COLLATION();

	return OidIsValid(collation) ? collation : DEFAULT_COLLATION_OID;
}

static SearchCache *
searchCache(FunctionCallInfo fcinfo, bool setReturning)
{
	SearchCache *cache = (SearchCache *) fcinfo->flinfo->fn_extra;

	if (cache == nullptr)
	{
		if (!setReturning)
			checkResultTypeSlow(fcinfo, BOOLOID, "parse_matches(text, text)");
		cache = (SearchCache *) MemoryContextAllocZero(fcinfo->flinfo->fn_mcxt, sizeof(SearchCache));
		fcinfo->flinfo->fn_extra = cache;
	}
	return cache;
}

static const Pattern *
cachedPattern(FunctionCallInfo fcinfo, SearchCache *cache, const text *pattern)
{
	const char *p = VARDATA_ANY(pattern);
	size_t		n = VARSIZE_ANY_EXHDR(pattern);

	if (cache->pattern && cache->patternLength == n && memcmp(cache->patternText, p, n) == 0)
		return cache->pattern;

	/* a pattern that fails to compile leaves no pattern, and its context to the next call */
	cache->pattern = nullptr;
	if (cache->context)
		MemoryContextDelete(cache->context);
	cache->context = AllocSetContextCreate(fcinfo->flinfo->fn_mcxt, "quarvel pattern",
										   ALLOCSET_SMALL_SIZES);

	MemoryContext previous = MemoryContextSwitchTo(cache->context);
	Pattern    *compiled = patternCompile(p, n);

	/* a regular expression that does not compile is refused here, not on a match */
	for (int i = 0; i < compiled->predicateCount; i++)
		if (compiled->predicates[i].kind == PRED_MATCH)
			(void) DirectFunctionCall2Coll(textregexeq, regexCollation(fcinfo),
										   PointerGetDatum(cstring_to_text("")),
										   PointerGetDatum(compiled->predicates[i].regex));
	cache->patternText = (char *) palloc(n + 1);
	memcpy(cache->patternText, p, n);
	cache->patternLength = n;
	MemoryContextSwitchTo(previous);
	cache->pattern = compiled;
	return compiled;
}

static inline bool
isLetter(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

static inline bool
isDigit(char c)
{
	return c >= '0' && c <= '9';
}

/*
 * Whether the bytes at source + at could be a token of exactly text, by
 * the bytes around them: the scanner takes the longest token, so a name or
 * keyword neither follows a letter nor is followed by a letter or digit,
 * and a number neither follows a letter or digit nor is followed by a
 * digit.  (A name may follow a digit: "5k" is a number and a name.  A
 * string's quotes bound it: it is taken wherever its bytes are.)
 */
static bool
mayBeToken(const char *source, size_t length, size_t at, const char *text, size_t n)
{
	char		before = at > 0 ? source[at - 1] : ' ';
	char		after = at + n < length ? source[at + n] : ' ';
	bool		number = true;

	for (size_t i = 0; i < n && number; i++)
		number = isDigit(text[i]);
	if (number)
		return !isLetter(before) && !isDigit(before) && !isDigit(after);
	if (isLetter(text[0]) && isLetter(before))
		return false;
	if ((isLetter(text[n - 1]) || isDigit(text[n - 1])) && (isLetter(after) || isDigit(after)))
		return false;
	return true;
}

/*
 * Whether source holds, as a token, every leaf text a match needs (else
 * nothing can match, and no tree need be made)
 */
static bool
mayMatch(const Pattern *pattern, const char *source, size_t length)
{
	for (int i = 0; i < pattern->requiredCount; i++)
	{
		const char *text = pattern->required[i];
		size_t		n = (size_t) pattern->requiredLength[i];
		size_t		at = 0;
		uint32_t	tried = 0;

		for (;;)
		{
			if ((tried++ & 65535) == 0)
				CHECK_FOR_INTERRUPTS();

			const char *found = (const char *) memmem(source + at, length - at, text, n);

			if (found == nullptr)
				return false;
			at = (size_t) (found - source);
			if (mayBeToken(source, length, at, text, n))
				break;
			at++;
		}
	}
	return true;
}

/*
 * The tree of source in a store of the current memory context (with the
 * nodes' positions, or without), its view (in preorder, or in a plain tree
 * only the ranges), and the matches of pattern in it (all, or the first),
 * each handed to sink once the store is made (*storeOut set); their number.
 */
static int64_t
matchSource(FunctionCallInfo fcinfo, const Pattern *pattern, const char *source, size_t length,
			bool positions, bool preorder, bool firstOnly, const NodeStore **storeOut,
			MatchSink sink, void *sinkArg)
{
	NodeStore  *store = storeCreate(CurrentMemoryContext, "quarvel match nodes", positions);
	FrontRun	run;
	TreeView	view;

	runProgram(&run, source, length, store);
	viewBuild(&view, store, VIEW_DESCENDANTS | VIEW_FIELDS | (preorder ? (unsigned) VIEW_PREORDER : 0u));
	*storeOut = store;
	return matchTree(pattern, &view, source, regexCollation(fcinfo), firstOnly, sink, sinkArg);
}

/* ----------------------------------------------------------------
 * parse_matches(source text, pattern text) -> boolean
 * ----------------------------------------------------------------
 */

/*
 * Whether pattern matches in the tree of source, read from a run that makes
 * no store: the plain view the parser leaves (with a quantifier, one in
 * preorder built from its codes), the leaves' texts read through their
 * spans.
 * Only an accepted program is one tree of the shapes; for a rejected one
 * (the forest the parser left, its leftovers too), -1: the caller reads a
 * store's view instead.
 */
static int
matchesWithoutStore(FunctionCallInfo fcinfo, SearchCache *cache, const Pattern *pattern,
					const char *source, size_t length)
{
	FrontRun	run;
	ShapeCodes *shape = &cache->shape;
	TreeView	view;
	int			found = -1;

	viewRunStart(shape, fcinfo->flinfo->fn_mcxt);
	runProgramIn(&run, source, length, MODE_VIEW, nullptr, shape, nullptr);
	if (run.outcome == RUN_ACCEPTED)
	{
		if (pattern->quantified)
			viewFromShapes(&view, shape->codes, (int32_t) shape->count, shape->spans,
						   VIEW_DESCENDANTS | VIEW_FIELDS | VIEW_PREORDER);
		else
			viewFromRun(&view, shape);
		found = matchTree(pattern, &view, source, regexCollation(fcinfo), true, nullptr, nullptr) > 0;
	}
	viewRunEnd(shape);
	return found;
}

extern "C" PGDLLEXPORT Datum
parse_matches(PG_FUNCTION_ARGS)
{
	text	   *arg = PG_GETARG_TEXT_PP(0);
	const char *source = VARDATA_ANY(arg);
	size_t		length = VARSIZE_ANY_EXHDR(arg);
	SearchCache *cache = searchCache(fcinfo, false);
	const Pattern *pattern = cachedPattern(fcinfo, cache, PG_GETARG_TEXT_PP(1));

	if (!mayMatch(pattern, source, length))
		PG_RETURN_BOOL(false);

	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel match",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	const NodeStore *store;

	/*
	 * Without a quantifier whether there is a match does not depend on the
	 * order the nodes are tried in: a plain tree is then searched without
	 * children lists and preorder (the ranges give both).  An accepted
	 * program needs no store (quarvel.debug_stored_runs: read one all the
	 * same, for the tests that compare the two).
	 */
	int			found = debugStoredRuns ? -1 : matchesWithoutStore(fcinfo, cache, pattern, source, length);

	if (found < 0)
		found = matchSource(fcinfo, pattern, source, length, false, pattern->quantified,
							true, &store, nullptr, nullptr) > 0;

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	PG_RETURN_BOOL(found);
}

/* ----------------------------------------------------------------
 * parse_match(source text, pattern text) -> SETOF match rows
 * ----------------------------------------------------------------
 */
static constexpr ResultColumn matchResult[] = {
	{"match", INT4OID}, {"id", INT4OID}, {"nodename", TEXTOID}, {"content", TEXTOID},
	{"start_line", INT4OID}, {"start_col", INT4OID}, {"end_line", INT4OID},
	{"end_col", INT4OID}, {"captures", JSONBOID}
};
static constexpr int matchColumns = lengthof(matchResult);
static constexpr int matchCounts[] = {matchColumns};

namespace
{

typedef struct Place
{
	int32_t		startLine;
	int32_t		startCol;
	int32_t		endLine;
	int32_t		endCol;
} Place;

}								/* namespace */

static Place
placeOf(const NodeStore *store, const Lines *lines, int32_t node)
{
	const Span *span = storeSpan(store, node);
	Place		p;

	lineAndColumn(lines, span->first, &p.startLine, &p.startCol);
	lineAndColumn(lines, span->last, &p.endLine, &p.endCol);
	return p;
}

static void
pushKey(JsonbParseState **state, const char *key)
{
	JsonbValue	v;

	v.type = jbvString;
	v.val.string.val = (char *) key;
	v.val.string.len = (int) strlen(key);
	pushJsonbValue(state, WJB_KEY, &v);
}

static void
pushInt(JsonbParseState **state, const char *key, int32_t value)
{
	JsonbValue	v;

	pushKey(state, key);
	v.type = jbvNumeric;
	v.val.numeric = int64_to_numeric(value);
	pushJsonbValue(state, WJB_VALUE, &v);
}

static void
pushText(JsonbParseState **state, const char *key, const char *value)
{
	JsonbValue	v;

	pushKey(state, key);
	v.type = jbvString;
	v.val.string.val = (char *) value;
	v.val.string.len = (int) strlen(value);
	pushJsonbValue(state, WJB_VALUE, &v);
}

/* A captured node: {"id", "nodename", "content" for a leaf, positions} */
static void
pushNode(JsonbParseState **state, const NodeStore *store, const Lines *lines, int32_t node)
{
	const Tuple *t = storeNode(store, node);
	NodeKind	kind = nodeKind(store, t);
	Place		p = placeOf(store, lines, node);

	pushJsonbValue(state, WJB_BEGIN_OBJECT, nullptr);
	pushInt(state, "id", node);
	pushText(state, "nodename", kindNames[kind]);
	if (kindIsLeaf(kind))
		pushText(state, "content", nodeText(store, t));
	pushInt(state, "start_line", p.startLine);
	pushInt(state, "start_col", p.startCol);
	pushInt(state, "end_line", p.endLine);
	pushInt(state, "end_col", p.endCol);
	pushJsonbValue(state, WJB_END_OBJECT, nullptr);
}

/* A match's captures: each name to its node, or to an array of nodes */
static Jsonb *
capturesOf(const Pattern *pattern, const Match *match, const NodeStore *store, const Lines *lines)
{
	JsonbParseState *state = nullptr;
	JsonbValue *result;

	pushJsonbValue(&state, WJB_BEGIN_OBJECT, nullptr);
	for (int c = 0; c < pattern->captureCount; c++)
	{
		int32_t		from = match->captureStart[c],
					to = match->captureStart[c + 1];

		if (pattern->captureQuantified[c])
		{
			pushKey(&state, pattern->captureNames[c]);
			pushJsonbValue(&state, WJB_BEGIN_ARRAY, nullptr);
			for (int32_t i = from; i < to; i++)
			{
				if ((i & 1023) == 1023)
					CHECK_FOR_INTERRUPTS();
				pushNode(&state, store, lines, match->nodes[i]);
			}
			pushJsonbValue(&state, WJB_END_ARRAY, nullptr);
		}
		else if (to > from)
		{
			pushKey(&state, pattern->captureNames[c]);
			pushNode(&state, store, lines, match->nodes[from]);
		}
	}
	result = pushJsonbValue(&state, WJB_END_OBJECT, nullptr);
	return JsonbValueToJsonb(result);
}

namespace
{

/* What forms parse_match's rows, as the matcher hands on the matches */
typedef struct RowSink
{
	ReturnSetInfo *rsinfo;
	const Pattern *pattern;
	const NodeStore **store;
	const char *source;
	size_t		length;
	Lines		lines;
	bool		linesMade;
	MemoryContext rowContext;	/* a row's values, reset after each */
	Datum		interior;
	int32_t		count;
} RowSink;

}								/* namespace */

static void
matchRow(void *arg, const Match *match)
{
	RowSink    *r = (RowSink *) arg;
	const NodeStore *store = *r->store;

	if (!r->linesMade)
	{
		linesInit(&r->lines, r->source, r->length);
		r->interior = PointerGetDatum(cstring_to_text("--"));
		r->linesMade = true;
	}
	if (r->count == PG_INT32_MAX)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("pattern has more than %d matches", PG_INT32_MAX)));

	MemoryContext previous = MemoryContextSwitchTo(r->rowContext);
	const Tuple *t = storeNode(store, match->node);
	NodeKind	kind = nodeKind(store, t);
	Place		p = placeOf(store, &r->lines, match->node);
	Datum		values[matchColumns];
	bool		nulls[matchColumns] = {};

	if ((r->count & 255) == 0)
		CHECK_FOR_INTERRUPTS();
	values[0] = Int32GetDatum(++r->count);
	values[1] = Int32GetDatum(match->node);
	values[2] = PointerGetDatum(cstring_to_text(kindNames[kind]));
	values[3] = kindIsLeaf(kind) ? PointerGetDatum(cstring_to_text(nodeText(store, t)))
		: r->interior;
	values[4] = Int32GetDatum(p.startLine);
	values[5] = Int32GetDatum(p.startCol);
	values[6] = Int32GetDatum(p.endLine);
	values[7] = Int32GetDatum(p.endCol);
	values[8] = JsonbPGetDatum(capturesOf(r->pattern, match, store, &r->lines));
	tuplestore_putvalues(r->rsinfo->setResult, r->rsinfo->setDesc, values, nulls);
	MemoryContextSwitchTo(previous);
	MemoryContextReset(r->rowContext);
}

extern "C" PGDLLEXPORT Datum
parse_match(PG_FUNCTION_ARGS)
{
	text	   *arg = PG_GETARG_TEXT_PP(0);
	const char *source = VARDATA_ANY(arg);
	size_t		length = VARSIZE_ANY_EXHDR(arg);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	SearchCache *cache = searchCache(fcinfo, true);

	InitMaterializedSRF(fcinfo, 0);
	if (!cache->resultChecked)
	{
		checkResultColumns(rsinfo->setDesc, matchResult, matchCounts, lengthof(matchCounts),
						   "parse_match(text, text)");
		cache->resultChecked = true;
	}

	const Pattern *pattern = cachedPattern(fcinfo, cache, PG_GETARG_TEXT_PP(1));

	if (!mayMatch(pattern, source, length))
		return (Datum) 0;

	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel match",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	const NodeStore *store = nullptr;
	RowSink		sink = {};

	sink.rsinfo = rsinfo;
	sink.pattern = pattern;
	sink.store = &store;
	sink.source = source;
	sink.length = length;
	sink.rowContext = AllocSetContextCreate(callContext, "quarvel match row",
											ALLOCSET_DEFAULT_SIZES);
	matchSource(fcinfo, pattern, source, length, true, true, false, &store, matchRow, &sink);

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	return (Datum) 0;
}
