/*
 * shinglegist.cpp
 *    Nearest first: the distance operator a <~> b (1 - shingle_similarity)
 *    and the GiST operator class shingle_gist_ops for integer[] shingle
 *    columns, which serves it in ORDER BY ... LIMIT and the threshold
 *    operator %~, in gist_trgm_ops' manner.
 *
 * A key is stored as an integer[] (the column's own type, so that the class
 * needs no storage type of its own) whose first item says its kind:
 *
 *   exact      {0, the values...}: a row's shingles, sorted and distinct,
 *              as a leaf keeps them when they are at most exactMost; its
 *              distance and its %~ are the operators' own, never rechecked
 *   signature  {1, nmin, nmax, the signature's 32-bit words...}: three
 *              bits for each value (see signatureSet) among the signature's
 *              (siglen bytes, an option of the class, or that halved while
 *              the signature is more than half full: see signatureKey),
 *              with the fewest and the most values of the arrays below it;
 *              every inner key, and a leaf's whose row has more values than
 *              an exact key holds (rechecked)
 *
 * The tree is grouped by the rows' sizes first and their bits second
 * (penalty, picksplit): among programs that share few shingles, a page of
 * programs of one size keeps nmin and nmax close, and the bound below tight.
 *
 * The bound of a signature.  Of a query of m values, let c be how many have
 * all their bits set.  An array below it of n values shares at most min(c, n) of
 * them, so its similarity is at most min(c, n) / (n + m - min(c, n)),
 * which rises with n up to n = c and falls after: over n in [nmin, nmax]
 * its most is c / m when c lies in the range, c / (nmin + m - c) below it
 * and nmax / m above.  The distance is at least 1 minus that, computed in
 * float4 as the similarity is, so that rounding never puts a bound above a
 * distance.
 */
#include <algorithm>
#include <cstring>

#include "settings.h"
#include "shingles.h"

extern "C" {
#include "access/gist.h"
#include "access/reloptions.h"
#include "access/stratnum.h"
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "port/pg_bitutils.h"
#include "utils/memutils.h"

PG_FUNCTION_INFO_V1(shingle_distance);
PG_FUNCTION_INFO_V1(gist_shingles_consistent);
PG_FUNCTION_INFO_V1(gist_shingles_distance);
PG_FUNCTION_INFO_V1(gist_shingles_union);
PG_FUNCTION_INFO_V1(gist_shingles_compress);
PG_FUNCTION_INFO_V1(gist_shingles_decompress);
PG_FUNCTION_INFO_V1(gist_shingles_penalty);
PG_FUNCTION_INFO_V1(gist_shingles_picksplit);
PG_FUNCTION_INFO_V1(gist_shingles_same);
PG_FUNCTION_INFO_V1(gist_shingles_options);
}

constexpr StrategyNumber similarStrategy = 1;
constexpr StrategyNumber distanceStrategy = 2;

/* siglen: bytes of a signature, a multiple of 4 */
constexpr int siglenDefault = 1024;
constexpr int siglenMost = 2024;

/*
 * The most values a leaf keeps exactly: a key of about 2 KB, so that a page
 * holds at least four (a longer row's values would fill a page alone).
 */
constexpr int exactMost = 480;

constexpr int32 kindExact = 0;
constexpr int32 kindSignature = 1;

typedef struct ShingleGistOptions
{
	int32		vl_len_;
	int			siglen;
} ShingleGistOptions;

static int
signatureWords(FunctionCallInfo fcinfo)
{
	int			siglen = PG_HAS_OPCLASS_OPTIONS() ?
		((ShingleGistOptions *) PG_GET_OPCLASS_OPTIONS())->siglen : siglenDefault;

	return (siglen + 3) / 4;
}

/* ---- a key, read in place */
typedef struct Key
{
	bool		exact;
	int32		nmin;
	int32		nmax;
	const int32 *values;		/* exact: its values */
	uint32	   *words;			/* signature: its words */
	int			count;			/* values or words */
} Key;

static ArrayType *
keyArray(int items)
{
	ArrayType  *array = (ArrayType *) palloc0(ARR_OVERHEAD_NONULLS(1) + sizeof(int32) * items);

	SET_VARSIZE(array, ARR_OVERHEAD_NONULLS(1) + sizeof(int32) * items);
	array->ndim = 1;
	array->dataoffset = 0;
	array->elemtype = INT4OID;
	ARR_DIMS(array)[0] = items;
	ARR_LBOUND(array)[0] = 1;
	return array;
}

static Key
keyOf(Datum datum)
{
	ArrayType  *array = DatumGetArrayTypeP(datum);
	int32	   *items = (int32 *) ARR_DATA_PTR(array);
	int			n = ArrayGetNItems(ARR_NDIM(array), ARR_DIMS(array));
	Key			k;

	k.exact = items[0] == kindExact;
	if (k.exact)
	{
		k.values = items + 1;
		k.words = nullptr;
		k.count = n - 1;
		k.nmin = k.nmax = k.count;
	}
	else
	{
		k.nmin = items[1];
		k.nmax = items[2];
		k.values = nullptr;
		k.words = (uint32 *) (items + 3);
		k.count = n - 3;
	}
	return k;
}

/* a signature of words words in the current context, every bit clear, no values below */
static Key
signatureNew(int words)
{
	Key			k = {false, INT32_MAX, 0, nullptr, (uint32 *) palloc0(sizeof(uint32) * words), words};

	return k;
}

/*
 * A value's bits in a signature of words words: signatureHashes of them, at
 * h1 + i h2 for i = 0, 1, ... (h1 the value, h2 odd, from it), modulo the
 * bits.  Several bits a value, as a Bloom filter has them, count fewer of a
 * query's values by chance in a sparse signature than one bit does in the
 * same space: at a leaf page's some 900 values in 8,192 bits, about 2 % of
 * the values not below the key against 10 %.
 */
constexpr int signatureHashes = 3;

static inline uint32
bitOf(uint32 h1, uint32 h2, int i, uint32 bits)
{
	uint32		h = h1 + (uint32) i * h2;

	return (bits & (bits - 1)) == 0 ? (h & (bits - 1)) : h % bits;
}

static inline uint32
secondHash(int32 value)
{
	return fmix32((uint32) value) | 1;
}

static inline void
signatureSet(uint32 *words, int count, int32 value)
{
	uint32		h2 = secondHash(value);

	for (int i = 0; i < signatureHashes; i++)
	{
		uint32		bit = bitOf((uint32) value, h2, i, (uint32) (32 * count));

		words[bit / 32] |= (uint32) 1 << (bit % 32);
	}
}

static inline bool
signatureHas(const uint32 *words, int count, int32 value, uint32 h2)
{
	for (int i = 0; i < signatureHashes; i++)
	{
		uint32		bit = bitOf((uint32) value, h2, i, (uint32) (32 * count));

		if (!((words[bit / 32] >> (bit % 32)) & 1))
			return false;
	}
	return true;
}

/*
 * sig (a signature) takes in k: its values' bits, or its words folded onto
 * sig's when k is longer.  Every signature of an index is siglen's words
 * halved some times, and a value's bits modulo half the bits are its bits
 * modulo all of them, folded: the shorter divides the longer.
 */
static void
signatureAdd(Key *sig, const Key *k)
{
	if (k->exact)
		for (int i = 0; i < k->count; i++)
			signatureSet(sig->words, sig->count, k->values[i]);
	else
		for (int i = 0; i < k->count; i++)
			sig->words[i % sig->count] |= k->words[i];
	sig->nmin = Min(sig->nmin, k->nmin);
	sig->nmax = Max(sig->nmax, k->nmax);
}

/* the words of a signature that can take in every key: the shortest */
static int
signatureWordsFor(const Key *keys, int n, int words)
{
	for (int e = 0; e < n; e++)
		if (!keys[e].exact)
			words = Min(words, keys[e].count);
	return words;
}

static int
signatureBits(const uint32 *words, int count)
{
	int			bits = 0;

	for (int i = 0; i < count; i++)
		bits += pg_popcount32(words[i]);
	return bits;
}

/*
 * A signature as a key.  One more than half full is folded in half (while
 * it stays at least foldLeast words): its bounds prune little anyway, and
 * the shorter keys of the upper levels let a page hold more of them.
 */
constexpr int foldLeast = 16;

static ArrayType *
signatureKey(Key *k)
{
	while (k->count % 2 == 0 && k->count / 2 >= foldLeast &&
		   2 * signatureBits(k->words, k->count) > 32 * k->count)
	{
		k->count /= 2;
		for (int i = 0; i < k->count; i++)
			k->words[i] |= k->words[i + k->count];
	}

	ArrayType  *array = keyArray(3 + k->count);
	int32	   *items = (int32 *) ARR_DATA_PTR(array);

	items[0] = kindSignature;
	items[1] = k->nmin <= k->nmax ? k->nmin : 0;
	items[2] = k->nmax;
	memcpy(items + 3, k->words, sizeof(uint32) * k->count);
	return array;
}

/*
 * ---- the query, kept across the calls of one scan: its values, sorted and
 * distinct, and a filter of their low bits (filterBits of them, some 64 for
 * each value), through which a leaf's values are counted with one test each
 * where a merge of the two sorted lists would branch on every step.
 */
typedef struct QueryCache
{
	Size		size;
	ArrayType  *array;			/* a copy of the query as given */
	Shingles	s;
	uint32	   *h2;				/* each value's secondHash */
	uint64	   *filter;
	uint32		filterMask;		/* filterBits - 1 */
} QueryCache;

static void
queryForget(QueryCache *cache)
{
	if (cache->s.items != (int32 *) ARR_DATA_PTR(cache->array))
		pfree(cache->s.items);
	pfree(cache->filter);
	pfree(cache->h2);
	pfree(cache->array);
	pfree(cache);
}

static const QueryCache *
queryOf(FunctionCallInfo fcinfo)
{
	ArrayType  *query = PG_GETARG_ARRAYTYPE_P(1);
	QueryCache *cache = (QueryCache *) fcinfo->flinfo->fn_extra;
	Size		size = VARSIZE(query);

	if (cache == nullptr || cache->size != size || memcmp(cache->array, query, size) != 0)
	{
		MemoryContext previous = MemoryContextSwitchTo(fcinfo->flinfo->fn_mcxt);
		QueryCache *fresh = (QueryCache *) palloc(sizeof(QueryCache));
		uint32		bits = 4096;

		fresh->size = size;
		fresh->array = (ArrayType *) palloc(size);
		memcpy(fresh->array, query, size);
		/* (sorted into a copy in this context when it is not sorted) */
		arrayShingles(fresh->array, &fresh->s);
		while (bits < (uint32) 64 * (uint32) fresh->s.count && bits < ((uint32) 1 << 22))
			bits *= 2;
		fresh->h2 = (uint32 *) palloc(sizeof(uint32) * Max(fresh->s.count, 1));
		for (int32 i = 0; i < fresh->s.count; i++)
			fresh->h2[i] = secondHash(fresh->s.items[i]);
		fresh->filter = (uint64 *) palloc0(bits / 8);
		fresh->filterMask = bits - 1;
		for (int32 i = 0; i < fresh->s.count; i++)
		{
			uint32		bit = (uint32) fresh->s.items[i] & fresh->filterMask;

			fresh->filter[bit / 64] |= (uint64) 1 << (bit % 64);
		}
		MemoryContextSwitchTo(previous);
		if (cache)
			queryForget(cache);
		cache = fresh;
		fcinfo->flinfo->fn_extra = cache;
	}
	return cache;
}

/* the highest similarity an array below the signature may have with the query */
static float4
similarityBound(const Key *k, const QueryCache *query)
{
	int32		c = 0,
				m = query->s.count;

	if (m == 0 || k->nmax == 0)
		return 0.0f;
	for (int32 i = 0; i < m; i++)
		c += signatureHas(k->words, k->count, query->s.items[i], query->h2[i]) ? 1 : 0;
	if (c < k->nmin)
		return (float4) c / (float4) (k->nmin + m - c);
	if (c > k->nmax)
		return (float4) k->nmax / (float4) m;
	return (float4) c / (float4) m;
}

/*
 * A leaf's exact similarity with the query: jaccard()'s, computed the same
 * way in float4.  Below the threshold when even sharing every value of the
 * shorter could not reach it (threshold, or 0 for none).
 */
static float4
exactSimilarity(const Key *k, const QueryCache *query, double threshold)
{
	int32		m = query->s.count,
				n = k->count,
				common = 0;

	if (m == 0 || n == 0)
		return 0.0f;
	if ((float4) Min(m, n) / (float4) Max(m, n) < (float4) threshold)
		return 0.0f;
	for (int32 i = 0; i < n; i++)
	{
		uint32		bit = (uint32) k->values[i] & query->filterMask;

		if ((query->filter[bit / 64] >> (bit % 64)) & 1 &&
			std::binary_search(query->s.items, query->s.items + m, k->values[i]))
			common++;
	}
	return (float4) common / (float4) (m + n - common);
}

/* ---- a <~> b */
extern "C" PGDLLEXPORT Datum
shingle_distance(PG_FUNCTION_ARGS)
{
	Shingles	a,
				b;

	arrayShingles(PG_GETARG_ARRAYTYPE_P(0), &a);
	arrayShingles(PG_GETARG_ARRAYTYPE_P(1), &b);
	PG_RETURN_FLOAT4(1.0f - jaccard(&a, &b));
}

/* ---- the support functions */
extern "C" PGDLLEXPORT Datum
gist_shingles_options(PG_FUNCTION_ARGS)
{
	local_relopts *relopts = (local_relopts *) PG_GETARG_POINTER(0);

	init_local_reloptions(relopts, sizeof(ShingleGistOptions));
	add_local_int_reloption(relopts, "siglen", "signature length in bytes",
							siglenDefault, 4, siglenMost, offsetof(ShingleGistOptions, siglen));
	PG_RETURN_VOID();
}

/* a row's key: its values exactly, or its signature when they are many */
extern "C" PGDLLEXPORT Datum
gist_shingles_compress(PG_FUNCTION_ARGS)
{
	GISTENTRY  *entry = (GISTENTRY *) PG_GETARG_POINTER(0);

	if (!entry->leafkey)
		PG_RETURN_POINTER(entry);

	Shingles	s;
	ArrayType  *array;
	GISTENTRY  *result = (GISTENTRY *) palloc(sizeof(GISTENTRY));

	arrayShingles(DatumGetArrayTypeP(entry->key), &s);
	if (s.count <= exactMost)
	{
		array = keyArray(1 + s.count);
		((int32 *) ARR_DATA_PTR(array))[0] = kindExact;
		memcpy((int32 *) ARR_DATA_PTR(array) + 1, s.items, sizeof(int32) * s.count);
	}
	else
	{
		Key			sig = signatureNew(signatureWords(fcinfo));
		Key			row = {true, s.count, s.count, s.items, nullptr, s.count};

		signatureAdd(&sig, &row);
		array = signatureKey(&sig);
	}
	gistentryinit(*result, PointerGetDatum(array), entry->rel, entry->page, entry->offset, false);
	PG_RETURN_POINTER(result);
}

extern "C" PGDLLEXPORT Datum
gist_shingles_decompress(PG_FUNCTION_ARGS)
{
	PG_RETURN_POINTER(PG_GETARG_POINTER(0));
}

extern "C" PGDLLEXPORT Datum
gist_shingles_union(PG_FUNCTION_ARGS)
{
	GistEntryVector *entries = (GistEntryVector *) PG_GETARG_POINTER(0);
	int		   *size = (int *) PG_GETARG_POINTER(1);
	Key		   *keys = (Key *) palloc(sizeof(Key) * entries->n);

	for (int e = 0; e < entries->n; e++)
		keys[e] = keyOf(entries->vector[e].key);

	Key			u = signatureNew(signatureWordsFor(keys, entries->n, signatureWords(fcinfo)));

	for (int e = 0; e < entries->n; e++)
		signatureAdd(&u, &keys[e]);

	ArrayType  *array = signatureKey(&u);

	*size = VARSIZE(array);
	PG_RETURN_POINTER(array);
}

extern "C" PGDLLEXPORT Datum
gist_shingles_same(PG_FUNCTION_ARGS)
{
	ArrayType  *a = DatumGetArrayTypeP(PG_GETARG_DATUM(0));
	ArrayType  *b = DatumGetArrayTypeP(PG_GETARG_DATUM(1));
	bool	   *result = (bool *) PG_GETARG_POINTER(2);

	*result = VARSIZE(a) == VARSIZE(b) && memcmp(a, b, VARSIZE(a)) == 0;
	PG_RETURN_POINTER(result);
}

/* the bits the new key adds to the original (an inner key, a signature) */
extern "C" PGDLLEXPORT Datum
gist_shingles_penalty(PG_FUNCTION_ARGS)
{
	GISTENTRY  *original = (GISTENTRY *) PG_GETARG_POINTER(0);
	GISTENTRY  *added = (GISTENTRY *) PG_GETARG_POINTER(1);
	float	   *penalty = (float *) PG_GETARG_POINTER(2);
	Key			o = keyOf(original->key);
	Key			a = keyOf(added->key);
	int			grown = 0;

	if (o.exact)
	{
		Key			sig = signatureNew(signatureWords(fcinfo));

		signatureAdd(&sig, &o);
		o = sig;
	}
	if (a.exact)
		for (int i = 0; i < a.count; i++)
			grown += signatureHas(o.words, o.count, a.values[i], secondHash(a.values[i])) ? 0 : 1;
	else
	{
		/* both at the shorter's length */
		Key			shorter = signatureNew(Min(o.count, a.count));
		Key			added = signatureNew(shorter.count);

		signatureAdd(&shorter, &o);
		signatureAdd(&added, &a);
		for (int i = 0; i < shorter.count; i++)
			grown += pg_popcount32(added.words[i] & ~shorter.words[i]);
	}
	int			sizes = Max(o.nmin - a.nmin, 0) + Max(a.nmax - o.nmax, 0);

	*penalty = (float) sizes + (float) grown / (float) (32 * o.count + 1);
	PG_RETURN_POINTER(penalty);
}

/* the bits set in a or b that the other has not */
static int
signatureDistance(const uint32 *a, const uint32 *b, int words)
{
	int			bits = 0;

	for (int i = 0; i < words; i++)
		bits += pg_popcount32(a[i] ^ b[i]);
	return bits;
}

/* a key of a page being split: how much nearer the left seed it lies */
typedef struct Leaning
{
	int64		size;			/* nmin + nmax */
	int			toLeft;
	OffsetNumber offset;
} Leaning;

/*
 * Each key as a signature; two seeds that lie farthest apart (in bits),
 * then the keys split in two halves by how near each lies to either seed.
 */
extern "C" PGDLLEXPORT Datum
gist_shingles_picksplit(PG_FUNCTION_ARGS)
{
	GistEntryVector *entries = (GistEntryVector *) PG_GETARG_POINTER(0);
	GIST_SPLITVEC *v = (GIST_SPLITVEC *) PG_GETARG_POINTER(1);
	OffsetNumber maxoff = (OffsetNumber) (entries->n - 1);
	int			n = maxoff - FirstOffsetNumber + 1;
	Key		   *keys = (Key *) palloc(sizeof(Key) * n);
	int			seedLeft = 0,
				seedRight = 1,
				farthest = -1;

	for (int e = 0; e < n; e++)
		keys[e] = keyOf(entries->vector[e + FirstOffsetNumber].key);

	int			words = signatureWordsFor(keys, n, signatureWords(fcinfo));
	uint32	   *sigs = (uint32 *) palloc0(sizeof(uint32) * words * n);

	for (int e = 0; e < n; e++)
	{
		Key			sig = {false, INT32_MAX, 0, nullptr, sigs + e * words, words};

		signatureAdd(&sig, &keys[e]);
	}
	for (int i = 0; i < n - 1; i++)
	{
		CHECK_FOR_INTERRUPTS();
		for (int j = i + 1; j < n; j++)
		{
			int			d = signatureDistance(sigs + i * words, sigs + j * words, words);

			if (d > farthest)
			{
				farthest = d;
				seedLeft = i;
				seedRight = j;
			}
		}
	}

	Key			l = signatureNew(words),
				r = signatureNew(words);
	Leaning    *leaning = (Leaning *) palloc(sizeof(Leaning) * n);

	/*
	 * Each key by how much nearer it lies to the left seed than to the
	 * right, the nearer half to the left: halves of equal size, however
	 * alike the keys are (a union that has every bit set grows by nothing,
	 * and would take every key otherwise).
	 */
	for (int e = 0; e < n; e++)
		leaning[e] = {(int64) keys[e].nmin + keys[e].nmax, signatureDistance(sigs + e * words, sigs + seedLeft * words, words) -
					  signatureDistance(sigs + e * words, sigs + seedRight * words, words),
					  (OffsetNumber) (e + FirstOffsetNumber)};
	std::sort(leaning, leaning + n, [](const Leaning &x, const Leaning &y) {
		if (x.size != y.size)
			return x.size < y.size;
		return x.toLeft < y.toLeft || (x.toLeft == y.toLeft && x.offset < y.offset);
	});
	v->spl_left = (OffsetNumber *) palloc(sizeof(OffsetNumber) * (maxoff + 2));
	v->spl_right = (OffsetNumber *) palloc(sizeof(OffsetNumber) * (maxoff + 2));
	v->spl_nleft = v->spl_nright = 0;
	for (int e = 0; e < n; e++)
	{
		OffsetNumber i = leaning[e].offset;
		Key		   *to = e < n / 2 ? &l : &r;

		signatureAdd(to, &keys[i - FirstOffsetNumber]);
		if (to == &l)
			v->spl_left[v->spl_nleft++] = i;
		else
			v->spl_right[v->spl_nright++] = i;
	}
	pfree(leaning);
	pfree(keys);
	pfree(sigs);
	v->spl_ldatum = PointerGetDatum(signatureKey(&l));
	v->spl_rdatum = PointerGetDatum(signatureKey(&r));
	PG_RETURN_POINTER(v);
}

extern "C" PGDLLEXPORT Datum
gist_shingles_consistent(PG_FUNCTION_ARGS)
{
	GISTENTRY  *entry = (GISTENTRY *) PG_GETARG_POINTER(0);
	StrategyNumber strategy = (StrategyNumber) PG_GETARG_UINT16(2);
	bool	   *recheck = (bool *) PG_GETARG_POINTER(4);

	if (strategy != similarStrategy)
		elog(ERROR, "unrecognized strategy number: %d", strategy);
	CHECK_FOR_INTERRUPTS();

	Key			k = keyOf(entry->key);
	const QueryCache *q = queryOf(fcinfo);

	*recheck = !k.exact;
	if (similarityThreshold <= 0.0)
		PG_RETURN_BOOL(true);
	if (k.exact)
		PG_RETURN_BOOL(exactSimilarity(&k, q, similarityThreshold) >= (float4) similarityThreshold);
	PG_RETURN_BOOL(similarityBound(&k, q) >= (float4) similarityThreshold);
}

extern "C" PGDLLEXPORT Datum
gist_shingles_distance(PG_FUNCTION_ARGS)
{
	GISTENTRY  *entry = (GISTENTRY *) PG_GETARG_POINTER(0);
	StrategyNumber strategy = (StrategyNumber) PG_GETARG_UINT16(2);
	bool	   *recheck = (bool *) PG_GETARG_POINTER(4);

	if (strategy != distanceStrategy)
		elog(ERROR, "unrecognized strategy number: %d", strategy);
	CHECK_FOR_INTERRUPTS();

	Key			k = keyOf(entry->key);
	const QueryCache *q = queryOf(fcinfo);

	*recheck = !k.exact;
	if (k.exact)
		PG_RETURN_FLOAT8((float8) (1.0f - exactSimilarity(&k, q, 0.0)));
	PG_RETURN_FLOAT8((float8) (1.0f - similarityBound(&k, q)));
}
