/*
 * shinglegist.cpp
 *    Nearest first: the distance operator a <~> b (1 - shingle_similarity)
 *    and the GiST operator class shingle_gist_ops for integer[] shingle
 *    columns, which serves it in ORDER BY ... LIMIT and the threshold
 *    operator %~, in gist_trgm_ops' manner.
 *
 * A key is a signature: a bit for each shingle's value modulo the
 * signature's bits (siglen bytes, an option of the class), with the fewest
 * and the most values of the arrays below it.  It is stored as an integer[]
 * (the column's own type, so that the class needs no storage type of its
 * own): {nmin, nmax, the signature's 32-bit words...}.  Every answer is
 * rechecked: the operator itself for %~, the distance recomputed for an
 * ordered scan, so that "the ten most alike" are the ten a sequential scan
 * would give, in its order.
 *
 * The bound.  Of a query of m values, let c be how many have their bit set
 * in a key.  An array below it of n values shares at most min(c, n) of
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
constexpr int siglenDefault = 64;
constexpr int siglenMost = 2024;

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

/* ---- a key: {nmin, nmax, words...} as an integer[] */
typedef struct Key
{
	int32		nmin;
	int32		nmax;
	uint32	   *words;
	int			count;			/* words */
} Key;

static ArrayType *
keyArray(int words)
{
	int			items = 2 + words;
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
keyOf(ArrayType *array)
{
	int32	   *items = (int32 *) ARR_DATA_PTR(array);
	Key			k;

	k.nmin = items[0];
	k.nmax = items[1];
	k.words = (uint32 *) (items + 2);
	k.count = ArrayGetNItems(ARR_NDIM(array), ARR_DIMS(array)) - 2;
	return k;
}

static inline void
keySet(Key *k, int32 value)
{
	uint32		bit = (uint32) value % (uint32) (32 * k->count);

	k->words[bit / 32] |= (uint32) 1 << (bit % 32);
}

static inline bool
keyHas(const Key *k, int32 value)
{
	uint32		bit = (uint32) value % (uint32) (32 * k->count);

	return (k->words[bit / 32] >> (bit % 32)) & 1;
}

/* the bits set in a or b that the other has not */
static int
keyDistance(const Key *a, const Key *b)
{
	int			bits = 0;

	for (int i = 0; i < a->count; i++)
		bits += pg_popcount32(a->words[i] ^ b->words[i]);
	return bits;
}

/* the highest similarity an array below the key may have with the query */
static float4
similarityBound(const Key *k, const Shingles *query)
{
	int32		c = 0,
				m = query->count;

	if (m == 0 || k->nmax == 0)
		return 0.0f;
	for (int32 i = 0; i < m; i++)
		c += keyHas(k, query->items[i]) ? 1 : 0;
	if (c < k->nmin)
		return (float4) c / (float4) (k->nmin + m - c);
	if (c > k->nmax)
		return (float4) k->nmax / (float4) m;
	return (float4) c / (float4) m;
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

extern "C" PGDLLEXPORT Datum
gist_shingles_compress(PG_FUNCTION_ARGS)
{
	GISTENTRY  *entry = (GISTENTRY *) PG_GETARG_POINTER(0);

	if (!entry->leafkey)
		PG_RETURN_POINTER(entry);

	Shingles	s;
	int			words = signatureWords(fcinfo);
	ArrayType  *array = keyArray(words);
	Key			k = keyOf(array);
	GISTENTRY  *result = (GISTENTRY *) palloc(sizeof(GISTENTRY));

	arrayShingles(DatumGetArrayTypeP(entry->key), &s);
	for (int32 i = 0; i < s.count; i++)
		keySet(&k, s.items[i]);
	((int32 *) ARR_DATA_PTR(array))[0] = s.count;
	((int32 *) ARR_DATA_PTR(array))[1] = s.count;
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
	ArrayType  *first = DatumGetArrayTypeP(entries->vector[0].key);
	Key			f = keyOf(first);
	ArrayType  *array = keyArray(f.count);
	Key			u = keyOf(array);

	u.nmin = f.nmin;
	u.nmax = f.nmax;
	for (int e = 0; e < entries->n; e++)
	{
		Key			k = keyOf(DatumGetArrayTypeP(entries->vector[e].key));

		u.nmin = Min(u.nmin, k.nmin);
		u.nmax = Max(u.nmax, k.nmax);
		for (int i = 0; i < u.count; i++)
			u.words[i] |= k.words[i];
	}
	((int32 *) ARR_DATA_PTR(array))[0] = u.nmin;
	((int32 *) ARR_DATA_PTR(array))[1] = u.nmax;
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

/* the bits the new key adds to the original */
extern "C" PGDLLEXPORT Datum
gist_shingles_penalty(PG_FUNCTION_ARGS)
{
	GISTENTRY  *original = (GISTENTRY *) PG_GETARG_POINTER(0);
	GISTENTRY  *added = (GISTENTRY *) PG_GETARG_POINTER(1);
	float	   *penalty = (float *) PG_GETARG_POINTER(2);
	Key			o = keyOf(DatumGetArrayTypeP(original->key));
	Key			a = keyOf(DatumGetArrayTypeP(added->key));
	int			grown = 0;

	for (int i = 0; i < o.count; i++)
		grown += pg_popcount32(a.words[i] & ~o.words[i]);
	*penalty = (float) grown;
	PG_RETURN_POINTER(penalty);
}

/* a key of a page being split: how much nearer the left seed it lies */
typedef struct Leaning
{
	int			toLeft;
	OffsetNumber offset;
} Leaning;

/*
 * Two seeds that lie farthest apart (in bits), then the keys split in two
 * halves by how near each lies to either seed.
 */
extern "C" PGDLLEXPORT Datum
gist_shingles_picksplit(PG_FUNCTION_ARGS)
{
	GistEntryVector *entries = (GistEntryVector *) PG_GETARG_POINTER(0);
	GIST_SPLITVEC *v = (GIST_SPLITVEC *) PG_GETARG_POINTER(1);
	OffsetNumber maxoff = (OffsetNumber) (entries->n - 1);
	int			seedLeft = FirstOffsetNumber,
				seedRight = FirstOffsetNumber + 1,
				farthest = -1;

	for (OffsetNumber i = FirstOffsetNumber; i < maxoff; i = OffsetNumberNext(i))
	{
		Key			a = keyOf(DatumGetArrayTypeP(entries->vector[i].key));

		CHECK_FOR_INTERRUPTS();
		for (OffsetNumber j = OffsetNumberNext(i); j <= maxoff; j = OffsetNumberNext(j))
		{
			Key			b = keyOf(DatumGetArrayTypeP(entries->vector[j].key));
			int			d = keyDistance(&a, &b);

			if (d > farthest)
			{
				farthest = d;
				seedLeft = i;
				seedRight = j;
			}
		}
	}

	Key			first = keyOf(DatumGetArrayTypeP(entries->vector[seedLeft].key));
	ArrayType  *left = keyArray(first.count),
			   *right = keyArray(first.count);
	Key			l = keyOf(left),
				r = keyOf(right);
	Key			sl = keyOf(DatumGetArrayTypeP(entries->vector[seedLeft].key));
	Key			sr = keyOf(DatumGetArrayTypeP(entries->vector[seedRight].key));
	int			n = maxoff - FirstOffsetNumber + 1;
	Leaning    *leaning = (Leaning *) palloc(sizeof(Leaning) * n);

	/*
	 * Each key by how much nearer it lies to the left seed than to the
	 * right, the nearer half to the left: halves of equal size, however
	 * alike the keys are (a union that has every bit set grows by nothing,
	 * and would take every key otherwise).
	 */
	for (OffsetNumber i = FirstOffsetNumber; i <= maxoff; i = OffsetNumberNext(i))
	{
		Key			k = keyOf(DatumGetArrayTypeP(entries->vector[i].key));

		leaning[i - FirstOffsetNumber] = {keyDistance(&k, &sl) - keyDistance(&k, &sr), i};
	}
	std::sort(leaning, leaning + n, [](const Leaning &x, const Leaning &y) {
		return x.toLeft < y.toLeft || (x.toLeft == y.toLeft && x.offset < y.offset);
	});
	l.nmin = r.nmin = INT32_MAX;
	l.nmax = r.nmax = 0;
	v->spl_left = (OffsetNumber *) palloc(sizeof(OffsetNumber) * (maxoff + 2));
	v->spl_right = (OffsetNumber *) palloc(sizeof(OffsetNumber) * (maxoff + 2));
	v->spl_nleft = v->spl_nright = 0;
	for (int e = 0; e < n; e++)
	{
		OffsetNumber i = leaning[e].offset;
		Key			k = keyOf(DatumGetArrayTypeP(entries->vector[i].key));
		Key		   *to = e < n / 2 ? &l : &r;

		for (int w = 0; w < k.count; w++)
			to->words[w] |= k.words[w];
		to->nmin = Min(to->nmin, k.nmin);
		to->nmax = Max(to->nmax, k.nmax);
		if (to == &l)
			v->spl_left[v->spl_nleft++] = i;
		else
			v->spl_right[v->spl_nright++] = i;
	}
	pfree(leaning);
	((int32 *) ARR_DATA_PTR(left))[0] = l.nmin;
	((int32 *) ARR_DATA_PTR(left))[1] = l.nmax;
	((int32 *) ARR_DATA_PTR(right))[0] = r.nmin;
	((int32 *) ARR_DATA_PTR(right))[1] = r.nmax;
	v->spl_ldatum = PointerGetDatum(left);
	v->spl_rdatum = PointerGetDatum(right);
	PG_RETURN_POINTER(v);
}

extern "C" PGDLLEXPORT Datum
gist_shingles_consistent(PG_FUNCTION_ARGS)
{
	GISTENTRY  *entry = (GISTENTRY *) PG_GETARG_POINTER(0);
	ArrayType  *query = PG_GETARG_ARRAYTYPE_P(1);
	StrategyNumber strategy = (StrategyNumber) PG_GETARG_UINT16(2);
	bool	   *recheck = (bool *) PG_GETARG_POINTER(4);
	Key			k = keyOf(DatumGetArrayTypeP(entry->key));
	Shingles	q;

	if (strategy != similarStrategy)
		elog(ERROR, "unrecognized strategy number: %d", strategy);
	CHECK_FOR_INTERRUPTS();
	arrayShingles(query, &q);
	*recheck = true;
	if (similarityThreshold <= 0.0)
		PG_RETURN_BOOL(true);
	PG_RETURN_BOOL(similarityBound(&k, &q) >= (float4) similarityThreshold);
}

extern "C" PGDLLEXPORT Datum
gist_shingles_distance(PG_FUNCTION_ARGS)
{
	GISTENTRY  *entry = (GISTENTRY *) PG_GETARG_POINTER(0);
	ArrayType  *query = PG_GETARG_ARRAYTYPE_P(1);
	StrategyNumber strategy = (StrategyNumber) PG_GETARG_UINT16(2);
	bool	   *recheck = (bool *) PG_GETARG_POINTER(4);
	Key			k = keyOf(DatumGetArrayTypeP(entry->key));
	Shingles	q;

	if (strategy != distanceStrategy)
		elog(ERROR, "unrecognized strategy number: %d", strategy);
	CHECK_FOR_INTERRUPTS();
	arrayShingles(query, &q);
	*recheck = true;
	PG_RETURN_FLOAT8((float8) (1.0f - similarityBound(&k, &q)));
}
