/*
 * similarpairs.cpp
 *    Every pair and the clusters in one call, in pgRouting's manner:
 *    similar_pairs(programs, threshold) and similar_clusters(programs,
 *    threshold) take the SQL of a query that returns (id, shingles) and
 *    give every pair whose similarity reaches the threshold, and the
 *    connected components of those pairs.
 *
 * The query runs through SPI with the caller's rights (the functions are
 * not SECURITY DEFINER), read-only: a statement that writes is refused, so
 * a call can do nothing the caller could not do with the query alone.
 *
 * The pairs are those of the self-join a.id < b.id AND a.shingles %~
 * b.shingles, found as set-similarity joins find them (AllPairs, with
 * prefix and size filters): the values are ranked rarest first and each
 * set sorted by rank; the sets are taken shortest first; of a set x only
 * its first |x| - ceil(t |x|) + 1 values need be indexed or probed, for
 * two sets of similarity at least t share one of them, and a set y is a
 * candidate only if |y| >= t |x|.  Each candidate is then measured as
 * shingle_similarity measures it, and kept when that reaches the
 * threshold, so the answer is the self-join's; the filters use a threshold
 * a little below t, so that float4's rounding never loses a pair.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "rows.h"
#include "settings.h"
#include "shingles.h"

extern "C" {
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(similar_pairs);
PG_FUNCTION_INFO_V1(similar_clusters);
}

#include "sorting.h"

typedef struct Program
{
	int64		id;
	Shingles	set;			/* then: ranks, sorted */
} Program;

typedef struct Programs
{
	Program    *items;
	int64		count;
	int64		room;
} Programs;

/* the rows of query (id, shingles), in the current memory context; nulls left out */
static void
readPrograms(const char *query, Programs *out)
{
	MemoryContext into = CurrentMemoryContext;

	out->count = 0;
	out->room = 1024;
	out->items = (Program *) palloc_extended(sizeof(Program) * out->room, MCXT_ALLOC_HUGE);
	if (SPI_connect() != SPI_OK_CONNECT)
		elog(ERROR, "SPI_connect failed");

	SPIPlanPtr	plan = SPI_prepare(query, 0, nullptr);

	if (!plan)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("programs must be a query: %s", SPI_result_code_string(SPI_result))));
	if (!SPI_is_cursor_plan(plan))
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("programs must be a query that returns rows")));

	Portal		portal = SPI_cursor_open(nullptr, plan, nullptr, nullptr, true);
	bool		checked = false;

	for (;;)
	{
		SPI_cursor_fetch(portal, true, 1000);
		if (SPI_processed == 0)
			break;

		TupleDesc	desc = SPI_tuptable->tupdesc;

		if (!checked)
		{
			Oid			id = desc->natts == 2 ? SPI_gettypeid(desc, 1) : InvalidOid;

			if (desc->natts != 2 || (id != INT8OID && id != INT4OID && id != INT2OID) ||
				SPI_gettypeid(desc, 2) != INT4ARRAYOID)
				ereport(ERROR,
						(errcode(ERRCODE_DATATYPE_MISMATCH),
						 errmsg("programs must return two columns, an id (bigint) and shingles (integer[])")));
			checked = true;
		}
		for (uint64 r = 0; r < SPI_processed; r++)
		{
			HeapTuple	tuple = SPI_tuptable->vals[r];
			bool		idNull,
						setNull;
			Datum		id = SPI_getbinval(tuple, desc, 1, &idNull);
			Datum		set = SPI_getbinval(tuple, desc, 2, &setNull);

			CHECK_FOR_INTERRUPTS();
			if (idNull || setNull)
				continue;

			MemoryContext spi = MemoryContextSwitchTo(into);
			Program    *p;

			if (out->count == out->room)
			{
				out->room *= 2;
				out->items = (Program *) repalloc_huge(out->items, sizeof(Program) * out->room);
			}
			p = &out->items[out->count++];
			p->id = SPI_gettypeid(desc, 1) == INT8OID ? DatumGetInt64(id) :
				SPI_gettypeid(desc, 1) == INT4OID ? DatumGetInt32(id) : DatumGetInt16(id);

			ArrayType  *array = DatumGetArrayTypePCopy(set);

			arrayShingles(array, &p->set);
			if (p->set.items == (int32_t *) ARR_DATA_PTR(array))
			{
				int32_t    *copy = (int32_t *) palloc(sizeof(int32_t) * Max(p->set.count, 1));

				memcpy(copy, p->set.items, sizeof(int32_t) * p->set.count);
				p->set.items = copy;
			}
			pfree(array);
			MemoryContextSwitchTo(spi);
		}
		SPI_freetuptable(SPI_tuptable);
	}
	SPI_cursor_close(portal);
	SPI_finish();
}

typedef struct Pair
{
	int64		a;				/* the lesser id */
	int64		b;
	float4		similarity;
} Pair;

typedef struct Pairs
{
	Pair	   *items;
	int64		count;
	int64		room;
} Pairs;

static void
pairAdd(Pairs *pairs, int64 x, int64 y, float4 similarity)
{
	if (pairs->count == pairs->room)
	{
		pairs->room *= 2;
		pairs->items = (Pair *) repalloc_huge(pairs->items, sizeof(Pair) * pairs->room);
	}
	pairs->items[pairs->count++] = {Min(x, y), Max(x, y), similarity};
}

/* the values shared by two sets of ranks, both sorted */
static int32
shared(const Shingles *x, const Shingles *y)
{
	int32		common = 0;

	for (int32 i = 0, j = 0; i < x->count && j < y->count;)
	{
		if (x->items[i] < y->items[j])
			i++;
		else if (x->items[i] > y->items[j])
			j++;
		else
		{
			common++;
			i++;
			j++;
		}
	}
	return common;
}

/* as jaccard() measures: in float4 */
static inline float4
similarityOf(int32 common, int32 nx, int32 ny)
{
	if (nx == 0 || ny == 0)
		return 0.0f;
	return (float4) common / (float4) (nx + ny - common);
}

typedef struct ValueCount
{
	int32		value;
	int32		count;
} ValueCount;

/* every pair of programs whose similarity reaches threshold */
static void
findPairs(Programs *ps, float4 threshold, Pairs *pairs)
{
	int64		n = ps->count;

	pairs->count = 0;
	pairs->room = 1024;
	pairs->items = (Pair *) palloc_extended(sizeof(Pair) * pairs->room, MCXT_ALLOC_HUGE);
	if (threshold <= 0.0f)
	{
		/* every pair reaches it, those with an empty set too */
		for (int64 i = 0; i < n; i++)
		{
			CHECK_FOR_INTERRUPTS();
			for (int64 j = i + 1; j < n; j++)
				if (ps->items[i].id != ps->items[j].id)
					pairAdd(pairs, ps->items[i].id, ps->items[j].id,
							similarityOf(shared(&ps->items[i].set, &ps->items[j].set),
										 ps->items[i].set.count, ps->items[j].set.count));
		}
		return;
	}

	/* the values ranked, rarest first */
	int64		total = 0;

	for (int64 i = 0; i < n; i++)
		total += ps->items[i].set.count;

	int32_t    *all = (int32_t *) palloc_extended(sizeof(int32_t) * Max(total, 1), MCXT_ALLOC_HUGE);
	int64		at = 0;

	for (int64 i = 0; i < n; i++)
	{
		memcpy(all + at, ps->items[i].set.items, sizeof(int32_t) * ps->items[i].set.count);
		at += ps->items[i].set.count;
	}
	interruptibleSortInt32(all, (size_t) total);

	int64		distinct = 0;
	ValueCount *counts = (ValueCount *) palloc_extended(sizeof(ValueCount) * Max(total, 1), MCXT_ALLOC_HUGE);

	for (int64 i = 0; i < total; i++)
	{
		if ((i & 65535) == 65535)
			CHECK_FOR_INTERRUPTS();
		if (distinct > 0 && counts[distinct - 1].value == all[i])
			counts[distinct - 1].count++;
		else
			counts[distinct++] = {all[i], 1};
	}
	pfree(all);

	/* rank by (count, value): a value's rank found by its place among the sorted values */
	int32_t    *order = (int32_t *) palloc_extended(sizeof(int32_t) * Max(distinct, 1), MCXT_ALLOC_HUGE);
	int32_t    *rankOf = (int32_t *) palloc_extended(sizeof(int32_t) * Max(distinct, 1), MCXT_ALLOC_HUGE);

	for (int64 i = 0; i < distinct; i++)
		order[i] = (int32_t) i;
	interruptibleSort(order, (size_t) distinct, [counts](int32_t x, int32_t y) {
		return counts[x].count < counts[y].count || (counts[x].count == counts[y].count && x < y);
	});
	for (int64 r = 0; r < distinct; r++)
		rankOf[order[r]] = (int32_t) r;
	pfree(order);
	for (int64 i = 0; i < n; i++)
	{
		Shingles   *s = &ps->items[i].set;

		CHECK_FOR_INTERRUPTS();
		for (int32 k = 0; k < s->count; k++)
		{
			const ValueCount *v = std::lower_bound(counts, counts + distinct, ValueCount {s->items[k], 0},
												   [](const ValueCount &x, const ValueCount &y) {
				return x.value < y.value;
			});

			s->items[k] = rankOf[v - counts];
		}
		std::sort(s->items, s->items + s->count);
	}
	pfree(rankOf);
	pfree(counts);

	/* shortest first */
	interruptibleSort(ps->items, (size_t) n, [](const Program &x, const Program &y) {
		return x.set.count < y.set.count;
	});

	/*
	 * The inverted lists of the indexed prefixes: a rank's list holds the
	 * programs (by place) whose prefix has it, in the order they came.
	 */
	double		t = (double) threshold - 1e-6;
	int64	   *listStart = (int64 *) palloc_extended(sizeof(int64) * (distinct + 1), MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
	int64		entries = 0;
	auto		prefixOf = [t](int32 size) {
		return size == 0 ? 0 : size - (int32) std::ceil(t * size - 1e-9) + 1;
	};

	for (int64 i = 0; i < n; i++)
	{
		const Shingles *s = &ps->items[i].set;
		int32		p = Min(prefixOf(s->count), s->count);

		for (int32 k = 0; k < p; k++)
			listStart[s->items[k] + 1]++;
		entries += p;
	}
	for (int64 r = 0; r < distinct; r++)
		listStart[r + 1] += listStart[r];

	int64	   *lists = (int64 *) palloc_extended(sizeof(int64) * Max(entries, 1), MCXT_ALLOC_HUGE);
	int64	   *listEnd = (int64 *) palloc_extended(sizeof(int64) * Max(distinct, 1), MCXT_ALLOC_HUGE);
	int64	   *seen = (int64 *) palloc_extended(sizeof(int64) * Max(n, 1), MCXT_ALLOC_HUGE);
	int64	   *candidates = (int64 *) palloc_extended(sizeof(int64) * Max(n, 1), MCXT_ALLOC_HUGE);

	for (int64 r = 0; r < distinct; r++)
		listEnd[r] = listStart[r];
	for (int64 i = 0; i < n; i++)
		seen[i] = -1;
	for (int64 x = 0; x < n; x++)
	{
		const Program *px = &ps->items[x];
		int32		size = px->set.count;
		int32		p = Min(prefixOf(size), size);
		int64		found = 0;
		double		least = t * size;

		CHECK_FOR_INTERRUPTS();
		for (int32 k = 0; k < p; k++)
		{
			int32		rank = px->set.items[k];

			for (int64 e = listStart[rank]; e < listEnd[rank]; e++)
			{
				int64		y = lists[e];

				if (seen[y] == x || (double) ps->items[y].set.count < least)
					continue;
				seen[y] = x;
				candidates[found++] = y;
			}
			lists[listEnd[rank]++] = x;
		}
		for (int64 c = 0; c < found; c++)
		{
			const Program *py = &ps->items[candidates[c]];
			float4		similarity;

			if ((c & 1023) == 1023)
				CHECK_FOR_INTERRUPTS();
			if (py->id == px->id)
				continue;
			similarity = similarityOf(shared(&px->set, &py->set), size, py->set.count);
			if (similarity >= threshold)
				pairAdd(pairs, px->id, py->id, similarity);
		}
	}
}

static float4
thresholdOf(FunctionCallInfo fcinfo)
{
	float4		t = PG_NARGS() > 1 && !PG_ARGISNULL(1) ? PG_GETARG_FLOAT4(1) : (float4) similarityThreshold;

	if (std::isnan(t) || t < 0.0f || t > 1.0f)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("the threshold must lie between 0 and 1")));
	return t;
}

/*
 * What both functions begin with: the result set up and checked, then the
 * pairs of the programs the query of argument 0 returns at the threshold of
 * argument 1.  false for a null query (no rows).  Allocates in the current
 * context, the caller's for the call.
 */
static bool
readPairs(FunctionCallInfo fcinfo, const ResultColumn *columns, const int *counts, int ncounts,
		  const char *name, Programs *ps, Pairs *pairs)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	InitMaterializedSRF(fcinfo, 0);
	checkResultColumns(rsinfo->setDesc, columns, counts, ncounts, name);
	if (PG_ARGISNULL(0))
		return false;

	char	   *query = text_to_cstring(PG_GETARG_TEXT_PP(0));
	float4		threshold = thresholdOf(fcinfo);

	readPrograms(query, ps);
	findPairs(ps, threshold, pairs);
	return true;
}

static constexpr ResultColumn pairResult[] = {
	{"a", INT8OID}, {"b", INT8OID}, {"similarity", FLOAT4OID}
};
static constexpr int pairCounts[] = {lengthof(pairResult)};

extern "C" PGDLLEXPORT Datum
similar_pairs(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel pairs",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	Programs	ps;
	Pairs		pairs;

	if (!readPairs(fcinfo, pairResult, pairCounts, lengthof(pairCounts), "similar_pairs(text, real)",
				   &ps, &pairs))
		pairs.count = 0;
	for (int64 i = 0; i < pairs.count; i++)
	{
		Datum		values[3] = {Int64GetDatum(pairs.items[i].a), Int64GetDatum(pairs.items[i].b),
		Float4GetDatum(pairs.items[i].similarity)};
		bool		nulls[3] = {false, false, false};

		if ((i & 1023) == 1023)
			CHECK_FOR_INTERRUPTS();
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}
	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	return (Datum) 0;
}

/* ---- clusters: the connected components of the pairs, by union-find over places */
static int64
findRoot(int64 *parent, int64 x)
{
	while (parent[x] != x)
	{
		parent[x] = parent[parent[x]];
		x = parent[x];
	}
	return x;
}

static constexpr ResultColumn clusterResult[] = {
	{"id", INT8OID}, {"cluster", INT8OID}, {"size", INT4OID}
};
static constexpr int clusterCounts[] = {lengthof(clusterResult)};

extern "C" PGDLLEXPORT Datum
similar_clusters(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel clusters",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	Programs	ps;
	Pairs		pairs;

	if (!readPairs(fcinfo, clusterResult, clusterCounts, lengthof(clusterCounts),
				   "similar_clusters(text, real)", &ps, &pairs))
	{
		MemoryContextSwitchTo(previous);
		MemoryContextDelete(callContext);
		return (Datum) 0;
	}

	/* the distinct ids, sorted: a program is its id's place among them */
	int64		n = ps.count,
				ids = 0;
	int64	   *id = (int64 *) palloc_extended(sizeof(int64) * Max(n, 1), MCXT_ALLOC_HUGE);

	for (int64 i = 0; i < n; i++)
		id[i] = ps.items[i].id;
	interruptibleSort(id, (size_t) n, std::less<int64>());
	for (int64 i = 0; i < n; i++)
		if (ids == 0 || id[ids - 1] != id[i])
			id[ids++] = id[i];

	int64	   *parent = (int64 *) palloc_extended(sizeof(int64) * Max(ids, 1), MCXT_ALLOC_HUGE);
	int64	   *least = (int64 *) palloc_extended(sizeof(int64) * Max(ids, 1), MCXT_ALLOC_HUGE);
	int32	   *size = (int32 *) palloc_extended(sizeof(int32) * Max(ids, 1), MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
	auto		placeOf = [id, ids](int64 x) { return std::lower_bound(id, id + ids, x) - id; };

	for (int64 i = 0; i < ids; i++)
		parent[i] = i;
	for (int64 i = 0; i < pairs.count; i++)
	{
		int64		x = findRoot(parent, placeOf(pairs.items[i].a)),
					y = findRoot(parent, placeOf(pairs.items[i].b));

		if ((i & 65535) == 65535)
			CHECK_FOR_INTERRUPTS();
		if (x != y)
			parent[Max(x, y)] = Min(x, y);
	}
	/* a component's root is its least place, so its cluster is its least id */
	for (int64 i = 0; i < ids; i++)
	{
		least[i] = findRoot(parent, i);
		size[least[i]]++;
	}
	for (int64 i = 0; i < ids; i++)
	{
		Datum		values[3] = {Int64GetDatum(id[i]), Int64GetDatum(id[least[i]]), Int32GetDatum(size[least[i]])};
		bool		nulls[3] = {false, false, false};

		if ((i & 1023) == 1023)
			CHECK_FOR_INTERRUPTS();
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}
	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	return (Datum) 0;
}
