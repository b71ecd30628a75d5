/*
 * normalise.cpp
 *    An accepted program's normalised token sequence, from which its
 *    shingles (shingles.cpp) and the fragments it shares with another
 *    (fragments.cpp) are made.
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
 */
#include <cstring>

#include "recovery.hpp"
#include "shingles.h"
#include "trees.h"
#include "treeview.h"

extern "C" {
#include "miscadmin.h"
#include "utils/memutils.h"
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
 * A rejected program's definitions: each the recovering parse completed is
 * parsed again alone (its text and a ";"), and kept when the parser accepts
 * it, so that a definition with an error in it is left out and every one
 * kept has the tree it would have in an accepted program.  Its spans are
 * moved to the definition's place in the source.
 */
typedef struct Alone
{
	Definitions *d;
	uint32_t	by;
} Alone;

static void
aloneFound(void *arg, const uint8_t *nodeCodes, const Span *spans, int32_t nodes)
{
	Alone	   *a = (Alone *) arg;
	Span	   *moved = (Span *) palloc_extended(sizeof(Span) * (size_t) nodes, MCXT_ALLOC_HUGE);

	for (int32_t i = 0; i < nodes; i++)
		moved[i] = {spans[i].first + a->by, spans[i].last + a->by};
	definitionFound(a->d, nodeCodes, moved, nodes);
	pfree(moved);
}

typedef struct Recovered
{
	const char *source;
	Definitions *d;
} Recovered;

static void
recoveredFunctions(void *arg, const NodeStore *store, const int32_t *fndefs, int32_t count, bool, uint32_t)
{
	Recovered  *r = (Recovered *) arg;
	Definitions *d = r->d;

	for (int32_t i = 0; i < count; i++)
	{
		Span		at = *storeSpan(store, fndefs[i]);
		size_t		length = (size_t) at.last - at.first + 1;
		char	   *text = (char *) palloc_extended(length + 1, MCXT_ALLOC_HUGE);
		int32_t		had = d->count;
		size_t		codes = d->codeCount,
					leaves = d->leafCount;
		FunctionSink sink = {};
		Alone		alone = {d, at.first};
		FrontRun	run;

		CHECK_FOR_INTERRUPTS();
		memcpy(text, r->source + at.first, length);
		text[length] = ';';
		sink.found = aloneFound;
		sink.arg = &alone;
		runProgramIn(&run, text, length + 1, MODE_FUNCTIONS, nullptr, nullptr, &sink);
		if (sink.codes)
			pfree(sink.codes);
		if (sink.spans)
			pfree(sink.spans);
		pfree(text);
		if (run.outcome != RUN_ACCEPTED || d->count != had + 1)
		{
			d->count = had;
			d->codeCount = codes;
			d->leafCount = leaves;
		}
	}
}

static void
noProblem(void *, const ParseProblem *)
{
}

static void
noStray(void *, uint32_t, uint32_t, uint32_t, uint32_t)
{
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

static void
definitionsInit(Definitions *d)
{
	*d = {};
	d->codeRoom = 1024;
	d->codes = (uint8_t *) palloc(d->codeRoom);
	d->leafRoom = 256;
	d->leaves = (Span *) palloc(sizeof(Span) * d->leafRoom);
	d->room = 16;
	d->codeStart = (size_t *) palloc(sizeof(size_t) * d->room);
	d->leafStart = (size_t *) palloc(sizeof(size_t) * d->room);
	d->names = (Span *) palloc(sizeof(Span) * d->room);
	d->spans = (Span *) palloc(sizeof(Span) * d->room);
	d->codeStart[0] = d->leafStart[0] = 0;
}

static void
definitionsFree(Definitions *d)
{
	pfree(d->codes);
	pfree(d->leaves);
	pfree(d->codeStart);
	pfree(d->leafStart);
	pfree(d->names);
	pfree(d->spans);
}

/* the normalised tokens of the definitions found in source */
static void
normaliseDefinitions(const char *source, size_t length, const Definitions &d, Normalised *out)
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

/* the normalised tokens of source, and whether the parser accepts it (shingles.h) */
bool
normaliseSource(const char *source, size_t length, Normalised *out)
{
	Definitions d;
	FunctionSink sink = {};
	FrontRun	run;

	definitionsInit(&d);
	sink.found = definitionFound;
	sink.arg = &d;
	runProgramIn(&run, source, length, MODE_FUNCTIONS, nullptr, nullptr, &sink);
	if (sink.codes)
		pfree(sink.codes);
	if (sink.spans)
		pfree(sink.spans);

	bool		accepted = run.outcome == RUN_ACCEPTED;

	if (accepted)
		normaliseDefinitions(source, length, d, out);
	definitionsFree(&d);
	return accepted;
}

/*
 * The normalised tokens of the definitions the recovering parse of source
 * completed with no error in them (shingles.h)
 */
void
normaliseRecovered(const char *source, size_t length, Normalised *out)
{
	Definitions d;
	Recovered	r = {source, &d};
	RecoverySink sink = {noProblem, noStray, recoveredFunctions, &r};

	definitionsInit(&d);
	recoverProgram(source, length, &sink);
	normaliseDefinitions(source, length, d, out);
	definitionsFree(&d);
}
