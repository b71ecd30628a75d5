/*
 * shingles.h
 *    Which programs are alike, in five modules:
 *
 *      normalise.cpp    an accepted program's normalised token sequence
 *      shingles.cpp     its shingles: sorted, distinct int32 values, and
 *                       their similarity; shingle arrays and their limit
 *      similarity.cpp   parse_shingles, shingle_similarity,
 *                       parse_similarity and the operator %~
 *      shingleindex.cpp the GIN operator class shingle_ops
 *      fragments.cpp    similar_fragments, the runs two programs share
 *
 * and what they share: the normalised sequence, the shingle sets, k and w
 * and the hashes, which are part of the shingles' definition.
 */
#ifndef QUARVEL_SHINGLES_H
#define QUARVEL_SHINGLES_H

#include <cstddef>
#include <cstdint>

extern "C" {
#include "postgres.h"
#include "utils/array.h"
}

/*
 * k and w: part of the shingles' definition, like the hashes.  Measured on
 * the corpus of bench/corpus.pl (bench/RESULTS.md): with k = 1 or 2 the few
 * shapes of the language make keys so common that unrelated programs share
 * many (k = 1) or that the index reads long lists for every query (k = 2);
 * with k = 4, 99.99 % of unrelated pairs stay under 0.03 while 99 % of the
 * pairs of variants with one statement in ten edited are above 0.12;
 * w = 4 keeps some 40 keys of the corpus' programs (57 with w = 2), and the
 * pairs through the index took less than half w = 2's time, while every
 * shared run of 7 tokens is still found.
 */
constexpr int shingleK = 4;
constexpr int shingleW = 4;
static_assert(shingleW <= shingleK, "a window no wider than a k-gram (shinglesOf)");


/* ----------------------------------------------------------------
 * Hashes
 * ----------------------------------------------------------------
 */
constexpr uint32_t fnvBasis = 2166136261u;
constexpr uint32_t fnvPrime = 16777619u;

static inline uint32_t
fnvBytes(uint32_t h, const char *bytes, size_t length)
{
	for (size_t i = 0; i < length; i++)
		h = (h ^ (unsigned char) bytes[i]) * fnvPrime;
	return h;
}

static inline uint32_t
fnvWord(uint32_t h, uint32_t word)
{
	for (int i = 0; i < 4; i++)
		h = (h ^ ((word >> (8 * i)) & 0xff)) * fnvPrime;
	return h;
}

static inline uint32_t
fmix32(uint32_t h)
{
	h ^= h >> 16;
	h *= 0x85ebca6bu;
	h ^= h >> 13;
	h *= 0xc2b2ae35u;
	h ^= h >> 16;
	return h;
}

static inline uint32_t
rotl32(uint32_t x, int r)
{
	return (x << r) | (x >> (32 - r));
}

/*
 * The hash of the n tokens from hashes: MurmurHash3_x86_32, seed 0, of
 * their hashes as 4n bytes, each least significant byte first (the words
 * themselves, so no byte order enters).
 */
static inline uint32_t
gramHash(const uint32_t *hashes, int n)
{
	uint32_t	h = 0;

	for (int i = 0; i < n; i++)
	{
		uint32_t	k = hashes[i] * 0xcc9e2d51u;

		k = rotl32(k, 15) * 0x1b873593u;
		h = rotl32(h ^ k, 13) * 5 + 0xe6546b64u;
	}
	return fmix32(h ^ (uint32_t) (4 * n));
}


/* A program's normalised tokens (normalise.cpp) */
typedef struct Normalised
{
	int32_t		count;			/* tokens */
	uint32_t   *hash;			/* each token's hash */
	uint32_t   *first;			/* the offsets of its first and last byte */
	uint32_t   *last;
	int32_t		functions;
	int32_t    *functionStart;	/* tokens of function f: [start[f], start[f + 1]) */
	int32_t		room;
} Normalised;

/*
 * The normalised tokens of source in the current memory context, and
 * whether the parser accepts it (out is not set when it does not).
 */
bool		normaliseSource(const char *source, size_t length, Normalised *out);

/*
 * The same of a rejected program's definitions: those its recovering parse
 * (the diagnostics' parse) completed with no error in them.
 */
void		normaliseRecovered(const char *source, size_t length, Normalised *out);

/* Shingles (shingles.cpp) */
typedef struct Shingles
{
	int32_t    *items;
	int32_t		count;
} Shingles;

void		sortDistinct(Shingles *s);
void		checkShingleCount(int64_t count);
void		shinglesOf(const Normalised *p, bool all, Shingles *s);
void		shinglesRemove(Shingles *s, const Shingles *t);
float4		jaccard(const Shingles *a, const Shingles *b);
bool		sourceShingles(text *arg, bool all, Shingles *s);
ArrayType  *shinglesArray(const Shingles *s);
void		arrayShingles(ArrayType *array, Shingles *s);

#endif							/* QUARVEL_SHINGLES_H */
