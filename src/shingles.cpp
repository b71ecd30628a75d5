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
 * Which programs are accepted is the parser's answer alone: the tokens are
 * read from the parser's run that makes no store (MODE_FUNCTIONS), which
 * hands on each function definition as it reduces it (below).  That run
 * costs what parse_check's does; the definitions' trees, the tokens, the
 * callees' and the k-grams' hashes and the sort come on top of it, and make
 * parse_shingles over a table run at about 0.7 times parse_check's source
 * rate (bench/RESULTS.md says where the time goes).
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

#include "sorting.h"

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
 * The parser decides which programs are accepted: a run that makes no
 * store (MODE_FUNCTIONS, frontend.h) hands on each function definition at
 * its reduction, with its nodes' shape codes in postorder and its leaves'
 * spans in source order.  Whether a call's callee is one the program
 * defines is known only when the run has ended, so each definition's codes
 * and leaves are kept until then; each definition's tree is then rebuilt
 * from its codes (a node's arity says how many subtrees before it are its
 * children) and walked in source order.
 *
 * A normalised token spans the lexical tokens it stands for, and together
 * they cover each definition's tokens with no gap: a header from its type
 * to the "{", a statement to the statement list's ";", a loop its "loop",
 * an end from its "end" to the list's ";", the return to the ";" after the
 * definition's "}".  Leaves give the first byte of a header, a call and a
 * declaration; the rest lies between leaves, where there are only marks,
 * keywords, blanks and stray bytes: a keyword begins at the first letter
 * after the token before it (a letter always starts a token, and every
 * other one there is a leaf), and a ";" or "{" is the first such byte after
 * the leaf or keyword before it.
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
} Normalised;

/* a name in the source, for the set of the functions the program defines */
typedef struct SourceName
{
	const char *text;
	uint32_t	length;
	uint32_t	hash;			/* its bytes' FNV-1a */
} SourceName;

static inline SourceName
sourceName(const char *source, const Span &at)
{
	const char *text = source + at.first;
	uint32_t	length = at.last - at.first + 1;

	return {text, length, fnvBytes(fnvBasis, text, length)};
}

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

/* What the run found: every definition's shape codes and leaves, in order */
typedef struct Definitions
{
	uint8_t    *codes;
	size_t		codeCount;
	size_t		codeRoom;
	Span	   *leaves;
	size_t		leafCount;
	size_t		leafRoom;
	int32_t		count;
	int32_t		room;
	size_t	   *codeStart;		/* definition f: codes [codeStart[f], codeStart[f + 1]) */
	size_t	   *leafStart;		/* ... and leaves from leafStart[f] */
	Span	   *names;			/* its name */
	Span	   *spans;			/* its first and last token, the "}" */
	size_t		widest;			/* the most codes of one definition */
} Definitions;

/* n more items of size bytes at *items, which holds count of room */
static void
roomFor(void **items, size_t *room, size_t count, size_t n, size_t size)
{
	if (count + n <= *room)
		return;
	while (count + n > *room)
		*room *= 2;
	*items = repalloc_huge(*items, *room * size);
}

static void
definitionFound(void *arg, const uint8_t *nodeCodes, const Span *spans, int32_t nodes)
{
	Definitions *d = (Definitions *) arg;
	size_t		codes = (size_t) nodes;
	size_t		leaves = 0;
	TreeView	view;

	CHECK_FOR_INTERRUPTS();
	if (d->count + 1 == d->room)
	{
		size_t		room = (size_t) d->room * 2;

		d->codeStart = (size_t *) repalloc_huge(d->codeStart, sizeof(size_t) * room);
		d->leafStart = (size_t *) repalloc_huge(d->leafStart, sizeof(size_t) * room);
		d->names = (Span *) repalloc_huge(d->names, sizeof(Span) * room);
		d->spans = (Span *) repalloc_huge(d->spans, sizeof(Span) * room);
		d->room = (int32_t) room;
	}
	roomFor((void **) &d->codes, &d->codeRoom, d->codeCount, codes, sizeof(uint8_t));
	roomFor((void **) &d->leaves, &d->leafRoom, d->leafCount, codes, sizeof(Span));
	memcpy(d->codes + d->codeCount, nodeCodes, codes);
	for (size_t i = 0; i < codes; i++)
		if (codeChildren(nodeCodes[i]) == 0)
			d->leaves[d->leafCount + leaves++] = spans[i];
	viewFromShapes(&view, nodeCodes, nodes, spans, VIEW_CHILDREN);
	d->names[d->count] = viewSpan(&view, viewChild(&view, nodes - 1, FIELD_NAME));
	d->spans[d->count] = spans[nodes - 1];
	pfree(view.first);
	pfree(view.next);
	pfree(view.roots);
	d->codeCount += codes;
	d->leafCount += leaves;
	d->widest = Max(d->widest, codes);
	d->count++;
	d->codeStart[d->count] = d->codeCount;
	d->leafStart[d->count] = d->leafCount;
}

/*
 * One definition's tree, rebuilt from its codes: a node is its index in
 * postorder, the definition last; under[i] is the first node of i's
 * subtree, or for a leaf ~ its index among the leaves.
 */
typedef struct Tree
{
	const uint8_t *codes;
	const Span *leaves;
	int32_t    *under;
} Tree;

static inline int
arity(const Tree *t, int32_t node)
{
	return t->codes[node] >> shapeArityShift;
}

static inline uint8_t
letter(const Tree *t, int32_t node)
{
	return t->codes[node] & shapeLetterMask;
}

static inline int32_t
subtreeStart(const Tree *t, int32_t node)
{
	return t->under[node] < 0 ? node : t->under[node];
}

/*
 * The subtrees not yet adopted wait on open (room for one a node), each as
 * its first node: a node of arity a adopts the last a of them.
 */
static void
treeBuild(Tree *t, size_t count, int32_t *open)
{
	int32_t		leaf = 0;
	int32_t		waiting = 0;

	for (int32_t i = 0; (size_t) i < count; i++)
	{
		int			a = arity(t, i);

		if ((i & 65535) == 65535)
			CHECK_FOR_INTERRUPTS();
		if (a == 0)
		{
			t->under[i] = ~leaf++;
			open[waiting++] = i;
		}
		else
		{
			waiting -= a;
			t->under[i] = open[waiting++];
		}
	}
}

/* child k of node, from the first */
static int32_t
kid(const Tree *t, int32_t node, int k)
{
	int32_t		c = node - 1;

	for (int j = arity(t, node) - 1; j > k; j--)
		c = subtreeStart(t, c) - 1;
	return c;
}

/* the leaf a node ends with */
static const Span &
lastLeaf(const Tree *t, int32_t node)
{
	while (t->under[node] >= 0)
		node--;
	return t->leaves[~t->under[node]];
}

typedef struct Normaliser
{
	const char *source;
	const char *end;
	NameSet		defined;
	Normalised *out;
	Tree		tree;
	uint32_t	hash;			/* of the token being written */
	uint32_t	first;			/* its first byte */
	uint32_t	at;				/* the byte after the last token */
} Normaliser;

static inline void
put(Normaliser *n, char c)
{
	n->hash = (n->hash ^ (unsigned char) c) * fnvPrime;
}

static inline void
begin(Normaliser *n, char c, uint32_t first)
{
	n->hash = fnvBasis;
	n->first = first;
	put(n, c);
}

/*
 * The first letter from offset from on: where a keyword begins.  Stray
 * bytes may make the way long.
 */
static uint32_t
letterFrom(const Normaliser *n, uint32_t from)
{
	const char *p = n->source + from;

	while (p < n->end && !((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')))
	{
		p++;
		if (((uintptr_t) p & 0xfffff) == 0)
			CHECK_FOR_INTERRUPTS();
	}
	return (uint32_t) (p - n->source);
}

/* the offset of the count-th byte c after offset after */
static uint32_t
markAfter(const Normaliser *n, uint32_t after, char c, int count = 1)
{
	const char *p = n->source + after;

	for (; count > 0; count--)
	{
		p = (const char *) memchr(p + 1, c, n->end - (p + 1));
		if (!p)
			return (uint32_t) (n->end - n->source - 1);
	}
	return (uint32_t) (p - n->source);
}

/* ends the token begun at n->first with its last byte */
static void
emit(Normaliser *n, uint32_t last)
{
	Normalised *out = n->out;

	if (out->count == out->room)
	{
		out->room *= 2;
		out->hash = (uint32_t *) repalloc_huge(out->hash, sizeof(uint32_t) * out->room);
		out->first = (uint32_t *) repalloc_huge(out->first, sizeof(uint32_t) * out->room);
		out->last = (uint32_t *) repalloc_huge(out->last, sizeof(uint32_t) * out->room);
	}
	if ((out->count & 4095) == 4095)
		CHECK_FOR_INTERRUPTS();
	out->hash[out->count] = n->hash;
	out->first[out->count] = n->first;
	out->last[out->count] = last;
	out->count++;
	n->at = last + 1;
}

/* a leaf's span */
static inline const Span &
leafOf(const Normaliser *n, int32_t node)
{
	return n->tree.leaves[~n->tree.under[node]];
}

/* a type node's letter: i, f or v */
static inline void
putType(Normaliser *n, int32_t type)
{
	uint8_t		k = letter(&n->tree, kid(&n->tree, type, 0));

	put(n, k == KIND_INT ? 'i' : k == KIND_FLOAT ? 'f' : 'v');
}

/* a varDecl: its type, and "=" with an initial value */
static void
putDeclaration(Normaliser *n, int32_t decl)
{
	putType(n, kid(&n->tree, decl, 0));
	if (arity(&n->tree, decl) == 3)
		put(n, '=');
}

/* a fnCall: d, or the mark and the callee's name */
static void
putCall(Normaliser *n, int32_t call, char external)
{
	SourceName	callee = sourceName(n->source, leafOf(n, kid(&n->tree, call, 0)));

	if (nameSetHas(&n->defined, callee))
		put(n, 'd');
	else
	{
		put(n, external);
		n->hash = fnvWord(n->hash, callee.hash);
	}
}

/* the return's expr: terms and operators in source order */
static void
putExpression(Normaliser *n, int32_t expr)
{
	const Tree *t = &n->tree;

	for (;;)
	{
		uint8_t		l = letter(t, expr);

		if (l == shapeStar || l == shapeSlash)
		{
			putExpression(n, kid(t, expr, 0));
			put(n, l == shapeStar ? '*' : '/');
			expr = kid(t, expr, 1);
			continue;
		}

		int32_t		term = kid(t, expr, 0);
		uint8_t		k = letter(t, term);

		if (k == KIND_FNCALL)
			putCall(n, term, 'x');
		else
			put(n, k == KIND_ID ? 'n' : 'k');
		return;
	}
}

/*
 * One definition's tokens, the definition node last of its tree.  Loops
 * nest to any depth: the rest of each list a loop interrupts waits on
 * waiting (room for one entry a node).
 */
static void
normaliseDefinition(Normaliser *n, int32_t fndef, const Span &span, int32_t *waiting)
{
	const Tree *t = &n->tree;
	int32_t		parameter = kid(t, fndef, 2);
	int32_t		list = kid(t, fndef, 3);
	int32_t		waitingCount = 0;
	uint32_t	first;

	/* F, the type, the parameter's type and "=", to the "{" */
	begin(n, 'F', leafOf(n, kid(t, kid(t, fndef, 0), 0)).first);
	putType(n, kid(t, fndef, 0));
	putDeclaration(n, parameter);
	emit(n, markAfter(n, lastLeaf(t, parameter).last, '{'));

	for (;;)
	{
		if (list < 0)
		{
			if (waitingCount == 0)
				break;
			/* "end" ";" */
			first = letterFrom(n, n->at);
			begin(n, 'e', first);
			emit(n, markAfter(n, first + 2, ';'));
			list = waiting[--waitingCount];
			continue;
		}

		int32_t		stmt = kid(t, list, 0);
		int32_t		rest = arity(t, list) == 2 ? kid(t, list, 1) : -1;
		int32_t		inner = kid(t, stmt, 0);

		switch (letter(t, inner))
		{
			case KIND_FNCALL:
				/* IDENT "(" const ")" ";" */
				n->hash = fnvBasis;
				n->first = leafOf(n, kid(t, inner, 0)).first;
				putCall(n, inner, 'c');
				emit(n, markAfter(n, lastLeaf(t, inner).last, ';'));
				list = rest;
				break;
			case KIND_VARDECL:
				/* type IDENT ["=" const] ";" ";" */
				begin(n, 'v', leafOf(n, kid(t, kid(t, inner, 0), 0)).first);
				putDeclaration(n, inner);
				emit(n, markAfter(n, lastLeaf(t, inner).last, ';', 2));
				list = rest;
				break;
			default:
				/* "loop" stmtLst "end" */
				first = letterFrom(n, n->at);
				begin(n, 'l', first);
				emit(n, first + 3);
				waiting[waitingCount++] = rest;
				list = kid(t, inner, 0);
				break;
		}
	}

	/* "return" expr ";" "}" ";" */
	begin(n, 'r', letterFrom(n, n->at));
	putExpression(n, kid(t, fndef, 4));
	emit(n, markAfter(n, span.last, ';'));
}

/*
 * The normalised tokens of source in the current memory context, and
 * whether the parser accepts it.
 */
static bool
normaliseSource(const char *source, size_t length, Normalised *out)
{
	Definitions d = {};
	FunctionSink sink = {};
	FrontRun	run;

	d.codeRoom = 1024;
	d.codes = (uint8_t *) palloc(d.codeRoom);
	d.leafRoom = 256;
	d.leaves = (Span *) palloc(sizeof(Span) * d.leafRoom);
	d.room = 16;
	d.codeStart = (size_t *) palloc(sizeof(size_t) * d.room);
	d.leafStart = (size_t *) palloc(sizeof(size_t) * d.room);
	d.names = (Span *) palloc(sizeof(Span) * d.room);
	d.spans = (Span *) palloc(sizeof(Span) * d.room);
	d.codeStart[0] = d.leafStart[0] = 0;
	sink.found = definitionFound;
	sink.arg = &d;
	runProgramIn(&run, source, length, MODE_FUNCTIONS, nullptr, nullptr, &sink);
	if (sink.codes)
		pfree(sink.codes);
	if (sink.spans)
		pfree(sink.spans);

	bool		accepted = run.outcome == RUN_ACCEPTED;

	if (accepted)
	{
		Normaliser	n;
		uint32_t	slots = 16;
		int32_t    *waiting;

		n.source = source;
		n.end = source + length;
		n.out = out;
		while (slots < 2 * (uint32_t) d.count + 16)
			slots *= 2;
		n.defined.slots = (SourceName *) palloc_extended(sizeof(SourceName) * slots,
														 MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
		n.defined.mask = slots - 1;
		for (int32_t f = 0; f < d.count; f++)
			nameSetAdd(&n.defined, sourceName(source, d.names[f]));

		out->count = 0;
		out->room = 64;
		out->hash = (uint32_t *) palloc(sizeof(uint32_t) * out->room);
		out->first = (uint32_t *) palloc(sizeof(uint32_t) * out->room);
		out->last = (uint32_t *) palloc(sizeof(uint32_t) * out->room);
		out->functions = d.count;
		out->functionStart = (int32_t *) palloc(sizeof(int32_t) * (d.count + 1));
		n.tree.under = (int32_t *) palloc_extended(sizeof(int32_t) * (d.widest + 1), MCXT_ALLOC_HUGE);
		waiting = (int32_t *) palloc_extended(sizeof(int32_t) * (d.widest + 1), MCXT_ALLOC_HUGE);
		for (int32_t f = 0; f < d.count; f++)
		{
			size_t		codes = d.codeStart[f + 1] - d.codeStart[f];

			out->functionStart[f] = out->count;
			n.tree.codes = d.codes + d.codeStart[f];
			n.tree.leaves = d.leaves + d.leafStart[f];
			treeBuild(&n.tree, codes, waiting);
			n.at = d.spans[f].first;
			normaliseDefinition(&n, (int32_t) codes - 1, d.spans[f], waiting);
		}
		out->functionStart[d.count] = out->count;
		pfree(waiting);
		pfree(n.tree.under);
		pfree(n.defined.slots);
	}
	pfree(d.codes);
	pfree(d.leaves);
	pfree(d.codeStart);
	pfree(d.leafStart);
	pfree(d.names);
	pfree(d.spans);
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
static void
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
		checkShingleCount(s.count);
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
