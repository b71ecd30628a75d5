/*
 * shingles.cpp
 *    A program's shingles, sorted and distinct int32 values, their
 *    similarity, and shingle arrays: made, read and bounded by
 *    quarvel.max_shingles.
 *
 * Shingles
 *
 * Each function's k-grams (k = shingleK = 4 consecutive tokens, never across
 * two functions, so the order of the functions does not matter; a function
 * of fewer tokens is one shingle) are hashed, and of each window of shingleW
 * consecutive k-grams the least hash is kept (winnowing: a run of
 * shingleW + shingleK - 1 tokens that two programs share always gives them a
 * shingle in common), and each function's first and last k-gram too.  A
 * token's hash is the 32-bit FNV-1a of its bytes (a callee's name enters
 * them as the 4 bytes of its own FNV-1a, least significant first); a
 * k-gram's is MurmurHash3_x86_32 (seed 0) of its
 * tokens' hashes as 4 bytes each, least significant first, so that the
 * least hash of a window is any of them with equal chance.  Both are
 * defined on bytes, so they are the same on every platform, and they are
 * fixed: stored shingles and indexes stay valid across versions.
 */
#include <algorithm>
#include <cstring>

#include "settings.h"
#include "shingles.h"

extern "C" {
#include "catalog/pg_type.h"
#include "miscadmin.h"
#include "utils/memutils.h"
}

#include "sorting.h"

/* ----------------------------------------------------------------
 * Shingles: sorted, distinct int32 values
 * ----------------------------------------------------------------
 */
void
sortDistinct(Shingles *s)
{
	int32_t		kept = 0;

	interruptibleSortInt32(s->items, (size_t) s->count);
	for (int32_t i = 0; i < s->count; i++)
	{
		if ((i & 65535) == 65535)
			CHECK_FOR_INTERRUPTS();
		if (kept == 0 || s->items[i] != s->items[kept - 1])
			s->items[kept++] = s->items[i];
	}
	s->count = kept;
}

/*
 * A shingle array of count values, refused past quarvel.max_shingles: the
 * work of a similarity, of the operators and of an index scan grows with
 * the arrays' lengths, and the server's own search of an index's keys (the
 * scan's start, which no interrupt reaches) with the query's.
 */
void
checkShingleCount(int64_t count)
{
	if (count > maxShingles)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("shingle array too long"),
				 errdetail("The array holds %lld values; quarvel.max_shingles allows %d.",
						   (long long) count, maxShingles),
				 errhint("A superuser may raise quarvel.max_shingles.")));
}

/*
 * The shingles of a normalised program: every k-gram of each function with
 * all set, else the winnowed ones.
 */
void
shinglesOf(const Normalised *p, bool all, Shingles *s)
{
	int32_t		room = Max(p->count, 1);
	uint32_t   *grams = (uint32_t *) palloc(sizeof(uint32_t) * room);

	/* at most one shingle a k-gram, or a window's and the two ends' of each function */
	s->items = (int32_t *) palloc_extended(sizeof(int32_t) * ((size_t) room + 3 * (size_t) p->functions),
										   MCXT_ALLOC_HUGE);
	s->count = 0;
	for (int32_t f = 0; f < p->functions; f++)
	{
		int32_t		from = p->functionStart[f];
		int32_t		tokens = p->functionStart[f + 1] - from;
		int32_t		m = 0;

		CHECK_FOR_INTERRUPTS();
		if (tokens <= 0)
			continue;
		if (tokens < shingleK)
			grams[m++] = gramHash(p->hash + from, tokens);
		else
			for (int32_t j = 0; j + shingleK <= tokens; j++)
			{
				if ((j & 65535) == 65535)
					CHECK_FOR_INTERRUPTS();
				grams[m++] = gramHash(p->hash + from + j, shingleK);
			}

		if (all || shingleW == 1)
		{
			for (int32_t j = 0; j < m; j++)
				s->items[s->count++] = (int32_t) grams[j];
			continue;
		}

		/*
		 * The function's first and last k-gram, always: with them, and with
		 * windows no wider than a k-gram, a program that differs from
		 * another in one normalised token has a shingle the other has not
		 * (a token within k - 1 of either end is in the first or last
		 * k-gram; any other is in k consecutive k-grams, a whole window of
		 * changed hashes whose least is taken).
		 */
		s->items[s->count++] = (int32_t) grams[0];
		s->items[s->count++] = (int32_t) grams[m - 1];
		if (m <= shingleW)
		{
			s->items[s->count++] = (int32_t) *std::min_element(grams, grams + m);
			continue;
		}
		/* the least hash of each window, the rightmost of equals, each once */
		int32_t		chosen = -1;

		for (int32_t j = 0; j + shingleW <= m; j++)
		{
			if ((j & 65535) == 65535)
				CHECK_FOR_INTERRUPTS();
			if (chosen < j)
			{
				chosen = j;
				for (int32_t c = j + 1; c < j + shingleW; c++)
					if (grams[c] <= grams[chosen])
						chosen = c;
				s->items[s->count++] = (int32_t) grams[chosen];
			}
			else if (grams[j + shingleW - 1] <= grams[chosen])
			{
				chosen = j + shingleW - 1;
				s->items[s->count++] = (int32_t) grams[chosen];
			}
		}
	}
	pfree(grams);
	sortDistinct(s);
}

/* removes from s every value of t (both sorted and distinct) */
void
shinglesRemove(Shingles *s, const Shingles *t)
{
	int32_t		kept = 0,
				j = 0;

	for (int32_t i = 0; i < s->count; i++)
	{
		while (j < t->count && t->items[j] < s->items[i])
			j++;
		if (j == t->count || t->items[j] != s->items[i])
			s->items[kept++] = s->items[i];
	}
	s->count = kept;
}

float4
jaccard(const Shingles *a, const Shingles *b)
{
	int32_t		common = 0;

	if (a->count == 0 || b->count == 0)
		return 0.0f;
	for (int32_t i = 0, j = 0; i < a->count && j < b->count;)
	{
		if (a->items[i] < b->items[j])
			i++;
		else if (a->items[i] > b->items[j])
			j++;
		else
		{
			common++;
			i++;
			j++;
		}
	}
	return (float4) common / (float4) (a->count + b->count - common);
}

/* the shingles of source (in the current context); false when rejected */
bool
sourceShingles(text *arg, bool all, Shingles *s)
{
	Normalised	p;

	if (!normaliseSource(VARDATA_ANY(arg), VARSIZE_ANY_EXHDR(arg), &p))
		return false;
	shinglesOf(&p, all, s);
	return true;
}

ArrayType *
shinglesArray(const Shingles *s)
{
	ArrayType  *array = (ArrayType *) palloc0(ARR_OVERHEAD_NONULLS(1) + sizeof(int32) * s->count);

	SET_VARSIZE(array, ARR_OVERHEAD_NONULLS(1) + sizeof(int32) * s->count);
	array->ndim = s->count > 0 ? 1 : 0;
	array->dataoffset = 0;
	array->elemtype = INT4OID;
	if (s->count > 0)
	{
		ARR_DIMS(array)[0] = s->count;
		ARR_LBOUND(array)[0] = 1;
		memcpy(ARR_DATA_PTR(array), s->items, sizeof(int32) * s->count);
	}
	else
		SET_VARSIZE(array, ARR_OVERHEAD_NONULLS(0));
	return array;
}

/*
 * The values of an integer[] of any shape as shingles, sorted and distinct
 * (a copy when they are not yet); nulls are refused.
 */
void
arrayShingles(ArrayType *array, Shingles *s)
{
	if (ARR_ELEMTYPE(array) != INT4OID)
		ereport(ERROR,
				(errcode(ERRCODE_DATATYPE_MISMATCH),
				 errmsg("shingles must be an integer[]")));
	checkShingleCount(ArrayGetNItems(ARR_NDIM(array), ARR_DIMS(array)));
	if (array_contains_nulls(array))
		ereport(ERROR,
				(errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
				 errmsg("shingles must not contain nulls")));
	s->items = (int32_t *) ARR_DATA_PTR(array);
	s->count = ArrayGetNItems(ARR_NDIM(array), ARR_DIMS(array));
	for (int32_t i = 1; i < s->count; i++)
		if (s->items[i] <= s->items[i - 1])
		{
			int32_t    *copy = (int32_t *) palloc(sizeof(int32_t) * s->count);

			memcpy(copy, s->items, sizeof(int32_t) * s->count);
			s->items = copy;
			sortDistinct(s);
			break;
		}
}
