/*
 * shingleindex.cpp
 *    The GIN operator class shingle_ops for integer[] shingle columns, which
 *    serves the threshold operator %~.
 */
#include "settings.h"
#include "shingles.h"

extern "C" {
#include "access/gin.h"
#include "access/stratnum.h"
#include "fmgr.h"
#include "miscadmin.h"

PG_FUNCTION_INFO_V1(gin_extract_value_shingles);
PG_FUNCTION_INFO_V1(gin_extract_query_shingles);
PG_FUNCTION_INFO_V1(gin_consistent_shingles);
PG_FUNCTION_INFO_V1(gin_triconsistent_shingles);
}

/* ----------------------------------------------------------------
 * The GIN operator class shingle_ops: the keys are the shingles
 * ----------------------------------------------------------------
 */
constexpr StrategyNumber similarStrategy = 1;

static Datum *
shingleKeys(ArrayType *array, int32 *nkeys)
{
	Shingles	s;

	arrayShingles(array, &s);
	*nkeys = s.count;
	if (s.count == 0)
		return nullptr;

	Datum	   *keys = (Datum *) palloc(sizeof(Datum) * s.count);

	for (int32_t i = 0; i < s.count; i++)
		keys[i] = Int32GetDatum(s.items[i]);
	return keys;
}

extern "C" PGDLLEXPORT Datum
gin_extract_value_shingles(PG_FUNCTION_ARGS)
{
	ArrayType  *array = PG_GETARG_ARRAYTYPE_P(0);
	int32	   *nkeys = (int32 *) PG_GETARG_POINTER(1);

	PG_RETURN_POINTER(shingleKeys(array, nkeys));
}

extern "C" PGDLLEXPORT Datum
gin_extract_query_shingles(PG_FUNCTION_ARGS)
{
	ArrayType  *array = PG_GETARG_ARRAYTYPE_P(0);
	int32	   *nkeys = (int32 *) PG_GETARG_POINTER(1);
	StrategyNumber strategy = PG_GETARG_UINT16(2);
	Pointer   **extraData = (Pointer **) PG_GETARG_POINTER(4);
	int32	   *searchMode = (int32 *) PG_GETARG_POINTER(6);

	if (strategy != similarStrategy)
		elog(ERROR, "unrecognized strategy number: %d", strategy);

	Datum	   *keys = shingleKeys(array, nkeys);

	/*
	 * The keys are distinct already.  A key with extra data is one the server
	 * never compares with the scan's other keys to merge equal ones, a search
	 * that takes time quadratic in their number and checks for no interrupt:
	 * each gets some (which consistent never reads).
	 */
	if (*nkeys > 0)
	{
		static char distinctKey;
		Pointer    *extra = (Pointer *) palloc(sizeof(Pointer) * *nkeys);

		for (int32 i = 0; i < *nkeys; i++)
			extra[i] = &distinctKey;
		*extraData = extra;
	}

	/*
	 * With no keys, or a threshold of 0, the similarity of any item may reach
	 * the threshold: every item is a candidate.
	 */
	if (*nkeys == 0 || similarityThreshold <= 0.0)
		*searchMode = GIN_SEARCH_MODE_ALL;
	PG_RETURN_POINTER(keys);
}

/*
 * An item that holds `shared` of the query's nkeys keys has a similarity of
 * at most shared / nkeys (its union with the query has at least nkeys
 * values): it is a candidate only when that bound reaches the threshold.
 * The bound is computed as the similarity is, in float4, so that rounding
 * never drops an item the operator would take.
 */
static bool
mayReach(int32 shared, int32 nkeys)
{
	if (nkeys == 0 || similarityThreshold <= 0.0)
		return true;
	return (float4) shared / (float4) nkeys >= (float4) similarityThreshold;
}

extern "C" PGDLLEXPORT Datum
gin_consistent_shingles(PG_FUNCTION_ARGS)
{
	bool	   *check = (bool *) PG_GETARG_POINTER(0);
	int32		nkeys = PG_GETARG_INT32(3);
	bool	   *recheck = (bool *) PG_GETARG_POINTER(5);
	int32		shared = 0;

	/* called for each item the keys find, so a scan of many items stops promptly */
	CHECK_FOR_INTERRUPTS();
	for (int32 i = 0; i < nkeys; i++)
		shared += check[i] ? 1 : 0;
	*recheck = true;
	PG_RETURN_BOOL(mayReach(shared, nkeys));
}

extern "C" PGDLLEXPORT Datum
gin_triconsistent_shingles(PG_FUNCTION_ARGS)
{
	GinTernaryValue *check = (GinTernaryValue *) PG_GETARG_POINTER(0);
	int32		nkeys = PG_GETARG_INT32(3);
	int32		possible = 0;

	/* called for each item the keys find, so a scan of many items stops promptly */
	CHECK_FOR_INTERRUPTS();
	for (int32 i = 0; i < nkeys; i++)
		possible += check[i] != GIN_FALSE ? 1 : 0;
	PG_RETURN_GIN_TERNARY_VALUE(mayReach(possible, nkeys) ? GIN_MAYBE : GIN_FALSE);
}
