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
 * b.shingles, found as set-similarity joins find them (PPJoin: prefix,
 * size and positional filters, findPairs below) and each measured as
 * shingle_similarity measures it, so the answer is the self-join's.  They
 * go into the result as they are found (similar_pairs) or join two
 * components (similar_clusters): a call holds the programs, not the pairs.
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
	int64		place;			/* similar_clusters: its id's place among the distinct ids */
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

/* as jaccard() measures: in float4 */
static inline float4
similarityOf(int64 common, int32 nx, int32 ny)
{
	if (nx == 0 || ny == 0)
		return 0.0f;
	return (float4) common / (float4) (nx + ny - common);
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

typedef struct ValueCount
{
	int32		value;
	int32		count;
} ValueCount;

/*
 * Each program's values replaced by their ranks, rarest first (by count,
 * then value), and sorted; returns the number of distinct values.
 */
static int64
rankValues(Programs *ps)
{
	int64		n = ps->count,
				total = 0;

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
	if (distinct > PG_INT32_MAX)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("too many distinct shingles"),
				 errdetail("The programs hold %lld distinct values; at most %d can be compared.",
						   (long long) distinct, PG_INT32_MAX)));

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
	return distinct;
}

/*
 * Every pair of programs whose similarity reaches threshold, each handed to
 * found(x, y, similarity) once, as a set-similarity self-join finds them
 * (PPJoin).  The values are ranked rarest first and the programs taken
 * shortest first; for sets x and y, |y| <= |x|, of similarity at least t,
 *
 *   size:     |y| >= t |x|;
 *   overlap:  |x & y| >= t / (1 + t) (|x| + |y|), which is >= t |x| and
 *             >= 2t / (1 + t) |y|;
 *   prefix:   so x's first |x| - ceil(t |x|) + 1 values (the probe) and y's
 *             first |y| - ceil(2t / (1 + t) |y|) + 1 (what the inverted
 *             lists hold of y) share a value;
 *   position: where they first share one, at places i of x and j of y,
 *             the overlap is at most 1 + min(|x| - i - 1, |y| - j - 1), and
 *             at any later shared value the values shared so far plus that.
 *
 * A candidate's values shared so far are counted as the probe goes, with
 * the place of the last; the rest are counted past it, through a table of
 * x's ranks, and the similarity is then measured as shingle_similarity
 * measures it.  The filters use a threshold a little below the given one, so
 * that float4's rounding never loses a pair.
 */
template <typename Found>
static void
findPairs(Programs *ps, float4 threshold, Found found)
{
	int64		n = ps->count;

	if (threshold <= 0.0f)
	{
		/* every pair reaches it, those with an empty set too */
		for (int64 i = 0; i < n; i++)
			for (int64 j = i + 1; j < n; j++)
			{
				if ((j & 1023) == 1023 || j == i + 1)
					CHECK_FOR_INTERRUPTS();
				if (ps->items[i].id != ps->items[j].id)
					found(&ps->items[i], &ps->items[j],
						  similarityOf(shared(&ps->items[i].set, &ps->items[j].set),
									   ps->items[i].set.count, ps->items[j].set.count));
			}
		return;
	}

	int64		distinct = rankValues(ps);

	interruptibleSort(ps->items, (size_t) n, [](const Program &x, const Program &y) {
		return x.set.count < y.set.count;
	});

	double		t = (double) threshold - 1e-6;
	double		share = t / (1.0 + t);
	auto		prefix = [](int32 size, double least) {
		return size == 0 ? 0 : Min(size, size - (int32) std::ceil(least * size - 1e-9) + 1);
	};

	/*
	 * The inverted lists: a rank's holds the programs (by place, with the
	 * rank's place in each) whose indexed prefix has it, in the order they
	 * came, so shortest first; front skips those too short for the
	 * programs still to come.
	 */
	int64	   *front = (int64 *) palloc_extended(sizeof(int64) * (distinct + 1), MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
	int64		entries = 0;

	for (int64 i = 0; i < n; i++)
	{
		int32		p = prefix(ps->items[i].set.count, 2 * share);

		for (int32 k = 0; k < p; k++)
			front[ps->items[i].set.items[k] + 1]++;
		entries += p;
	}
	for (int64 r = 0; r < distinct; r++)
		front[r + 1] += front[r];

	int64	   *end = (int64 *) palloc_extended(sizeof(int64) * Max(distinct, 1), MCXT_ALLOC_HUGE);
	int64	   *listed = (int64 *) palloc_extended(sizeof(int64) * Max(entries, 1), MCXT_ALLOC_HUGE);
	int32	   *listedAt = (int32 *) palloc_extended(sizeof(int32) * Max(entries, 1), MCXT_ALLOC_HUGE);

	/* per candidate y of x: its values shared so far (-1: ruled out), the last one's place in y */
	int32	   *common = (int32 *) palloc_extended(sizeof(int32) * Max(n, 1), MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
	int32	   *lastAt = (int32 *) palloc_extended(sizeof(int32) * Max(n, 1), MCXT_ALLOC_HUGE);
	int64	   *candidates = (int64 *) palloc_extended(sizeof(int64) * Max(n, 1), MCXT_ALLOC_HUGE);
	uint8	   *inX = (uint8 *) palloc_extended(Max(distinct, 1), MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);

	for (int64 r = 0; r < distinct; r++)
		end[r] = front[r];
	for (int64 x = 0; x < n; x++)
	{
		const Program *px = &ps->items[x];
		const int32_t *xs = px->set.items;
		int32		size = px->set.count;
		int32		probe = prefix(size, t);
		int32		indexed = prefix(size, 2 * share);
		double		least = t * size;
		int64		touched = 0;

		CHECK_FOR_INTERRUPTS();
		for (int32 i = 0; i < probe; i++)
		{
			int32		rank = xs[i];

			while (front[rank] < end[rank] && (double) ps->items[listed[front[rank]]].set.count < least)
				front[rank]++;
			for (int64 e = front[rank]; e < end[rank]; e++)
			{
				int64		y = listed[e];
				int32		so = common[y];

				if (so < 0)
					continue;

				int32		ysize = ps->items[y].set.count;
				int32		j = listedAt[e];

				if (so == 0)
					candidates[touched++] = y;
				if ((double) (so + 1 + Min(size - i - 1, ysize - j - 1)) < share * (size + ysize))
					common[y] = -1;
				else
				{
					common[y] = so + 1;
					lastAt[y] = j;
				}
			}
			if (i < indexed)
			{
				listed[end[rank]] = x;
				listedAt[end[rank]++] = i;
			}
		}
		if (touched == 0)
			continue;
		for (int32 k = 0; k < size; k++)
			inX[xs[k]] = 1;
		for (int64 c = 0; c < touched; c++)
		{
			int64		y = candidates[c];
			const Program *py = &ps->items[y];
			int64		so = common[y];

			if ((c & 1023) == 1023)
				CHECK_FOR_INTERRUPTS();
			common[y] = 0;
			if (so <= 0 || py->id == px->id)
				continue;
			for (int32 k = lastAt[y] + 1; k < py->set.count; k++)
				so += inX[py->set.items[k]];

			float4		similarity = similarityOf(so, size, py->set.count);

			if (similarity >= threshold)
				found(px, py, similarity);
		}
		for (int32 k = 0; k < size; k++)
			inX[xs[k]] = 0;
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
 * programs the query of argument 0 returns and the threshold of argument 1.
 * false for a null query (no rows).  Allocates in the current context, the
 * caller's for the call.
 */
static bool
readInput(FunctionCallInfo fcinfo, const ResultColumn *columns, const int *counts, int ncounts,
		  const char *name, Programs *ps, float4 *threshold)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	InitMaterializedSRF(fcinfo, 0);
	checkResultColumns(rsinfo->setDesc, columns, counts, ncounts, name);
	if (PG_ARGISNULL(0))
		return false;

	char	   *query = text_to_cstring(PG_GETARG_TEXT_PP(0));

	*threshold = thresholdOf(fcinfo);
	readPrograms(query, ps);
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
	float4		threshold;

	/* each pair into the result as it is found: the tuplestore spills past work_mem */
	if (readInput(fcinfo, pairResult, pairCounts, lengthof(pairCounts), "similar_pairs(text, real)",
				  &ps, &threshold))
		findPairs(&ps, threshold, [rsinfo](const Program *x, const Program *y, float4 similarity) {
			Datum		values[3] = {Int64GetDatum(Min(x->id, y->id)), Int64GetDatum(Max(x->id, y->id)),
			Float4GetDatum(similarity)};
			bool		nulls[3] = {false, false, false};

			tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
		});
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
	float4		threshold;

	if (!readInput(fcinfo, clusterResult, clusterCounts, lengthof(clusterCounts),
				   "similar_clusters(text, real)", &ps, &threshold))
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
	for (int64 i = 0; i < n; i++)
	{
		if ((i & 65535) == 65535)
			CHECK_FOR_INTERRUPTS();
		ps.items[i].place = std::lower_bound(id, id + ids, ps.items[i].id) - id;
	}

	int64	   *parent = (int64 *) palloc_extended(sizeof(int64) * Max(ids, 1), MCXT_ALLOC_HUGE);
	int32	   *size = (int32 *) palloc_extended(sizeof(int32) * Max(ids, 1), MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);

	for (int64 i = 0; i < ids; i++)
		parent[i] = i;
	/* each pair joins two components as it is found; none is kept */
	findPairs(&ps, threshold, [parent](const Program *a, const Program *b, float4) {
		int64		x = findRoot(parent, a->place),
					y = findRoot(parent, b->place);

		if (x != y)
			parent[Max(x, y)] = Min(x, y);
	});
	/* a component's root is its least place, so its cluster is its least id */
	for (int64 i = 0; i < ids; i++)
	{
		parent[i] = findRoot(parent, i);
		size[parent[i]]++;
	}
	for (int64 i = 0; i < ids; i++)
	{
		Datum		values[3] = {Int64GetDatum(id[i]), Int64GetDatum(id[parent[i]]), Int32GetDatum(size[parent[i]])};
		bool		nulls[3] = {false, false, false};

		if ((i & 1023) == 1023)
			CHECK_FOR_INTERRUPTS();
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}
	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	return (Datum) 0;
}
