%code top {
/*
 * recovery.y
 *    The recovering parse of parse_diagnostics: the front end's grammar
 *    with error rules, run over the scanner's tokens (frontTokens, a slice
 *    of the text at a time), which goes on after a syntax error and notes
 *    every one it meets, with the tokens the parser could have taken
 *    there, and builds the nodes of what it could parse in a store of its
 *    own, shaped as the front end shapes them; it hands its caller each
 *    problem as it notes it and the functions it completes in batches,
 *    then drops their nodes (RecoverySink).
 *
 * This file is not bison's input as it stands: derive-recovery.pl writes
 * the recovering grammar (recovery-grammar.y) from it and grammar.y.
 * What the two parsers share, written once in grammar.y:
 *  - the tokens, their codes and their precedence, and the start symbol;
 *  - every rule and its action, as text.  Here the actions' run is the
 *    Feeder and their mode is recoveryMode, so that the reduce and
 *    programSpan they call are this file's;
 *  - the stack's first size and its limit (bison's defaults, which
 *    grammar.y keeps and this file names).
 * This file's rules section holds the error rules alone, each added to
 * the rules of its nonterminal in grammar.y; check-grammars.pl fails the
 * build if the two parsers' rules differ other than by them.  What is this
 * parser's own: its code and options below (the prefix dg, look-ahead
 * correction, its report of an error with the expected tokens), the
 * tokens it reads (frontTokens'), its location type and its memory.
 *
 * The error rules add states: the front end's automaton has 50, this one
 * 53.  Up to the first error both parsers take the same rules at the same
 * tokens with stacks of the same depth, so the first error this parse
 * notes is the token and the reason parse_check gives (look-ahead
 * correction makes it report the error before any default reduction
 * there, with the tokens the front end could have taken).
 *
 * How it goes on after an error:
 *  - at the end of a statement: "error ;" stands for a statement (the
 *    rules of stmtLst), in a function's body and in a loop's;
 *  - at the end of a function: while the parser is still recovering (it
 *    has shifted fewer than three tokens since the error; bison's rule,
 *    so that a burst of errors at one place is noted once), a "}" ends
 *    the run, and a new run starts after it and the ";" after it;
 *  - at the head of a function: "type ID (" never stands inside a
 *    function, so while recovering the run ends before it and a new one
 *    starts there;
 *  - when the parser finds no state to recover in (an error in a
 *    function's head, between functions, or the stack's limit), the run
 *    ends and a new one starts at the next head or after the next "}".
 * Every new run starts a list of functions afresh.  The text ends with
 * the end mark the front end adds to it (a "."), so a run is accepted
 * only at the end of the text.  A run never starts before the one before
 * it, so the parse ends.
 *
 * Which errors follow from another: going on after an error, the parser
 * may have lost a loop ("lop" is a name, and its "end" stands alone) or
 * left one open ("ed", and the loop goes on to the "return"), and meets
 * an error at the "end" or the "return" that the first one caused.  So a
 * syntax error at one of the two where a statement could have started
 * (between statements, an "end" with no loop open or a "return" with one
 * open), after another since the parser last completed a function or
 * started a run, is marked as following (ParseProblem.follows); 1.6's
 * parse_diagnostics leaves those out.
 * Bison's own rule (no error noted before three tokens were shifted after
 * the last) holds for both forms.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

/*
 * The front end's header (the token codes) before bison's names for this
 * parser's types, which would rename its own
 */
#include "grammar.hpp"

extern "C" {
#include "postgres.h"
#include "miscadmin.h"
#include "utils/memutils.h"
}
}

%code requires {
/* the front end's header: the token codes (firstTokenCode) */
#include "grammar.hpp"

/* both are plain data: the parser's stacks may grow by copying */
#define DGSTYPE_IS_TRIVIAL 1
#define DGLTYPE_IS_TRIVIAL 1

/*
 * Where a symbol lies in the text: the offsets of its first and last byte.
 * The four-value constructor takes bison's initial value of a location.
 */
typedef struct RecoveryLocation
{
	uint32_t	first;
	uint32_t	last;

	RecoveryLocation() = default;
	constexpr RecoveryLocation(uint32_t f, uint32_t l) : first(f), last(l) {}
	constexpr RecoveryLocation(uint32_t f, uint32_t, uint32_t l, uint32_t) : first(f), last(l) {}
} RecoveryLocation;

/* What the recovering parse found wrong: a syntax error or the stack's limit. */
enum ParseProblemKind : uint8_t
{
	PROBLEM_SYNTAX,
	PROBLEM_NESTING
};

typedef struct ParseProblem
{
	ParseProblemKind kind;
	bool		atEnd;			/* at the end of the text */
	uint32_t	first;			/* the token: offsets of its first and last byte */
	uint32_t	last;
	uint32_t	expected;		/* a syntax error: bit (code - firstTokenCode) of each token it could take */
	/* the name of the function head ("type ID (") last handed to the parser; none: first > last */
	uint32_t	headFirst;
	uint32_t	headLast;
	/*
	 * A syntax error at "end" or "return" between statements (with no loop
	 * open, or with one open) after another one since the parser last
	 * completed a function or started afresh: what an earlier error leaves
	 * behind when the parser goes on past it with a loop it lost ("lop" is
	 * a name, and its "end" stands alone) or one it did not close ("ed",
	 * and the loop goes on to the "return").  1.6's parse_diagnostics
	 * leaves it out.
	 */
	bool		follows;
} ParseProblem;

typedef struct Feeder Feeder;

/*
 * What the recovering parse hands its caller as it goes, in the order of
 * the text: each problem as it is noted, each byte that starts no token,
 * and the functions it completed, in batches.  A batch's fndef nodes lie
 * in store, in source order, and are the last of their run up to that
 * point; runEnded says that no function is in progress (every problem
 * noted so far lies before the next function), and settled that no
 * problem will be noted before that offset (stray bytes are scanned ahead
 * of the parse).  The store is the parse's:
 * it is read during the call and may be emptied after it.
 */
typedef struct RecoverySink
{
	void		(*problem) (void *arg, const ParseProblem *p);
	/* a stray byte, and the name of the function head last scanned before it (as ParseProblem's) */
	void		(*stray) (void *arg, uint32_t first, uint32_t last, uint32_t headFirst, uint32_t headLast);
	void		(*functions) (void *arg, const NodeStore *store, const int32_t *fndefs, int32_t count,
							  bool runEnded, uint32_t settled);
	void	   *arg;
} RecoverySink;

/*
 * Parses source with recovery, handing sink what it finds.  Its tokens are
 * scanned a slice of the text at a time, and its nodes are kept until the
 * functions they make were handed on (about 64K nodes at most beside the
 * function in progress), so that what it holds does not grow with the
 * text.  Everything goes in the current memory context; writes nothing;
 * may raise an ERROR (cancel, out of memory).
 */
extern void recoverProgram(const char *source, size_t length, const RecoverySink *sink);
}

%code {
/* the tokens of a text and where the parse stands in them */
typedef struct Feeder
{
	const char *source;
	uint32_t	length;
	const RecoverySink *sink;
	/* the tokens scanned and not yet dropped: tokens[0] is token base */
	Token	   *tokens;			/* stray bytes left out, the end mark last */
	size_t		base;
	size_t		count;
	size_t		room;
	size_t		scanned;		/* bytes of the text scanned */
	bool		complete;		/* the end mark is among the tokens */
	size_t		floor;			/* no token before it is read again */
	size_t		next;			/* the next token to hand the parser */
	size_t		start;			/* the first token of this run */
	size_t		restart;		/* a run that was ended: where the next one starts */
	bool		ended;
	/* the nodes, and the functions made since they were last handed on */
	NodeStore  *store;
	int32_t		nextId;			/* the id of the next node */
	int32_t    *fndefs;
	int32_t		fndefCount;
	int32_t		fndefRoom;
	bool		afterFunction;	/* no leaf made since a function was reduced */
	/* the names of the function heads last scanned and last handed to the parser */
	Span		scanHead;
	Span		parseHead;
	int32_t		scanCodes[2];	/* the codes of the two tokens scanned last */
	Span		scanLast;		/* the last one */
	int32_t		lastCode;		/* the code of the token last handed to the parser */
	/* a syntax error was noted since the parser last completed a function or started afresh */
	bool		stretchError;
} Feeder;

/* the mode of grammar.y's actions in this parser: the reduce below */
enum RecoveryMode
{
	recoveryMode
};

static constexpr RecoveryMode mode = recoveryMode;

static int	feederNext(Feeder *f, DGSTYPE *value, DGLTYPE *where, bool recovering);
static void dgerror(DGLTYPE *where, Feeder *f, const char *s);
static void noteProblem(Feeder *f, ParseProblemKind kind, const DGLTYPE &where, uint32_t expected);
static void noteFunction(Feeder *f, int32_t id);
static void forgetLeaf(Feeder *f, int32_t id);

/* the scanner's call, with whether the parser is recovering from an error */
#define dglex(value, where, run) feederNext((run), (value), (where), YYRECOVERING())

/*
 * the front end's stack and its limit (grammar.y keeps bison's defaults);
 * the grown stack and the look-ahead's come from the current memory context
 * (which an error deletes), and a failed allocation raises an ERROR
 */
#define YYMALLOC(n) palloc(n)
#define YYFREE(p) pfree(p)
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

#define YYLLOC_DEFAULT(Current, Rhs, N)								\
	do {															\
		if (N)														\
		{															\
			(Current).first = YYRHSLOC(Rhs, 1).first;				\
			(Current).last = YYRHSLOC(Rhs, N).last;					\
		}															\
		else														\
			(Current).first = (Current).last = YYRHSLOC(Rhs, 0).last; \
	} while (0)

template <typename... Kids>
static int32_t reduce(Feeder *f, RecoveryMode, NodeKind kind, char op, const char *,
					  const DGLTYPE &at, Kids... kids);
static DGLTYPE programSpan(const Feeder *f, const DGLTYPE &list, const DGLTYPE &mark);
}

%define api.prefix {dg}
%define api.token.prefix {DG_}
%define api.pure full
%define api.value.type {int32_t}
%define api.location.type {RecoveryLocation}
%define parse.error custom
%define parse.lac full
%locations
/* run: the actions' name for it (grammar.y's) */
%parse-param {Feeder *run}
/* a token the recovery discards leaves no node behind, where it is the last one */
%destructor { forgetLeaf(run, $$); } INT VOID FLOAT IDENT INTCONST STRCONST
%lex-param {Feeder *run}
%expect 0

%%

/*
 * The error rules, added to grammar.y's (derive-recovery.pl).  Node ids:
 * statements lost to an error leave no node; where all of a list's were
 * lost, the list is an empty stmtLst, so that a function keeps its five
 * children.
 */

stmtLst:
	error SEP stmtLst			{ $$ = $3; }
	| error SEP					{ $$ = reduce(run, mode, KIND_STMTLST, 0, nullptr, @$, -1); }
	;

%%

/*
 * The action of every rule: an interior node over the nodes of its right
 * side, chained by nextsibling in source order (-1 is no node), with a
 * binary expr's operator op; a function definition is noted.  The
 * progress line is the front end's alone.
 */
template <typename... Kids>
static int32_t
reduce(Feeder *f, RecoveryMode, NodeKind kind, char op, const char *, const DGLTYPE &at,
	   Kids... kids)
{
	/*
	 * The lists of functions and the program make no node: their caller
	 * reads functions alone, and a function's nodes may be gone by then
	 */
	if (kind == KIND_FNDEFLST || kind == KIND_START)
		return -1;

	NodeStore  *store = f->store;
	int32_t		id = storeNextId(&f->nextId);
	int32_t		given[] = {kids...};
	int32_t		children[sizeof...(kids)];
	size_t		n = 0;

	storeTuple(store, id, kind, nullptr, 0, -1, {at.first, at.last});
	for (int32_t child : given)
		if (child >= 0)
			children[n++] = child;
	storeAdopt(store, id, children, n);
	if (op)
		storeSetOperator(store, id, op);
	if (kind == KIND_FNDEF)
		noteFunction(f, id);
	return id;
}

/*
 * A program's span ends at its last function: every run ends with a mark
 * of this parse's own, which is no part of the text
 */
static DGLTYPE
programSpan(const Feeder *, const DGLTYPE &list, const DGLTYPE &)
{
	return list;
}

/* ----------------------------------------------------------------
 * The tokens, scanned a slice of the text at a time
 * ----------------------------------------------------------------
 */

static inline bool isType(int32_t code);

/* about this many bytes of the text are scanned at once */
static constexpr size_t sliceBytes = 1 << 20;

/*
 * A slice may end after a byte that ends every token it is in: any byte
 * but a letter, a digit or a quote (a blank, a mark, a stray byte).  No
 * token spans such a byte, so the tokens of the slices are the text's.
 */
static inline bool
endsTokens(unsigned char c)
{
	return !(isalnum(c) || c == '\'');
}

/* The tokens of the next slice, after those before the floor are dropped. */
static void
scanMore(Feeder *f)
{
	size_t		keep = std::min(f->floor, f->base + f->count);

	if (keep > f->base)
	{
		memmove(f->tokens, f->tokens + (keep - f->base), (f->base + f->count - keep) * sizeof(Token));
		f->count -= keep - f->base;
		f->base = keep;
	}

	size_t		from = f->scanned;
	size_t		to = std::min((size_t) f->length, from + sliceBytes);

	while (to < f->length && !endsTokens((unsigned char) f->source[to - 1]))
	{
		if ((to & 65535) == 0)
			CHECK_FOR_INTERRUPTS();
		to++;
	}

	TokenList	list = {};

	frontTokens(f->source + from, to - from, &list);
	if (f->count + list.count + 1 > f->room)
	{
		f->room = std::max(2 * f->room, f->count + list.count + 1);
		f->tokens = (Token *) (f->tokens ? repalloc_huge(f->tokens, f->room * sizeof(Token))
							   : palloc_extended(f->room * sizeof(Token), MCXT_ALLOC_HUGE));
	}
	for (size_t i = 0; i < list.count; i++)
	{
		Token		t = list.items[i];

		if ((i & 65535) == 65535)
			CHECK_FOR_INTERRUPTS();
		t.first += (uint32_t) from;
		t.last += (uint32_t) from;
		/* stray bytes start no token for the parser */
		if (t.code == strayToken)
		{
			f->sink->stray(f->sink->arg, t.first, t.last, f->scanHead.first, f->scanHead.last);
			continue;
		}
		if (t.code == DG_BOPEN && f->scanCodes[1] == DG_IDENT && isType(f->scanCodes[0]))
			f->scanHead = f->scanLast;
		f->scanCodes[0] = f->scanCodes[1];
		f->scanCodes[1] = t.code;
		f->scanLast = {t.first, t.last};
		f->tokens[f->count++] = t;
	}
	if (list.items)
		pfree(list.items);
	f->scanned = to;
	/* the end mark stands after the text */
	if (to == f->length)
	{
		f->tokens[f->count++] = {DG_EOFF, f->length, f->length};
		f->complete = true;
	}
}

/* Token i (not before the floor), or null past the end mark. */
static const Token *
tokenAt(Feeder *f, size_t i)
{
	Assert(i >= f->base);
	while (i >= f->base + f->count)
	{
		if (f->complete)
			return nullptr;
		scanMore(f);
	}
	return &f->tokens[i - f->base];
}

/* ----------------------------------------------------------------
 * The tokens, handed to the parser
 * ----------------------------------------------------------------
 */
static inline bool
isType(int32_t code)
{
	return code == DG_VOID || code == DG_INT || code == DG_FLOAT;
}

/* tokens i, i + 1, i + 2 are "type ID (": the head of a function */
static inline bool
isHead(Feeder *f, size_t i)
{
	const Token *third = tokenAt(f, i + 2);

	return third && third->code == DG_BOPEN && isType(tokenAt(f, i)->code) &&
		tokenAt(f, i + 1)->code == DG_IDENT;
}

/* ends the run: the parser gets the end of input, and the next run starts at at */
static int
endRun(Feeder *f, size_t at)
{
	f->ended = true;
	f->restart = at;
	return DG_YYEOF;
}

/* the leaf of a token, its parent the node made before it (as the scanner makes it) */
static int32_t
leaf(Feeder *f, NodeKind kind, const Token &t, const char *source)
{
	int32_t		id = storeNextId(&f->nextId);

	storeTuple(f->store, id, kind, source + t.first, t.last - t.first + 1, id - 1,
			   {t.first, t.last});
	f->afterFunction = false;
	return id;
}

/* a discarded token's leaf, when no node was made after it (its text stays) */
static void
forgetLeaf(Feeder *f, int32_t id)
{
	if (id >= 0 && id == f->nextId - 1 && (id & (nodeBlockNodes - 1)) != 0)
	{
		f->nextId--;
		f->store->count--;
	}
}

/* the nodes kept before the functions they make are handed on */
static constexpr int32_t batchNodes = 1 << 16;

static void handFunctions(Feeder *f, bool runEnded, uint32_t settled);

static int
feederNext(Feeder *f, DGSTYPE *value, DGLTYPE *where, bool recovering)
{
	/*
	 * The parser asks for a token right after a function: it holds no
	 * node but the functions' (the lists of them make none), so the store
	 * may be emptied
	 */
	if (f->afterFunction && f->store->count >= batchNodes)
		handFunctions(f, false, 0);

	f->floor = f->next >= 3 ? f->next - 3 : 0;
	if (f->ended || !tokenAt(f, f->next))
		return DG_YYEOF;
	if (recovering && f->next > f->start)
	{
		size_t		last = f->next - 1;

		/* a "}" the parser could not take ends the function */
		if (tokenAt(f, last)->code == DG_CBCLOSE)
			return endRun(f, f->next + (tokenAt(f, f->next)->code == DG_SEP));
		/* the head of a function ahead, or the one the error was in */
		for (size_t h = last >= 2 ? last - 2 : 0; h <= f->next; h++)
			if (h > f->start && isHead(f, h))
				return endRun(f, h);
	}

	Token		t = *tokenAt(f, f->next);

	if (isType(t.code) && isHead(f, f->next))
		f->parseHead = {tokenAt(f, f->next + 1)->first, tokenAt(f, f->next + 1)->last};
	f->next++;
	f->lastCode = t.code;

	if ((f->next & 1023) == 0)
		CHECK_FOR_INTERRUPTS();
	*where = RecoveryLocation(t.first, t.last);
	switch (t.code)
	{
		case DG_INT: *value = leaf(f, KIND_INT, t, f->source); break;
		case DG_VOID: *value = leaf(f, KIND_VOID, t, f->source); break;
		case DG_FLOAT: *value = leaf(f, KIND_FLOAT, t, f->source); break;
		case DG_IDENT: *value = leaf(f, KIND_ID, t, f->source); break;
		case DG_INTCONST: *value = leaf(f, KIND_INTCONST, t, f->source); break;
		case DG_STRCONST: *value = leaf(f, KIND_STRCONST, t, f->source); break;
		default: *value = -1; break;
	}
	return t.code;
}

/* ----------------------------------------------------------------
 * What the parser reports
 * ----------------------------------------------------------------
 */
static void
noteProblem(Feeder *f, ParseProblemKind kind, const DGLTYPE &where, uint32_t expected)
{
	/* the end mark after the text stands for the end of the text */
	bool		atEnd = where.first >= f->length;
	ParseProblem p = {kind, atEnd, where.first, where.last, expected, f->parseHead.first,
		f->parseHead.last, false};

	/* the parser reports an error at the token it was handed last */
	if (kind == PROBLEM_SYNTAX)
	{
		/* between statements: where a statement (a loop) could have started */
		bool		betweenStatements = expected & (UINT32_C(1) << (DG_LOOP - firstTokenCode));

		p.follows = f->stretchError && !atEnd && betweenStatements &&
			(f->lastCode == DG_END || f->lastCode == DG_RET);
		f->stretchError = true;
	}

	f->sink->problem(f->sink->arg, &p);
}

static int
yyreport_syntax_error(const yypcontext_t *ctx, Feeder *f)
{
	yysymbol_kind_t kinds[YYNTOKENS];
	int			n = yypcontext_expected_tokens(ctx, kinds, YYNTOKENS);
	uint32_t	expected = 0;

	if (n < 0)
		return 2;				/* no memory for the look-ahead's stack */
	static_assert(lastTokenCode - firstTokenCode < 32, "a bit for each token code");
	for (int i = 0; i < n; i++)
		for (int32_t code = firstTokenCode; code <= lastTokenCode; code++)
			if (YYTRANSLATE(code) == kinds[i])
				expected |= UINT32_C(1) << (code - firstTokenCode);
	noteProblem(f, PROBLEM_SYNTAX, *yypcontext_location(ctx), expected);
	return 0;
}

/* the parser's other message: its stack at the limit */
static void
dgerror(DGLTYPE *where, Feeder *f, const char *)
{
	noteProblem(f, PROBLEM_NESTING, *where, 0);
}

static void
noteFunction(Feeder *f, int32_t id)
{
	if (f->fndefCount == f->fndefRoom)
	{
		f->fndefRoom *= 2;
		f->fndefs = (int32_t *) repalloc_huge(f->fndefs, f->fndefRoom * sizeof(int32_t));
	}
	f->fndefs[f->fndefCount++] = id;
	f->afterFunction = true;
	f->stretchError = false;
}

/*
 * The functions made since the last batch, to the sink; then, when the
 * store holds many nodes or a run ended, a new store (the parser holds
 * none of its nodes then)
 */
static void
handFunctions(Feeder *f, bool runEnded, uint32_t settled)
{
	bool		handed = f->fndefCount > 0;

	f->sink->functions(f->sink->arg, f->store, f->fndefs, f->fndefCount, runEnded, settled);
	f->fndefCount = 0;
	/* at a run's end too, so that the next batch's store holds its own functions */
	if (f->store->count >= batchNodes || (runEnded && handed))
	{
		MemoryContextDelete(f->store->context);
		f->store = storeCreate(CurrentMemoryContext, "quarvel diagnostics nodes", true);
		f->nextId = 0;
	}
}

/* ----------------------------------------------------------------
 * The runs
 * ----------------------------------------------------------------
 */

/*
 * Where a run that stopped at token stop (the parser found no state to
 * recover in) is followed: at the next function head after the run's
 * start, or after the next "}" (and the ";" after it), whichever comes
 * first.
 */
static size_t
resumeAfter(Feeder *f, size_t stop)
{
	size_t		i = std::max(stop, f->start + 1);

	for (; tokenAt(f, i); i++)
	{
		f->floor = i;
		if ((i & 1023) == 0)
			CHECK_FOR_INTERRUPTS();
		if (isHead(f, i))
			return i;
		if (tokenAt(f, i)->code == DG_CBCLOSE)
		{
			const Token *after = tokenAt(f, i + 1);

			return i + 1 + (after && after->code == DG_SEP);
		}
	}
	return i;
}

void
recoverProgram(const char *source, size_t length, const RecoverySink *sink)
{
	Feeder		f = {};

	f.source = source;
	f.length = (uint32_t) length;
	f.sink = sink;
	f.store = storeCreate(CurrentMemoryContext, "quarvel diagnostics nodes", true);
	f.fndefRoom = 16;
	f.fndefs = (int32_t *) palloc(f.fndefRoom * sizeof(int32_t));
	f.scanHead = f.parseHead = {1, 0};
	f.scanCodes[0] = f.scanCodes[1] = -1;

	/*
	 * A new run at each place the one before left off, until the end mark
	 * (a run after the first that would start there has nothing to parse)
	 */
	for (size_t at = 0;;)
	{
		f.start = f.next = at;
		f.floor = at;
		f.ended = false;
		f.stretchError = false;

		int			result = dgparse(&f);
		bool		more = result != 0;

		/* a list of functions and its "." ends the parse */
		if (more)
		{
			at = f.ended ? f.restart : resumeAfter(&f, f.next > 0 ? f.next - 1 : 0);
			f.floor = at;
			more = tokenAt(&f, at + 1) != nullptr;
		}
		/* the parser's stack is gone: its nodes may all go */
		handFunctions(&f, true, more ? tokenAt(&f, at)->first : UINT32_MAX);
		if (!more)
			break;
	}
	MemoryContextDelete(f.store->context);
}
