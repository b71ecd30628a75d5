%code top {
/*
 * recovery.y
 *    The recovering parse of parse_diagnostics: the front end's grammar
 *    with error rules, run over the scanner's tokens (frontTokens), which
 *    goes on after a syntax error and notes every one it meets, with the
 *    tokens the parser could have taken there, and builds the nodes of
 *    what it could parse in a store of its own, shaped as the front end
 *    shapes them.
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
 */
#include <algorithm>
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
} ParseProblem;

typedef struct Feeder Feeder;

/* The recovering parse of a text. */
typedef struct RecoveredProgram
{
	NodeStore  *store;			/* the nodes, with their spans */
	int32_t    *functions;		/* the fndef nodes made, in source order */
	int32_t		functionCount;
	ParseProblem *problems;		/* in source order */
	int32_t		problemCount;
} RecoveredProgram;

/*
 * Parses source with recovery into a store made in the current memory
 * context, which also holds everything else of the result.  Writes
 * nothing; may raise an ERROR (cancel, out of memory).
 */
extern void recoverProgram(RecoveredProgram *program, const char *source, size_t length);
}

%code {
/* the tokens of a text and where the parse stands in them */
typedef struct Feeder
{
	const char *source;
	uint32_t	length;
	const Token *tokens;		/* the text's tokens, stray bytes left out, then the end */
	size_t		count;
	size_t		next;			/* the next token to hand the parser */
	size_t		start;			/* the first token of this run */
	size_t		restart;		/* a run that was ended: where the next one starts */
	bool		ended;
	RecoveredProgram *program;
	int32_t		nextId;			/* the id of the next node */
	size_t		problemRoom;
	size_t		functionRoom;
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
	NodeStore  *store = f->program->store;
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
isHead(const Feeder *f, size_t i)
{
	return i + 2 < f->count && isType(f->tokens[i].code) && f->tokens[i + 1].code == DG_IDENT &&
		f->tokens[i + 2].code == DG_BOPEN;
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

	storeTuple(f->program->store, id, kind, source + t.first, t.last - t.first + 1, id - 1,
			   {t.first, t.last});
	return id;
}

static int
feederNext(Feeder *f, DGSTYPE *value, DGLTYPE *where, bool recovering)
{
	if (f->ended || f->next >= f->count)
		return DG_YYEOF;
	if (recovering && f->next > f->start)
	{
		size_t		last = f->next - 1;

		/* a "}" the parser could not take ends the function */
		if (f->tokens[last].code == DG_CBCLOSE)
			return endRun(f, f->next + (f->tokens[f->next].code == DG_SEP));
		/* the head of a function ahead, or the one the error was in */
		for (size_t h = last >= 2 ? last - 2 : 0; h <= f->next; h++)
			if (h > f->start && isHead(f, h))
				return endRun(f, h);
	}

	const Token &t = f->tokens[f->next++];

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
	RecoveredProgram *p = f->program;
	/* the end mark after the text stands for the end of the text */
	bool		atEnd = where.first >= f->length;

	if ((size_t) p->problemCount == f->problemRoom)
	{
		f->problemRoom *= 2;
		p->problems = (ParseProblem *) repalloc_huge(p->problems, f->problemRoom * sizeof(ParseProblem));
	}
	p->problems[p->problemCount++] = {kind, atEnd, where.first, where.last, expected};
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
	RecoveredProgram *p = f->program;

	if ((size_t) p->functionCount == f->functionRoom)
	{
		f->functionRoom *= 2;
		p->functions = (int32_t *) repalloc_huge(p->functions, f->functionRoom * sizeof(int32_t));
	}
	p->functions[p->functionCount++] = id;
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
resumeAfter(const Feeder *f, size_t stop)
{
	size_t		i = std::max(stop, f->start + 1);

	for (; i < f->count; i++)
	{
		if ((i & 1023) == 0)
			CHECK_FOR_INTERRUPTS();
		if (isHead(f, i))
			return i;
		if (f->tokens[i].code == DG_CBCLOSE)
			return i + 1 + (i + 1 < f->count && f->tokens[i + 1].code == DG_SEP);
	}
	return f->count;
}

void
recoverProgram(RecoveredProgram *program, const char *source, size_t length)
{
	TokenList	list = {};
	Feeder		f = {};

	frontTokens(source, length, &list);

	/* stray bytes start no token for the parser; the end mark stands after the text */
	size_t		n = 0;

	for (size_t i = 0; i < list.count; i++)
	{
		if ((i & 65535) == 65535)
			CHECK_FOR_INTERRUPTS();
		if (list.items[i].code != strayToken)
			list.items[n++] = list.items[i];
	}
	if (!list.items)
		list.items = (Token *) palloc(sizeof(Token));
	else if (n == list.room)
		list.items = (Token *) repalloc_huge(list.items, (n + 1) * sizeof(Token));
	list.items[n++] = {DG_EOFF, (uint32_t) length, (uint32_t) length};

	*program = {};
	program->store = storeCreate(CurrentMemoryContext, "quarvel diagnostics nodes", true);
	f.problemRoom = 16;
	program->problems = (ParseProblem *) palloc(f.problemRoom * sizeof(ParseProblem));
	f.functionRoom = 16;
	program->functions = (int32_t *) palloc(f.functionRoom * sizeof(int32_t));
	f.tokens = list.items;
	f.count = n;
	f.program = program;
	f.source = source;
	f.length = (uint32_t) length;

	/*
	 * A new run at each place the one before left off, until the end mark
	 * (a run after the first that would start there has nothing to parse)
	 */
	for (size_t at = 0; at == 0 || at + 1 < f.count;)
	{
		f.start = f.next = at;
		f.ended = false;

		int			result = dgparse(&f);

		if (result == 0)
			break;				/* a list of functions and its "." */
		if (f.ended)
			at = f.restart;
		else
			at = resumeAfter(&f, f.next > 0 ? f.next - 1 : 0);
	}
}
