/*
 * fragments.cpp
 *    similar_fragments: the runs of normalised tokens (normalise.cpp) two
 *    programs share.
 */
#include <algorithm>
#include <cstring>

#include "rows.h"
#include "shingles.h"
#include "trees.h"

extern "C" {
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/memutils.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(similar_fragments);
}

#include "sorting.h"

/* ----------------------------------------------------------------
 * similar_fragments(a text, b text) -> the runs of normalised tokens the two
 * programs share
 *
 * Every run of at least shingleK tokens the two sequences share within one
 * function of each that can grow neither way (a function's first and last
 * tokens end it, as a differing token does) is a candidate; then, longest
 * first (earlier in a, then in b, among equals), each run is kept unless
 * it overlaps, in either program, one kept before it.  So each stretch of
 * either program lies in one fragment at most, as in greedy string tiling,
 * and no fragment joins the end of one function to the start of the next.
 *
 * The work grows near-linearly with the tokens however repetitive the two
 * programs are:
 *   - b's k-grams are sorted by their hash, then by the token before them
 *     (none at a function's first token), then by place.  The runs that
 *     start at token i of a start at the k-grams of b equal to a's at i
 *     whose token before differs from a's, or where either is its
 *     function's first: the k-grams of one hash, less one stretch of that
 *     order when i has a token before it.  All of them are followed when
 *     they are at most candidatesPerToken; else the candidatesPerToken
 *     nearest to i's place in proportion (found in a copy sorted by hash
 *     and place, looking at no more than 8 times as many), so that a
 *     program of many copies of a function still meets each copy in the
 *     other at its own place;
 *   - a run's length is found by a binary search on hashes of the two
 *     sequences' prefixes (modulo 2^61 - 1), not by walking it;
 *   - whether a run is still free is a sum over Fenwick trees of the tokens
 *     kept.
 * With at most candidatesPerToken candidates at each token the fragments
 * are those of comparing every pair of places.  Programs made of many
 * copies of the same statements have more, and the fragments found may then
 * differ from an exhaustive search's (each is still a run both programs
 * share, and none overlaps another).
 * ----------------------------------------------------------------
 */
typedef struct Run
{
	int32_t		a;				/* first token in a and in b */
	int32_t		b;
	int32_t		length;
} Run;

/* a k-gram of b: its hash, the token before it (fresh at a function's start), where */
typedef struct GramAt
{
	uint32_t	hash;
	uint32_t	fresh;			/* 0 at a function's first token, else 1 */
	uint32_t	before;
	int32_t		at;
} GramAt;

static inline bool
gramBefore(const GramAt &x, const GramAt &y)
{
	if (x.hash != y.hash)
		return x.hash < y.hash;
	if (x.fresh != y.fresh)
		return x.fresh < y.fresh;
	if (x.before != y.before)
		return x.before < y.before;
	return x.at < y.at;
}

constexpr int32_t candidatesPerToken = 16;

static inline bool
placeBefore(const GramAt &x, const GramAt &y)
{
	return x.hash < y.hash || (x.hash == y.hash && x.at < y.at);
}

static bool
runBefore(const Run &x, const Run &y)
{
	if (x.length != y.length)
		return x.length > y.length;
	if (x.a != y.a)
		return x.a < y.a;
	return x.b < y.b;
}

/* ---- prefix hashes modulo the Mersenne prime 2^61 - 1 */
constexpr uint64_t prefixModulus = (UINT64CONST(1) << 61) - 1;
constexpr uint64_t prefixBase = UINT64CONST(0x1f3d5b79a2c4e687) % prefixModulus;

static inline uint64_t
mulMod(uint64_t x, uint64_t y)
{
	unsigned __int128 p = (unsigned __int128) x * y;
	uint64_t	r = (uint64_t) (p & prefixModulus) + (uint64_t) (p >> 61);

	return r >= prefixModulus ? r - prefixModulus : r;
}

/* prefix[i]: the hash of the first i tokens; power[i]: base^i */
static uint64_t *
prefixHashes(const Normalised *p)
{
	uint64_t   *prefix = (uint64_t *) palloc_extended(sizeof(uint64_t) * ((size_t) p->count + 1),
													  MCXT_ALLOC_HUGE);

	prefix[0] = 0;
	for (int32_t i = 0; i < p->count; i++)
	{
		if ((i & 65535) == 65535)
			CHECK_FOR_INTERRUPTS();
		prefix[i + 1] = mulMod(prefix[i], prefixBase) + p->hash[i] + 1;
		if (prefix[i + 1] >= prefixModulus)
			prefix[i + 1] -= prefixModulus;
	}
	return prefix;
}

/* the hash of the length tokens from first */
static inline uint64_t
rangeHash(const uint64_t *prefix, const uint64_t *power, int32_t first, int32_t length)
{
	uint64_t	shifted = mulMod(prefix[first], power[length]);
	uint64_t	end = prefix[first + length];

	return end >= shifted ? end - shifted : end + prefixModulus - shifted;
}

/* each token's function's end: the token after its last */
static int32_t *
functionEnds(const Normalised *p)
{
	int32_t    *end = (int32_t *) palloc_extended(sizeof(int32_t) * ((size_t) p->count + 1),
												  MCXT_ALLOC_HUGE);

	for (int32_t f = 0; f < p->functions; f++)
	{
		CHECK_FOR_INTERRUPTS();
		for (int32_t i = p->functionStart[f]; i < p->functionStart[f + 1]; i++)
			end[i] = p->functionStart[f + 1];
	}
	return end;
}

/* ---- the tokens kept, in a Fenwick tree of counts */
typedef struct Kept
{
	int32_t    *tree;			/* 1-based */
	int32_t		count;
} Kept;

static void
keptMark(Kept *k, int32_t first, int32_t length)
{
	for (int32_t i = first; i < first + length; i++)
		for (int32_t x = i + 1; x <= k->count; x += x & -x)
			k->tree[x]++;
}

/* the tokens kept before token end */
static int32_t
keptBelow(const Kept *k, int32_t end)
{
	int32_t		sum = 0;

	for (int32_t x = end; x > 0; x -= x & -x)
		sum += k->tree[x];
	return sum;
}

static inline bool
keptNone(const Kept *k, int32_t first, int32_t length)
{
	return keptBelow(k, first + length) == keptBelow(k, first);
}

/* keeps the runs that overlap no longer one (sorted by runBefore) */
static int32_t
tileRuns(Run *runs, int32_t count, Kept *keptA, Kept *keptB)
{
	int32_t		kept = 0;

	memset(keptA->tree, 0, sizeof(int32_t) * ((size_t) keptA->count + 1));
	memset(keptB->tree, 0, sizeof(int32_t) * ((size_t) keptB->count + 1));
	interruptibleSort(runs, (size_t) count, runBefore);
	for (int32_t r = 0; r < count; r++)
	{
		Run			run = runs[r];

		if ((r & 1023) == 1023)
			CHECK_FOR_INTERRUPTS();
		if (!keptNone(keptA, run.a, run.length) || !keptNone(keptB, run.b, run.length))
			continue;
		keptMark(keptA, run.a, run.length);
		keptMark(keptB, run.b, run.length);
		runs[kept++] = run;
	}
	return kept;
}

static Kept
keptFor(int32_t tokens)
{
	Kept		k;

	k.count = tokens;
	k.tree = (int32_t *) palloc_extended(sizeof(int32_t) * ((size_t) tokens + 1), MCXT_ALLOC_HUGE);
	return k;
}

static int32_t
sharedRuns(const Normalised *pa, const Normalised *pb, Run **result)
{
	int32_t		na = pa->count,
				nb = pb->count;
	int32_t		room = 64,
				count = 0;
	Run		   *runs = (Run *) palloc(sizeof(Run) * room);

	if (na >= shingleK && nb >= shingleK)
	{
		int32_t    *endA = functionEnds(pa),
				   *endB = functionEnds(pb);
		uint64_t   *prefixA = prefixHashes(pa),
				   *prefixB = prefixHashes(pb);
		int32_t		longest = Max(na, nb);
		uint64_t   *power = (uint64_t *) palloc_extended(sizeof(uint64_t) * ((size_t) longest + 1),
														 MCXT_ALLOC_HUGE);
		GramAt	   *inB = (GramAt *) palloc_extended(sizeof(GramAt) * (size_t) nb, MCXT_ALLOC_HUGE);
		GramAt	   *byPlace;
		const GramAt *inEnd,
				   *placeEnd;
		const GramAt *chosen[candidatesPerToken];
		int32_t		grams = 0;
		Kept		keptA = keptFor(na),
					keptB = keptFor(nb);

		/* runs held before their overlaps are settled, at most */
		int64_t		pending = Max((int64_t) 1 << 20, 2 * ((int64_t) na + nb));

		power[0] = 1;
		for (int32_t i = 1; i <= longest; i++)
		{
			if ((i & 65535) == 65535)
				CHECK_FOR_INTERRUPTS();
			power[i] = mulMod(power[i - 1], prefixBase);
		}
		for (int32_t j = 0; j + shingleK <= nb; j++)
		{
			bool		first = j == 0 || endB[j - 1] == j;

			if ((j & 65535) == 65535)
				CHECK_FOR_INTERRUPTS();
			if (j + shingleK <= endB[j])
				inB[grams++] = {gramHash(pb->hash + j, shingleK), first ? 0u : 1u,
								first ? 0u : pb->hash[j - 1], j};
		}
		byPlace = (GramAt *) palloc_extended(sizeof(GramAt) * (size_t) Max(grams, 1), MCXT_ALLOC_HUGE);
		copyInterruptibly(byPlace, inB, (size_t) grams);
		interruptibleSort(inB, (size_t) grams, gramBefore);
		interruptibleSort(byPlace, (size_t) grams, placeBefore);
		inEnd = inB + grams;
		placeEnd = byPlace + grams;

		for (int32_t i = 0; i + shingleK <= na; i++)
		{
			bool		first = i == 0 || endA[i - 1] == i;
			GramAt		key = {gramHash(pa->hash + i, shingleK), 0, 0, INT32_MIN};
			const GramAt *from,
					   *to,
					   *skipFrom,
					   *skipTo;
			int32_t		taken = 0;

			CHECK_FOR_INTERRUPTS();
			if (i + shingleK > endA[i])
				continue;
			from = std::lower_bound((const GramAt *) inB, inEnd, key, gramBefore);
			key.fresh = 2;		/* past both kinds: the end of the hash's k-grams */
			to = std::lower_bound(from, inEnd, key, gramBefore);
			skipFrom = skipTo = to;
			if (!first)
			{
				/* the k-grams with a's token before: their runs grow to the left */
				key = {key.hash, 1, pa->hash[i - 1], INT32_MIN};
				skipFrom = std::lower_bound(from, to, key, gramBefore);
				key.at = INT32_MAX;
				skipTo = std::upper_bound(skipFrom, to, key, gramBefore);
			}
			if ((to - from) - (skipTo - skipFrom) <= candidatesPerToken)
			{
				for (const GramAt *at = from; at < skipFrom; at++)
					chosen[taken++] = at;
				for (const GramAt *at = skipTo; at < to; at++)
					chosen[taken++] = at;
			}
			else
			{
				/* the nearest to i's place in proportion, outwards */
				GramAt		place = {key.hash, 0, 0, (int32_t) ((int64_t) i * nb / na)};
				const GramAt *low = std::lower_bound((const GramAt *) byPlace, placeEnd,
													 GramAt {key.hash, 0, 0, INT32_MIN}, placeBefore);
				const GramAt *high = std::lower_bound(low, placeEnd, place, placeBefore);
				const GramAt *right = high,
						   *left = high;

				high = std::lower_bound(high, placeEnd, GramAt {key.hash + 1, 0, 0, INT32_MIN},
										placeBefore);
				if (key.hash == UINT32_MAX)
					high = placeEnd;
				for (int looked = 0; looked < 8 * candidatesPerToken && taken < candidatesPerToken &&
					 (left > low || right < high); looked++)
				{
					const GramAt *at;

					if (right < high && (left == low || right->at - place.at <= place.at - left[-1].at))
						at = right++;
					else
						at = --left;
					if (first || at->fresh == 0 || at->before != pa->hash[i - 1])
						chosen[taken++] = at;
				}
			}
			for (int32_t c = 0; c < taken; c++)
			{
				int32_t		j = chosen[c]->at;
				int32_t		low = 0,
							high = Min(endA[i] - i, endB[j] - j);

				/* the longest length at which the two stretches agree */
				while (low < high)
				{
					int32_t		middle = low + (high - low + 1) / 2;

					if (rangeHash(prefixA, power, i, middle) == rangeHash(prefixB, power, j, middle))
						low = middle;
					else
						high = middle - 1;
				}
				if (low < shingleK)
					continue;
				if (count == room)
				{
					if (count >= pending)
						count = tileRuns(runs, count, &keptA, &keptB);
					if (count == room)
					{
						room *= 2;
						runs = (Run *) repalloc_huge(runs, sizeof(Run) * room);
					}
				}
				runs[count++] = {i, j, low};
			}
		}
		count = tileRuns(runs, count, &keptA, &keptB);
	}
	*result = runs;
	return count;
}

static constexpr ResultColumn fragmentResult[] = {
	{"a_start_line", INT4OID}, {"a_end_line", INT4OID}, {"b_start_line", INT4OID},
	{"b_end_line", INT4OID}, {"tokens", INT4OID}
};
static constexpr int fragmentCounts[] = {lengthof(fragmentResult)};

extern "C" PGDLLEXPORT Datum
similar_fragments(PG_FUNCTION_ARGS)
{
	text	   *a = PG_GETARG_TEXT_PP(0);
	text	   *b = PG_GETARG_TEXT_PP(1);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	InitMaterializedSRF(fcinfo, 0);
	checkResultColumns(rsinfo->setDesc, fragmentResult, fragmentCounts,
					   lengthof(fragmentCounts), "similar_fragments(text, text)");

	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel fragments",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	Normalised	pa,
				pb;

	if (normaliseSource(VARDATA_ANY(a), VARSIZE_ANY_EXHDR(a), &pa) &&
		normaliseSource(VARDATA_ANY(b), VARSIZE_ANY_EXHDR(b), &pb))
	{
		Run		   *runs;
		int32_t		count = sharedRuns(&pa, &pb, &runs);
		Lines		linesA,
					linesB;

		linesInit(&linesA, VARDATA_ANY(a), VARSIZE_ANY_EXHDR(a));
		linesInit(&linesB, VARDATA_ANY(b), VARSIZE_ANY_EXHDR(b));
		for (int32_t r = 0; r < count; r++)
		{
			const Run  *run = &runs[r];
			Datum		values[5];
			bool		nulls[5] = {false, false, false, false, false};
			int32_t		line,
						col;

			lineAndColumn(&linesA, pa.first[run->a], &line, &col);
			values[0] = Int32GetDatum(line);
			lineAndColumn(&linesA, pa.last[run->a + run->length - 1], &line, &col);
			values[1] = Int32GetDatum(line);
			lineAndColumn(&linesB, pb.first[run->b], &line, &col);
			values[2] = Int32GetDatum(line);
			lineAndColumn(&linesB, pb.last[run->b + run->length - 1], &line, &col);
			values[3] = Int32GetDatum(line);
			values[4] = Int32GetDatum(run->length);
			tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
		}
	}
	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	return (Datum) 0;
}
