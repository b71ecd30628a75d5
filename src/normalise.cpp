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
 * hands on each function definition as it reduces it (below).  Nothing is
 * learnt from the source's bytes but the callees' and the definitions'
 * names, at the spans the parser gave them.  The run costs about 1.1 times
 * parse_check's; the views, the tokens, the callees' and the k-grams'
 * hashes and the sort come on top of it, and make parse_shingles over a
 * table run at about 0.6 times parse_check's source rate (bench/RESULTS.md
 * says where the time goes).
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
 * its reduction, with its nodes' shape codes in postorder and their spans,
 * and keeps the tokens that make no leaf (the marks) for it.  Each
 * definition is read there, through the view of its codes (treeview.h),
 * children by field, while its nodes are at hand: its tokens are written
 * then, but the hash of a token that holds a call waits for the end of the
 * run, when the functions the program defines are known (whether a callee
 * is one of them is part of the hash).
 *
 * A normalised token spans the lexical tokens it stands for, and together
 * they cover each definition's tokens with no gap: a header from its type
 * to the "{", a statement to the statement list's ";", a loop its "loop",
 * an end from its "end" to the list's ";", the return to the ";" after the
 * definition's "}".  A node's span gives where a header, a statement and a
 * loop begin; every other end is a mark, the first of its kind after the
 * node before it, as the scanner found it.
 * ----------------------------------------------------------------
 */
/* a name in the source, for the set of the functions the program defines */
typedef struct SourceName
{
	uint32_t	first;			/* its offset */
	uint32_t	length;			/* 0: none (an empty slot) */
	uint32_t	hash;			/* its bytes' FNV-1a */
} SourceName;

static inline SourceName
sourceName(const char *source, const Span &at)
{
	uint32_t	length = at.last - at.first + 1;

	return {at.first, length, fnvBytes(fnvBasis, source + at.first, length)};
}

static inline bool
sameName(const char *source, const SourceName &a, const SourceName &b)
{
	return a.hash == b.hash && a.length == b.length &&
		memcmp(source + a.first, source + b.first, a.length) == 0;
}

/*
 * The functions a program defines, in an open-addressing table of a power
 * of two slots, at most half of them taken.
 */
typedef struct NameSet
{
	const char *source;
	SourceName *slots;
	uint32_t	mask;
} NameSet;

static bool
nameSetHas(const NameSet *set, const SourceName &name)
{
	for (uint32_t i = name.hash & set->mask;; i = (i + 1) & set->mask)
	{
		const SourceName *slot = &set->slots[i];

		if (slot->length == 0)
			return false;
		if (sameName(set->source, *slot, name))
			return true;
	}
}

static void
nameSetAdd(NameSet *set, const SourceName &name)
{
	for (uint32_t i = name.hash & set->mask;; i = (i + 1) & set->mask)
	{
		SourceName *slot = &set->slots[i];

		if (slot->length == 0)
		{
			*slot = name;
			return;
		}
		if (sameName(set->source, *slot, name))
			return;
	}
}

/*
 * A token that holds a call gets its hash at the end of the run.  A call
 * statement's token is the call alone: its call names the token.  A
 * return's token is written as what it puts, in order: one entry of
 * symbols is the token's index and the number of its symbols, then each
 * symbol, a byte or a call (callSymbol and the call's index in calls).
 */
typedef struct Call
{
	SourceName	callee;
	int32_t		token;			/* a call statement's token; -1 in a return's */
} Call;

constexpr uint32_t callSymbol = UINT32_C(1) << 31;
/* a call has four nodes at least (fnCall, ID, const and its leaf): its index fits */
static_assert((uint64_t) maxNodeCount / 4 < callSymbol, "a call's index below callSymbol");

typedef struct Normaliser
{
	const char *source;			/* the text of the run being read */
	Normalised *out;
	int32_t		functionRoom;	/* in out->functionStart and names */
	SourceName *names;			/* each definition's name */
	Call	   *calls;
	uint32_t	callCount;
	uint32_t	callRoom;
	uint32_t   *symbols;		/* the returns' tokens (above) */
	size_t		symbolCount;
	size_t		symbolRoom;
	size_t		deferredAt;		/* the entry of the return being written */
	bool		deferring;		/* a return is being written */
	/* the run's marks, and the first one no lookup has passed */
	TokenList  *marks;
	size_t		markAt;
	/* a definition whose return token's ";" was not scanned when it was handed on */
	int32_t		endless;
	uint32_t	endlessAfter;	/* its "}" */
	/* the token being written: its hash and first byte */
	uint32_t	hash;
	uint32_t	first;
	int32_t    *waiting;		/* the statement lists loops interrupt */
	size_t		waitingRoom;
} Normaliser;

/* n more items of size bytes at *items, which holds count of room */
template <typename Count>
static void
roomFor(void **items, Count *room, size_t count, size_t n, size_t size)
{
	if (count + n <= *room)
		return;
	while (count + n > *room)
		*room *= 2;
	*items = repalloc_huge(*items, *room * size);
}

static inline void
symbolAdd(Normaliser *n, uint32_t symbol)
{
	if (unlikely(n->symbolCount == n->symbolRoom))
		roomFor((void **) &n->symbols, &n->symbolRoom, n->symbolCount, 1, sizeof(uint32_t));
	n->symbols[n->symbolCount++] = symbol;
}

static inline void
put(Normaliser *n, char c)
{
	if (n->deferring)
		symbolAdd(n, (unsigned char) c);
	else
		n->hash = (n->hash ^ (unsigned char) c) * fnvPrime;
}

/* begins a token at first with c */
static inline void
begin(Normaliser *n, char c, uint32_t first)
{
	n->hash = fnvBasis;
	n->first = first;
	n->deferring = false;
	put(n, c);
}

/* begins a call statement's token, whose hash is its call's (putCall) */
static inline void
beginCall(Normaliser *n, uint32_t first)
{
	n->hash = 0;
	n->first = first;
	n->deferring = false;
}

/* begins a return's token, whose hash waits */
static void
beginReturn(Normaliser *n, uint32_t first)
{
	n->hash = 0;
	n->first = first;
	n->deferring = true;
	n->deferredAt = n->symbolCount;
	symbolAdd(n, (uint32_t) n->out->count);
	symbolAdd(n, 0);
	put(n, 'r');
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
	if (n->deferring)
		n->symbols[n->deferredAt + 1] = (uint32_t) (n->symbolCount - n->deferredAt - 2);
	n->deferring = false;
	out->hash[out->count] = n->hash;
	out->first[out->count] = n->first;
	out->last[out->count] = last;
	out->count++;
}

/*
 * The first mark of the token code from offset from on, or null.  Lookups
 * come in source order, so each starts where the last one stopped.
 */
static const Token *
markFrom(Normaliser *n, uint32_t from, int32_t code)
{
	const TokenList *marks = n->marks;

	for (size_t i = n->markAt; i < marks->count; i++)
	{
		const Token *mark = &marks->items[i];

		if (((i - n->markAt) & 65535) == 65535)
			CHECK_FOR_INTERRUPTS();
		if (mark->first >= from && mark->code == code)
		{
			n->markAt = i + 1;
			return mark;
		}
	}
	return nullptr;
}

/* the first mark of code after the node's span: its last byte */
static inline uint32_t
markAfter(Normaliser *n, const TreeView *v, int32_t node, int32_t code)
{
	const Token *mark = markFrom(n, viewSpan(v, node).last + 1, code);

	/* every mark is there in an accepted program */
	return mark ? mark->last : viewSpan(v, node).last;
}

/* a type node's letter: i, f or v */
static inline void
putType(Normaliser *n, const TreeView *v, int32_t type)
{
	NodeKind	k = viewKind(v, viewFirst(v, type));

	put(n, k == KIND_INT ? 'i' : k == KIND_FLOAT ? 'f' : 'v');
}

/* a varDecl: its type, and "=" with an initial value */
static void
putDeclaration(Normaliser *n, const TreeView *v, int32_t decl)
{
	putType(n, v, viewChild(v, decl, FIELD_TYPE));
	if (viewChild(v, decl, FIELD_VALUE) >= 0)
		put(n, '=');
}

/* a fnCall: d, or the mark (c in a statement, x in a return) and the callee's name */
static void
putCall(Normaliser *n, const TreeView *v, int32_t call, int32_t token)
{
	if (unlikely(n->callCount == n->callRoom))
		roomFor((void **) &n->calls, &n->callRoom, n->callCount, 1, sizeof(Call));
	n->calls[n->callCount] = {sourceName(n->source, viewSpan(v, viewChild(v, call, FIELD_CALLEE))), token};
	if (token < 0)
		symbolAdd(n, callSymbol | n->callCount);
	n->callCount++;
}

/*
 * The return's expr: terms and operators in source order.  The parser
 * nests a chain of operators to the right, so the walk goes down the right
 * operands in a loop; a left operand is never binary.
 */
static void
putExpression(Normaliser *n, const TreeView *v, int32_t expr)
{
	for (uint32_t i = 1;; i++)
	{
		char		op = viewOperator(v, expr);

		if ((i & 65535) == 0)
			CHECK_FOR_INTERRUPTS();
		if (op)
		{
			putExpression(n, v, viewChild(v, expr, FIELD_LEFT));
			put(n, op);
			expr = viewChild(v, expr, FIELD_RIGHT);
			continue;
		}

		int32_t		term = viewFirst(v, expr);
		NodeKind	k = viewKind(v, term);

		if (k == KIND_FNCALL)
			putCall(n, v, term, -1);
		else
			put(n, k == KIND_ID ? 'n' : 'k');
		return;
	}
}

/*
 * The return token of the definition whose "}" ends at after: its ";", if
 * the scanner has met it.  Returns whether it had.
 */
static bool
endReturn(Normaliser *n)
{
	const Token *mark = markFrom(n, n->endlessAfter + 1, SEP);

	if (!mark)
		return false;
	n->out->last[n->endless] = mark->last;
	n->endless = -1;
	return true;
}

/*
 * One definition's tokens, the definition node last of the view.  Loops
 * nest to any depth: each statement list a loop interrupts waits on
 * waiting until the loop's end.
 */
static void
normaliseDefinition(Normaliser *n, const TreeView *v, int32_t fndef)
{
	int32_t		parameter = viewChild(v, fndef, FIELD_PARAMETER);
	int32_t		body = viewChild(v, fndef, FIELD_BODY);
	int32_t		list = body;
	size_t		waitingCount = 0;

	/* F, the type, the parameter's type and "=", to the "{" */
	begin(n, 'F', viewSpan(v, fndef).first);
	putType(n, v, viewChild(v, fndef, FIELD_TYPE));
	putDeclaration(n, v, parameter);
	emit(n, markAfter(n, v, parameter, CBOPEN));

	for (;;)
	{
		if (list < 0)
		{
			if (waitingCount == 0)
				break;
			/* the loop's "end" and the ";" after it */
			int32_t		outer = n->waiting[--waitingCount];
			int32_t		loop = viewFirst(v, viewChild(v, outer, FIELD_ITEM));
			const Token *end = markFrom(n, viewSpan(v, viewChild(v, loop, FIELD_BODY)).last + 1, END);

			begin(n, 'e', end ? end->first : viewSpan(v, loop).last);
			emit(n, markAfter(n, v, loop, SEP));
			list = viewChild(v, outer, FIELD_REST);
			continue;
		}

		int32_t		inner = viewFirst(v, viewChild(v, list, FIELD_ITEM));

		switch (viewKind(v, inner))
		{
			case KIND_FNCALL:
				/* IDENT "(" const ")" ";" */
				beginCall(n, viewSpan(v, inner).first);
				putCall(n, v, inner, n->out->count);
				emit(n, markAfter(n, v, inner, SEP));
				list = viewChild(v, list, FIELD_REST);
				break;
			case KIND_VARDECL:
				/* type IDENT ["=" const] ";" ";" */
				begin(n, 'v', viewSpan(v, inner).first);
				putDeclaration(n, v, inner);
				emit(n, markAfter(n, v, inner, SEP));
				list = viewChild(v, list, FIELD_REST);
				break;
			case KIND_LOOPSTMT:
				{
					/* "loop" stmtLst "end" */
					uint32_t	first = viewSpan(v, inner).first;
					const Token *mark = markFrom(n, first, LOOP);

					begin(n, 'l', first);
					emit(n, mark ? mark->last : first);
					if (waitingCount == n->waitingRoom)
						roomFor((void **) &n->waiting, &n->waitingRoom, waitingCount, 1, sizeof(int32_t));
					n->waiting[waitingCount++] = list;
					list = viewChild(v, inner, FIELD_BODY);
					break;
				}
			default:
				/* a statement the grammar has and this file does not */
				elog(ERROR, "no normalised token for a statement of kind %s",
					 kindNames[Min(viewKind(v, inner), KIND_COUNT - 1)]);
		}
	}

	/* "return" expr ";" "}" ";" */
	const Token *ret = markFrom(n, viewSpan(v, body).last + 1, RET);

	beginReturn(n, ret ? ret->first : viewSpan(v, body).last);
	putExpression(n, v, viewChild(v, fndef, FIELD_RESULT));
	emit(n, viewSpan(v, fndef).last);
	n->endless = n->out->count - 1;
	n->endlessAfter = viewSpan(v, fndef).last;
	endReturn(n);
}

/* each definition, as the run hands it on (FunctionSink) */
static void
definitionFound(void *arg, const uint8_t *codes, const Span *spans, int32_t count)
{
	Normaliser *n = (Normaliser *) arg;
	Normalised *out = n->out;
	TreeView	view;
	int32_t		fndef = count - 1;

	CHECK_FOR_INTERRUPTS();
	n->markAt = 0;
	if (n->endless >= 0)
		endReturn(n);
	viewFromShapes(&view, codes, count, spans, VIEW_DESCENDANTS);
	if (out->functions + 1 >= n->functionRoom)
	{
		n->functionRoom *= 2;
		out->functionStart = (int32_t *) repalloc_huge(out->functionStart,
													   sizeof(int32_t) * n->functionRoom);
		n->names = (SourceName *) repalloc_huge(n->names, sizeof(SourceName) * n->functionRoom);
	}
	n->names[out->functions] = sourceName(n->source, viewSpan(&view, viewChild(&view, fndef, FIELD_NAME)));
	out->functionStart[out->functions] = out->count;
	normaliseDefinition(n, &view, fndef);
	out->functions++;
	out->functionStart[out->functions] = out->count;
	pfree(view.descendants);
	/* the marks read: only those after the definition may be read again */
	n->marks->count = 0;
}

static void
normaliserInit(Normaliser *n, const char *source, Normalised *out)
{
	*n = {};
	n->source = source;
	n->out = out;
	n->endless = -1;
	n->functionRoom = 16;
	n->names = (SourceName *) palloc(sizeof(SourceName) * n->functionRoom);
	n->callRoom = 64;
	n->calls = (Call *) palloc(sizeof(Call) * n->callRoom);
	n->symbolRoom = 256;
	n->symbols = (uint32_t *) palloc(sizeof(uint32_t) * n->symbolRoom);
	n->waitingRoom = 16;
	n->waiting = (int32_t *) palloc(sizeof(int32_t) * n->waitingRoom);
	out->count = 0;
	out->room = 64;
	out->hash = (uint32_t *) palloc(sizeof(uint32_t) * out->room);
	out->first = (uint32_t *) palloc(sizeof(uint32_t) * out->room);
	out->last = (uint32_t *) palloc(sizeof(uint32_t) * out->room);
	out->functions = 0;
	out->functionStart = (int32_t *) palloc(sizeof(int32_t) * n->functionRoom);
	out->functionStart[0] = 0;
}

/* what the normaliser holds, and with output its tokens too */
static void
normaliserFree(Normaliser *n, bool output)
{
	pfree(n->names);
	pfree(n->calls);
	pfree(n->symbols);
	pfree(n->waiting);
	if (output)
	{
		pfree(n->out->hash);
		pfree(n->out->first);
		pfree(n->out->last);
		pfree(n->out->functionStart);
	}
}

/*
 * A run over text (the program, or one definition of it alone) whose
 * definitions the normaliser reads; whether the parser accepts it, with
 * every return token ended.
 */
static bool
normaliseRun(Normaliser *n, const char *text, size_t length)
{
	TokenList	marks = {};
	FunctionSink sink = {};
	FrontRun	run;

	n->source = text;
	n->marks = &marks;
	n->endless = -1;
	sink.found = definitionFound;
	sink.arg = n;
	sink.marks = &marks;
	runProgramIn(&run, text, length, MODE_FUNCTIONS, nullptr, nullptr, &sink);
	/* the last definition's ";", if it was scanned after the definition was handed on */
	n->markAt = 0;

	bool		accepted = run.outcome == RUN_ACCEPTED && (n->endless < 0 || endReturn(n));

	if (sink.codes)
		pfree(sink.codes);
	if (sink.spans)
		pfree(sink.spans);
	if (marks.items)
		pfree(marks.items);
	n->marks = nullptr;
	return accepted;
}

/* h with a call put: d for a callee the program defines, else external and its name */
static inline uint32_t
putCallee(const NameSet *defined, uint32_t h, const SourceName &callee, char external)
{
	if (nameSetHas(defined, callee))
		return (h ^ (unsigned char) 'd') * fnvPrime;
	return fnvWord((h ^ (unsigned char) external) * fnvPrime, callee.hash);
}

/*
 * The run has ended: the tokens that waited get their hashes, now that the
 * functions the program defines are known.
 */
static void
normaliserFinish(Normaliser *n, const char *source)
{
	Normalised *out = n->out;
	NameSet		defined;
	uint32_t	slots = 16;

	while (slots < 2 * (uint32_t) out->functions + 16)
		slots *= 2;
	defined.source = source;
	defined.slots = (SourceName *) palloc_extended(sizeof(SourceName) * slots,
												   MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
	defined.mask = slots - 1;
	for (int32_t f = 0; f < out->functions; f++)
	{
		if ((f & 65535) == 65535)
			CHECK_FOR_INTERRUPTS();
		nameSetAdd(&defined, n->names[f]);
	}

	/* the call statements */
	for (uint32_t c = 0; c < n->callCount; c++)
	{
		if ((c & 65535) == 65535)
			CHECK_FOR_INTERRUPTS();
		if (n->calls[c].token >= 0)
			out->hash[n->calls[c].token] = putCallee(&defined, fnvBasis, n->calls[c].callee, 'c');
	}

	/* the returns */
	for (size_t at = 0; at < n->symbolCount;)
	{
		int32_t		token = (int32_t) n->symbols[at];
		size_t		end = at + 2 + n->symbols[at + 1];
		uint32_t	h = fnvBasis;

		for (at += 2; at < end; at++)
		{
			uint32_t	symbol = n->symbols[at];

			if ((at & 65535) == 65535)
				CHECK_FOR_INTERRUPTS();
			if (symbol & callSymbol)
				h = putCallee(&defined, h, n->calls[symbol & ~callSymbol].callee, 'x');
			else
				h = (h ^ symbol) * fnvPrime;
		}
		out->hash[token] = h;
	}
	pfree(defined.slots);
}

/* the normalised tokens of source, and whether the parser accepts it (shingles.h) */
bool
normaliseSource(const char *source, size_t length, Normalised *out)
{
	Normaliser	n;

	normaliserInit(&n, source, out);

	bool		accepted = normaliseRun(&n, source, length);

	if (accepted)
		normaliserFinish(&n, source);
	normaliserFree(&n, !accepted);
	return accepted;
}

/*
 * A rejected program's definitions: each the recovering parse completed is
 * parsed again alone (its text and a ";"), and kept when the parser accepts
 * it, so that a definition with an error in it is left out and every one
 * kept has the tree it would have in an accepted program.  It is read in
 * its own text; what it wrote is then moved to its place in the source
 * (its return token then ends at the ";" its own text adds after the "}":
 * only an accepted program's spans are shown, by similar_fragments).
 */
typedef struct Recovered
{
	const char *source;
	Normaliser *n;
} Recovered;

static void
recoveredFunctions(void *arg, const NodeStore *store, const int32_t *fndefs, int32_t count, bool, uint32_t)
{
	Recovered  *r = (Recovered *) arg;
	Normaliser *n = r->n;
	Normalised *out = n->out;

	for (int32_t i = 0; i < count; i++)
	{
		Span		at = *storeSpan(store, fndefs[i]);
		size_t		length = (size_t) at.last - at.first + 1;
		char	   *text = (char *) palloc_extended(length + 1, MCXT_ALLOC_HUGE);
		int32_t		functions = out->functions,
					tokens = out->count;
		uint32_t	calls = n->callCount;
		size_t		symbols = n->symbolCount;

		CHECK_FOR_INTERRUPTS();
		memcpy(text, r->source + at.first, length);
		text[length] = ';';
		if (normaliseRun(n, text, length + 1) && out->functions == functions + 1)
		{
			for (int32_t t = tokens; t < out->count; t++)
			{
				out->first[t] += at.first;
				out->last[t] += at.first;
			}
			for (uint32_t c = calls; c < n->callCount; c++)
				n->calls[c].callee.first += at.first;
			n->names[functions].first += at.first;
		}
		else
		{
			out->functions = functions;
			out->functionStart[functions] = tokens;
			out->count = tokens;
			n->callCount = calls;
			n->symbolCount = symbols;
		}
		pfree(text);
	}
	n->source = r->source;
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
 * The normalised tokens of the definitions the recovering parse of source
 * completed with no error in them (shingles.h)
 */
void
normaliseRecovered(const char *source, size_t length, Normalised *out)
{
	Normaliser	n;
	Recovered	r = {source, &n};
	RecoverySink sink = {noProblem, noStray, recoveredFunctions, &r};

	normaliserInit(&n, source, out);
	recoverProgram(source, length, &sink);
	normaliserFinish(&n, source);
	normaliserFree(&n, false);
}
