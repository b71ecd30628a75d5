/*
 * shingles.cpp
 *    Which programs are alike: parse_shingles (the winnowed hashes of a
 *    program's normalised token sequence), shingle_similarity and
 *    parse_similarity, the threshold operator %~ with its GIN operator class
 *    shingle_ops, and similar_fragments (the runs two programs share).
 *
 * The normalised token sequence
 *
 * Each function definition of an accepted program becomes a sequence of
 * normalised tokens, one for each of its parts a plagiarist would have to
 * rewrite to change the program:
 *
 *     its header       F, the return type, the parameter's type, "=" when
 *                      the parameter has a default
 *     a call           c and the callee's name, or d for a function the
 *                      program defines
 *     a declaration    v, the type, "=" with an initial value
 *     loop, end;       l and e
 *     the return       r, then its expression: n for a name, k for a
 *                      constant, d or x and the callee's name for a call,
 *                      * and / for the operators
 *
 * so that the names the program defines (its functions, parameters and
 * variables), the constants, the layout and stray bytes are gone, and the
 * callees it does not define, the types, the loops and the operators stay.
 * No name is numbered by where it first appears: a run of statements
 * copied into another program and renamed there reads the same.  A token is
 * a statement rather than a keyword or a mark because this language's
 * statements are short and alike (a call with a constant, a declaration, a
 * loop): a k-gram of lexical tokens spans a statement or two whatever k is,
 * so an edited statement spoils as many k-grams as it has tokens, and the
 * few shapes of the language make unrelated programs share the short ones.
 * One token a statement keeps what tells programs apart in every k-gram and
 * lets one edit spoil only k of them.
 *
 * Shingles
 *
 * Each function's k-grams (k = shingleK = 4 consecutive tokens, never across
 * two functions, so the order of the functions does not matter; a function
 * of fewer tokens is one shingle) are hashed, and of each window of shingleW
 * consecutive k-grams the least hash is kept (winnowing: a run of
 * shingleW + shingleK - 1 tokens that two programs share always gives them a
 * shingle in common), and each function's first and last k-gram too.  A token's hash is the 32-bit FNV-1a of its bytes (a
 * callee's name enters them as the 4 bytes of its own FNV-1a, least
 * significant first); a k-gram's is MurmurHash3_x86_32 (seed 0) of its
 * tokens' hashes as 4 bytes each, least significant first, so that the
 * least hash of a window is any of them with equal chance.  Both are
 * defined on bytes, so they are the same on every platform, and they are
 * fixed: stored shingles and indexes stay valid across versions.
 */
#include <algorithm>
#include <cstring>

#include "rows.h"
#include "settings.h"
#include "trees.h"
#include "grammar.hpp"

extern "C" {
#include "access/gin.h"
#include "access/stratnum.h"
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(parse_shingles);
PG_FUNCTION_INFO_V1(shingle_similarity);
PG_FUNCTION_INFO_V1(parse_similarity);
PG_FUNCTION_INFO_V1(shingle_similarity_op);
PG_FUNCTION_INFO_V1(gin_extract_value_shingles);
PG_FUNCTION_INFO_V1(gin_extract_query_shingles);
PG_FUNCTION_INFO_V1(gin_consistent_shingles);
PG_FUNCTION_INFO_V1(gin_triconsistent_shingles);
PG_FUNCTION_INFO_V1(similar_fragments);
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

/* ----------------------------------------------------------------
 * The normalised token sequence of an accepted program
 *
 * The walk over the lexical tokens follows the grammar, token by token, and
 * tells at once whether the parser accepts the program: this language is
 * LL(1), a program is (fndef ";")+, and every rule of grammar.y has its
 * place below.  The one limit it does not see is the depth of the parser's
 * stack, so a program large enough to come near it is run through the
 * parser too (needsParser); for the rest the one scan is all the work.
 * ----------------------------------------------------------------
 */
typedef struct Normalised
{
	int32_t		count;			/* tokens */
	uint32_t   *hash;			/* each token's hash */
	uint32_t   *first;			/* the offsets of its first and last byte */
	uint32_t   *last;
	int32_t		functions;
	int32_t    *functionStart;	/* tokens of function f: [start[f], start[f + 1]) */
	int32_t		room;
	int32_t		functionRoom;
} Normalised;

/* a name in the source, for the set of the functions the program defines */
typedef struct SourceName
{
	const char *text;
	uint32_t	length;
	uint32_t	hash;			/* its bytes' FNV-1a */
} SourceName;

/*
 * The functions a program defines, in an open-addressing table of a power
 * of two slots, at most half of them taken (empty slots have no text).
 */
typedef struct NameSet
{
	SourceName *slots;
	uint32_t	mask;
} NameSet;

static bool
nameSetHas(const NameSet *set, const SourceName &name)
{
	for (uint32_t i = name.hash & set->mask;; i = (i + 1) & set->mask)
	{
		const SourceName *slot = &set->slots[i];

		if (!slot->text)
			return false;
		if (slot->hash == name.hash && slot->length == name.length &&
			memcmp(slot->text, name.text, name.length) == 0)
			return true;
	}
}

static void
nameSetAdd(NameSet *set, const SourceName &name)
{
	for (uint32_t i = name.hash & set->mask;; i = (i + 1) & set->mask)
	{
		SourceName *slot = &set->slots[i];

		if (!slot->text)
		{
			*slot = name;
			return;
		}
		if (slot->hash == name.hash && slot->length == name.length &&
			memcmp(slot->text, name.text, name.length) == 0)
			return;
	}
}

typedef struct Walk
{
	const char *source;
	const Token *items;			/* the lexical tokens, strays left out */
	int32_t		count;
	int32_t		at;				/* the next one */
	NameSet		defined;		/* the functions the program defines */
	uint32_t	hash;			/* of the normalised token being written */
	int32_t		tokenFirst;		/* its first lexical token */
	Normalised *out;
} Walk;

static inline int32_t
peek(const Walk *w)
{
	return w->at < w->count ? w->items[w->at].code : 0;
}

/* takes the next token if it is code */
static inline bool
take(Walk *w, int32_t code)
{
	if (peek(w) != code)
		return false;
	w->at++;
	return true;
}

static inline bool
isType(int32_t code)
{
	return code == INT || code == FLOAT || code == VOID;
}

static inline bool
takeType(Walk *w, char *letter)
{
	int32_t		code = peek(w);

	if (!isType(code))
		return false;
	*letter = code == INT ? 'i' : code == FLOAT ? 'f' : 'v';
	w->at++;
	return true;
}

static inline bool
takeConst(Walk *w)
{
	return take(w, INTCONST) || take(w, STRCONST);
}

static inline SourceName
nameAt(const Walk *w, int32_t i)
{
	const Token *t = &w->items[i];
	const char *text = w->source + t->first;
	uint32_t	length = t->last - t->first + 1;

	return {text, length, fnvBytes(fnvBasis, text, length)};
}

static inline void
put(Walk *w, char c)
{
	w->hash = (w->hash ^ (unsigned char) c) * fnvPrime;
}

static void
begin(Walk *w, char c)
{
	w->hash = fnvBasis;
	w->tokenFirst = w->at;
	put(w, c);
}

/* ends the normalised token begun at w->tokenFirst, before the next lexical one */
static void
emit(Walk *w)
{
	Normalised *out = w->out;

	if (out->count == out->room)
	{
		out->room *= 2;
		out->hash = (uint32_t *) repalloc_huge(out->hash, sizeof(uint32_t) * out->room);
		out->first = (uint32_t *) repalloc_huge(out->first, sizeof(uint32_t) * out->room);
		out->last = (uint32_t *) repalloc_huge(out->last, sizeof(uint32_t) * out->room);
	}
	out->hash[out->count] = w->hash;
	out->first[out->count] = w->items[w->tokenFirst].first;
	out->last[out->count] = w->items[w->at - 1].last;
	out->count++;
}

/* a call, IDENT "(" const ")": d, or the mark and the callee's name */
static bool
takeCall(Walk *w, char external)
{
	int32_t		name = w->at;

	if (!take(w, IDENT) || !take(w, BOPEN) || !takeConst(w) || !take(w, BCLOSE))
		return false;

	SourceName	callee = nameAt(w, name);

	if (nameSetHas(&w->defined, callee))
		put(w, 'd');
	else
	{
		put(w, external);
		w->hash = fnvWord(w->hash, callee.hash);
	}
	return true;
}

/* a varDecl, type IDENT [= const] ";" */
static bool
takeDeclaration(Walk *w)
{
	char		type;

	if (!takeType(w, &type) || !take(w, IDENT))
		return false;
	put(w, type);
	if (take(w, EQ))
	{
		put(w, '=');
		if (!takeConst(w))
			return false;
	}
	return take(w, SEP);
}

/* a term of the return's expr: IDENT, a call or a constant */
static bool
takeTerm(Walk *w)
{
	if (peek(w) == IDENT && w->at + 1 < w->count && w->items[w->at + 1].code == BOPEN)
		return takeCall(w, 'x');
	if (take(w, IDENT))
		put(w, 'n');
	else if (takeConst(w))
		put(w, 'k');
	else
		return false;
	return true;
}

/*
 * One function definition, and the ";" after it.  Loops nest to any depth
 * without a stack: a statement list must not be empty, and once a loop is
 * closed the list around it has a statement, so one flag is all the walk
 * keeps of the lists that are open.
 */
static bool
takeFunction(Walk *w)
{
	Normalised *out = w->out;
	char		type;
	int32_t		loops = 0;
	bool		listEmpty = true;

	if (out->functions == out->functionRoom)
	{
		out->functionRoom *= 2;
		out->functionStart = (int32_t *) repalloc_huge(out->functionStart,
													   sizeof(int32_t) * (out->functionRoom + 1));
	}
	out->functionStart[out->functions++] = out->count;

	/* type IDENT "(" varDecl ")" "{" */
	begin(w, 'F');
	if (!takeType(w, &type) || !take(w, IDENT) || !take(w, BOPEN))
		return false;
	put(w, type);
	if (!takeDeclaration(w) || !take(w, BCLOSE) || !take(w, CBOPEN))
		return false;
	emit(w);

	for (;;)
	{
		int32_t		code = peek(w);

		if ((w->at & 4095) == 0)
			CHECK_FOR_INTERRUPTS();
		if (code == RET)
		{
			/* "return" expr ";" "}" ";" closes the function */
			if (loops > 0 || listEmpty)
				return false;
			begin(w, 'r');
			w->at++;
			if (!takeTerm(w))
				return false;
			while (peek(w) == STAR || peek(w) == BSLASH)
			{
				put(w, peek(w) == STAR ? '*' : '/');
				w->at++;
				if (!takeTerm(w))
					return false;
			}
			if (!take(w, SEP) || !take(w, CBCLOSE) || !take(w, SEP))
				return false;
			emit(w);
			return true;
		}
		if (code == LOOP)
		{
			begin(w, 'l');
			w->at++;
			emit(w);
			loops++;
			listEmpty = true;
			continue;
		}
		if (code == END)
		{
			if (loops == 0 || listEmpty)
				return false;
			begin(w, 'e');
			w->at++;
			loops--;
		}
		else if (code == IDENT)
		{
			begin(w, 'c');
			w->hash = fnvBasis;		/* takeCall writes c or d */
			if (!takeCall(w, 'c'))
				return false;
		}
		else
		{
			begin(w, 'v');
			if (!takeDeclaration(w))
				return false;
		}
		/* the statement list's ";" */
		if (!take(w, SEP))
			return false;
		listEmpty = false;
		emit(w);
	}
}

/* the parser's stack holds at most this many entries (bison's YYMAXDEPTH) */
constexpr int32_t parserStackLimit = 10000;

/*
 * The normalised tokens of source in the current memory context, and
 * whether the parser accepts it.
 */
static bool
normaliseSource(const char *source, size_t length, Normalised *out)
{
	TokenList	tokens = {};
	Walk		w;
	int32_t		kept = 0;
	int32_t		widest = 0;

	/* room for the tokens of dense source (some 4 bytes a token), grown if need be */
	tokens.room = length / 4 + 64;
	tokens.items = (Token *) palloc_extended(sizeof(Token) * tokens.room, MCXT_ALLOC_HUGE);
	frontTokens(source, length, &tokens);
	if (tokens.count > (size_t) INT32_MAX)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("program too large for its shingles")));
	while ((size_t) kept < tokens.count && tokens.items[kept].code != strayToken)
		kept++;
	for (size_t i = kept; i < tokens.count; i++)
		if (tokens.items[i].code != strayToken)
			tokens.items[kept++] = tokens.items[i];

	w.source = source;
	w.items = tokens.items;
	w.count = kept;
	w.at = 0;
	w.out = out;
	out->count = 0;
	out->room = 64;
	out->hash = (uint32_t *) palloc(sizeof(uint32_t) * out->room);
	out->first = (uint32_t *) palloc(sizeof(uint32_t) * out->room);
	out->last = (uint32_t *) palloc(sizeof(uint32_t) * out->room);
	out->functions = 0;
	out->functionRoom = 16;
	out->functionStart = (int32_t *) palloc(sizeof(int32_t) * (out->functionRoom + 1));

	/*
	 * The functions it defines: the name after a type outside every brace
	 * and parenthesis.  There are fewer than one for every 10 tokens.
	 */
	{
		int32_t		depth = 0;
		uint32_t	slots = 16;

		while (slots < (uint32_t) kept / 5 + 16)
			slots *= 2;
		w.defined.slots = (SourceName *) palloc_extended(sizeof(SourceName) * slots,
														 MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
		w.defined.mask = slots - 1;
		for (int32_t i = 0; i + 1 < kept; i++)
		{
			int32_t		code = w.items[i].code;

			if ((i & 65535) == 65535)
				CHECK_FOR_INTERRUPTS();
			if (code == CBOPEN || code == BOPEN)
				depth++;
			else if (code == CBCLOSE || code == BCLOSE)
				depth--;
			else if (depth == 0 && isType(code) && w.items[i + 1].code == IDENT)
				nameSetAdd(&w.defined, nameAt(&w, i + 1));
		}
	}

	bool		accepted = kept > 0;

	while (accepted && w.at < kept)
	{
		int32_t		from = w.at;

		accepted = takeFunction(&w);
		widest = Max(widest, w.at - from);
	}
	out->functionStart[out->functions] = out->count;

	/*
	 * The parser's stack holds two entries for each function before the
	 * current one, and fewer than two for each token of the current one:
	 * far below the limit, the walk's answer is the parser's.
	 */
	if (accepted && 2 * (int64_t) out->functions + 2 * (int64_t) widest + 64 >= parserStackLimit / 2)
	{
		FrontRun	run;

		runProgram(&run, source, length, nullptr);
		accepted = run.outcome == RUN_ACCEPTED;
	}
	pfree(w.defined.slots);
	if (tokens.items)
		pfree(tokens.items);
	return accepted;
}

/* ----------------------------------------------------------------
 * Shingles: sorted, distinct int32 values
 * ----------------------------------------------------------------
 */
typedef struct Shingles
{
	int32_t    *items;
	int32_t		count;
} Shingles;

static void
sortDistinct(Shingles *s)
{
	int32_t		kept = 0;

	std::sort(s->items, s->items + s->count);
	for (int32_t i = 0; i < s->count; i++)
		if (kept == 0 || s->items[i] != s->items[kept - 1])
			s->items[kept++] = s->items[i];
	s->count = kept;
}

/*
 * The shingles of a normalised program: every k-gram of each function with
 * all set, else the winnowed ones.
 */
static void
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
				grams[m++] = gramHash(p->hash + from + j, shingleK);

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
static void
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

static float4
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
static bool
sourceShingles(text *arg, bool all, Shingles *s)
{
	Normalised	p;

	if (!normaliseSource(VARDATA_ANY(arg), VARSIZE_ANY_EXHDR(arg), &p))
		return false;
	shinglesOf(&p, all, s);
	return true;
}

static ArrayType *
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
static void
arrayShingles(ArrayType *array, Shingles *s)
{
	if (ARR_ELEMTYPE(array) != INT4OID)
		ereport(ERROR,
				(errcode(ERRCODE_DATATYPE_MISMATCH),
				 errmsg("shingles must be an integer[]")));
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

/* ----------------------------------------------------------------
 * parse_shingles(source text, template text DEFAULT NULL) -> integer[]
 * ----------------------------------------------------------------
 */
extern "C" PGDLLEXPORT Datum
parse_shingles(PG_FUNCTION_ARGS)
{
	if (PG_ARGISNULL(0))
		PG_RETURN_NULL();

	text	   *source = PG_GETARG_TEXT_PP(0);
	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel shingles",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	Shingles	s;
	ArrayType  *result = nullptr;

	checkResultType(fcinfo, INT4ARRAYOID, "parse_shingles(text, text)");
	if (sourceShingles(source, false, &s))
	{
		if (PG_NARGS() > 1 && !PG_ARGISNULL(1))
		{
			text	   *templ = PG_GETARG_TEXT_PP(1);
			Shingles	t;

			if (!sourceShingles(templ, true, &t))
			{
				FrontRun	run;
				int32_t		line,
							col;

				runProgram(&run, VARDATA_ANY(templ), VARSIZE_ANY_EXHDR(templ), nullptr);
				ereport(ERROR,
						(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						 errmsg("the template is not an accepted program"),
						 errdetail("%s", rejection(&run, VARDATA_ANY(templ),
												   VARSIZE_ANY_EXHDR(templ), &line, &col))));
			}
			shinglesRemove(&s, &t);
		}
		MemoryContextSwitchTo(previous);
		result = shinglesArray(&s);
	}
	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	if (!result)
		PG_RETURN_NULL();
	PG_RETURN_ARRAYTYPE_P(result);
}

/* ----------------------------------------------------------------
 * shingle_similarity(a integer[], b integer[]) -> real, and the operator
 * ----------------------------------------------------------------
 */
static float4
arraysSimilarity(FunctionCallInfo fcinfo)
{
	ArrayType  *a = PG_GETARG_ARRAYTYPE_P(0);
	ArrayType  *b = PG_GETARG_ARRAYTYPE_P(1);
	Shingles	sa,
				sb;

	arrayShingles(a, &sa);
	arrayShingles(b, &sb);
	return jaccard(&sa, &sb);
}

extern "C" PGDLLEXPORT Datum
shingle_similarity(PG_FUNCTION_ARGS)
{
	PG_RETURN_FLOAT4(arraysSimilarity(fcinfo));
}

/* a %~ b: the similarity reaches quarvel.similarity_threshold */
extern "C" PGDLLEXPORT Datum
shingle_similarity_op(PG_FUNCTION_ARGS)
{
	PG_RETURN_BOOL(arraysSimilarity(fcinfo) >= (float4) similarityThreshold);
}

/* parse_similarity(a text, b text) -> real: null when either is rejected */
extern "C" PGDLLEXPORT Datum
parse_similarity(PG_FUNCTION_ARGS)
{
	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel shingles",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	Shingles	sa,
				sb;
	bool		accepted = sourceShingles(PG_GETARG_TEXT_PP(0), false, &sa) &&
		sourceShingles(PG_GETARG_TEXT_PP(1), false, &sb);
	float4		similarity = accepted ? jaccard(&sa, &sb) : 0.0f;

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	if (!accepted)
		PG_RETURN_NULL();
	PG_RETURN_FLOAT4(similarity);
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
	int32	   *searchMode = (int32 *) PG_GETARG_POINTER(6);

	if (strategy != similarStrategy)
		elog(ERROR, "unrecognized strategy number: %d", strategy);

	Datum	   *keys = shingleKeys(array, nkeys);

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

	for (int32 i = 0; i < nkeys; i++)
		possible += check[i] != GIN_FALSE ? 1 : 0;
	PG_RETURN_GIN_TERNARY_VALUE(mayReach(possible, nkeys) ? GIN_MAYBE : GIN_FALSE);
}

/* ----------------------------------------------------------------
 * similar_fragments(a text, b text) -> the runs of normalised tokens the two
 * programs share
 *
 * Every run of at least shingleK tokens the two sequences share that can
 * grow neither way is found from the k-grams they share; then, longest
 * first (earlier in a, then in b, among equals), each run is kept unless
 * it overlaps, in either program, one kept before it.  So each stretch of
 * either program lies in one fragment at most, as in greedy string tiling.
 * ----------------------------------------------------------------
 */
typedef struct Run
{
	int32_t		a;				/* first token in a and in b */
	int32_t		b;
	int32_t		length;
} Run;

typedef struct GramAt
{
	uint32_t	hash;
	int32_t		at;
} GramAt;

static bool
runBefore(const Run &x, const Run &y)
{
	if (x.length != y.length)
		return x.length > y.length;
	if (x.a != y.a)
		return x.a < y.a;
	return x.b < y.b;
}

/* keeps the runs that overlap no longer one (sorted by runBefore) */
static int32_t
tileRuns(Run *runs, int32_t count, bool *usedA, int32_t na, bool *usedB, int32_t nb)
{
	int32_t		kept = 0;

	memset(usedA, 0, na);
	memset(usedB, 0, nb);
	std::sort(runs, runs + count, runBefore);
	for (int32_t r = 0; r < count; r++)
	{
		Run			run = runs[r];
		bool		free = true;

		if ((r & 1023) == 1023)
			CHECK_FOR_INTERRUPTS();
		for (int32_t i = 0; free && i < run.length; i++)
			free = !usedA[run.a + i] && !usedB[run.b + i];
		if (!free)
			continue;
		memset(usedA + run.a, 1, run.length);
		memset(usedB + run.b, 1, run.length);
		runs[kept++] = run;
	}
	return kept;
}

/* runs kept before their overlaps are settled, at most */
constexpr int32_t pendingRuns = 1 << 20;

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
		int32_t		grams = nb - shingleK + 1;
		GramAt	   *inB = (GramAt *) palloc_extended(sizeof(GramAt) * grams, MCXT_ALLOC_HUGE);
		bool	   *usedA = (bool *) palloc_extended(na, MCXT_ALLOC_HUGE);
		bool	   *usedB = (bool *) palloc_extended(nb, MCXT_ALLOC_HUGE);

		for (int32_t j = 0; j < grams; j++)
			inB[j] = {gramHash(pb->hash + j, shingleK), j};
		std::sort(inB, inB + grams, [](const GramAt &x, const GramAt &y) {
			return x.hash < y.hash || (x.hash == y.hash && x.at < y.at);
		});
		for (int32_t i = 0; i + shingleK <= na; i++)
		{
			GramAt		key = {gramHash(pa->hash + i, shingleK), -1};
			const GramAt *at = std::lower_bound(inB, inB + grams, key,
												[](const GramAt &x, const GramAt &y) {
				return x.hash < y.hash || (x.hash == y.hash && x.at < y.at);
			});

			CHECK_FOR_INTERRUPTS();
			for (; at < inB + grams && at->hash == key.hash; at++)
			{
				int32_t		j = at->at;
				int32_t		length = 0;

				/* a run starts where it cannot grow to the left */
				if (i > 0 && j > 0 && pa->hash[i - 1] == pb->hash[j - 1])
					continue;
				while (i + length < na && j + length < nb &&
					   pa->hash[i + length] == pb->hash[j + length])
					length++;
				if (length < shingleK)
					continue;
				if (count == room)
				{
					if (count >= pendingRuns)
						count = tileRuns(runs, count, usedA, na, usedB, nb);
					if (count == room)
					{
						room *= 2;
						runs = (Run *) repalloc_huge(runs, sizeof(Run) * room);
					}
				}
				runs[count++] = {i, j, length};
			}
		}
		count = tileRuns(runs, count, usedA, na, usedB, nb);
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
