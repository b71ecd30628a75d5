%code top {
/*
 * grammar.y
 *    The grammar of the source language.  Every production that the parser
 *    reduces makes one interior node and adopts the nodes of its right side
 *    as that node's children.
 *
 * A pure parser: its stacks, its lookahead and the token's value and
 * location are yyparse's own, and everything else of the run is in the
 * FrontRun it is given.  frontend.cpp compiles it after the scanner, whose
 * yylex it calls, and holds the entry points.  The recovering parser of
 * parse_diagnostics is built from this file's rules too (recovery.y).
 */
#include <cstdio>
#include <cstring>
}

%code requires {
#include "treeview.h"

/* both are plain data: the parser's stacks may grow by copying */
#define YYSTYPE_IS_TRIVIAL 1
#define YYLTYPE_IS_TRIVIAL 1

/*
 * Where a symbol lies in the text: the offsets of its first and last byte.
 * The four-value constructor takes bison's initial value of a location,
 * which has four members; the record itself is two, so that the parser's
 * location stack copies 8 bytes a symbol.
 */
typedef struct Location
{
	uint32_t	first;
	uint32_t	last;

	Location() = default;
	constexpr Location(uint32_t f, uint32_t l) : first(f), last(l) {}
	constexpr Location(uint32_t f, uint32_t, uint32_t l, uint32_t) : first(f), last(l) {}
} Location;

/*
 * What the parser's stack holds for a symbol: the id of the node it stands
 * for.  One 4-byte value, which the scanner writes and the parser reads
 * back whole.
 */
typedef int32_t NodeId;

typedef void *yyscan_t;

/*
 * Make the next node of the run and return its id.  A run without a store
 * only takes the id.
 */
static inline NodeId
newTuple(FrontRun *run, NodeKind kind, const char *text, size_t length, int32_t parent,
		 const Span &span)
{
	NodeId		id = storeNextId(&run->nextId);

	if (run->store)
		storeTuple(run->store, id, kind, text, length, parent, span);
	return id;
}

/*
 * The leaf of the token just matched, as the run's mode wants it: a node
 * whose parent, until a rule adopts it, is the node made just before it;
 * a shape (with a plain view's parts, in MODE_VIEW); a node of the
 * definition being read; or nothing.
 */
static inline NodeId
newLeaf(FrontRun *run, RunMode mode, NodeKind kind, const char *text, size_t length,
		const Location &where)
{
	switch (mode)
	{
		case MODE_CHECK:
			break;
		case MODE_SHAPE:
			shapeAdd(run->shape, shapeCode(kind, 0, 0));
			break;
		case MODE_VIEW:
			return viewRunLeaf(run->shape, shapeCode(kind, 0, 0), {where.first, where.last});
		case MODE_FUNCTIONS:
			sinkNode(run->functions, shapeCode(kind, 0, 0), {where.first, where.last});
			break;
		case MODE_NODES:
			return newTuple(run, kind, text, length, run->nextId - 1, {where.first, where.last});
	}
	return 0;
}
}

%code provides {
/*
 * The token codes, written once, in the %token lines below: one a token,
 * from firstTokenCode to lastTokenCode.  The scanner hands them to this
 * parser, frontTokens to the recovering one (recovery.y), which has the
 * same.
 */
constexpr int32_t firstTokenCode = VOID;
constexpr int32_t lastTokenCode = STAR;
}

%code {
static inline int yylex(YYSTYPE *value, YYLTYPE *where, yyscan_t scanner, RunMode mode);
static void *growStack(FrontRun *run, size_t size);
static void yyerror(YYLTYPE *where, FrontRun *run, yyscan_t scanner, RunMode mode,
					const char *s);

/*
 * The grown parse stack comes from the run's memory context, so an error
 * that jumps out of yyparse leaks nothing.  A failed allocation is reported
 * as "memory exhausted", like the stack limit, and noted in the run.
 */
#define YYMALLOC(n) growStack(run, n)
#define YYFREE(p) pfree(p)

/*
 * An interior node spans the first to the last token of its right side.
 * A check or a shape keeps no locations: its symbols' locations are all
 * the same.
 */
#define YYLLOC_DEFAULT(Current, Rhs, N)								\
	do {															\
		if (!modeLocates(mode))										\
			(Current) = Location(0, 0);								\
		else if (N)													\
		{															\
			(Current).first = YYRHSLOC(Rhs, 1).first;				\
			(Current).last = YYRHSLOC(Rhs, N).last;					\
		}															\
		else														\
			(Current).first = (Current).last = YYRHSLOC(Rhs, 0).last; \
	} while (0)

/*
 * What the parser's stacks hold beside the states in a mode (states.pl):
 * the symbols' values where the actions make nodes of them, their
 * locations where the mode keeps locations.  A mode that holds neither
 * uses neither: its actions' values and locations are left unused (the
 * locations read from the stack's first entries, which start zeroed).
 */
#define CODED_VALUES(mode) ((mode) == MODE_NODES || (mode) == MODE_VIEW)
#define CODED_LOCATIONS(mode) modeLocates(mode)

template <typename... Kids>
static NodeId reduce(FrontRun *run, RunMode mode, NodeKind kind, char op, const char *progress,
					 const Location &at, Kids... kids);
static Location programSpan(const FrontRun *run, const Location &list, const Location &mark);
}

%define api.pure full
/*
 * mode: what the run does with its leaves and reductions (frontend.h);
 * frontend.cpp compiles the parser once for each mode, a constant there,
 * so that no copy tests it at run time.
 */
%parse-param {FrontRun *run} {yyscan_t scanner} {RunMode mode}
%lex-param {yyscan_t scanner} {RunMode mode}
%define api.value.type {NodeId}
%define api.location.type {Location}
%locations
/* before the first byte of the text: the scanner's first match starts at 0 */
%initial-action { @$ = Location(0, UINT32_MAX); }
%expect 0

/*
 * The tokens, the precedence, the start symbol and the rules with their
 * actions are also the recovering parser's (recovery.y, which adds its
 * error rules to these; derive-recovery.pl): an action names the run, the
 * mode and the functions reduce and programSpan, which each parser has.
 */
%token VOID 258 FLOAT 259 INT 260 IDENT 261 SEP 262 EOFF 263 RET 264 EQ 265
%token START 266 BSLASH 267 BOPEN 268 BCLOSE 269 CBOPEN 270 CBCLOSE 271
%token LOOP 272 END 273 INTCONST 274 STRCONST 275 STAR 276

/*
 * "*" and "/" (BSLASH, the slash) have the same precedence and group to the
 * right: a * b / c is a * (b / c).  This resolves the four shift/reduce
 * conflicts of expr by shifting, as bison's default did: the automaton's
 * tables are the same, entry for entry.
 */
%right STAR BSLASH

%start start

%%

start:
	fndeflst EOFF				{ $$ = reduce(run, mode, KIND_START, 0, "new tu", programSpan(run, @1, @2), $1); }
	;

fndeflst:
	fndef SEP fndeflst			{ $$ = reduce(run, mode, KIND_FNDEFLST, 0, "new fndeflst", @$, $1, $3); }
	| fndef SEP					{ $$ = reduce(run, mode, KIND_FNDEFLST, 0, "new fndeflst", @$, $1); }
	;

fndef:
	type IDENT BOPEN varDecl BCLOSE CBOPEN stmtLst RET expr SEP CBCLOSE
								{ $$ = reduce(run, mode, KIND_FNDEF, 0, "new fndef", @$, $1, $2, $4, $7, $9); }
	;

type:
	VOID						{ $$ = reduce(run, mode, KIND_TYPE, 0, nullptr, @$, $1); }
	| INT						{ $$ = reduce(run, mode, KIND_TYPE, 0, nullptr, @$, $1); }
	| FLOAT						{ $$ = reduce(run, mode, KIND_TYPE, 0, nullptr, @$, $1); }
	;

varDecl:
	type IDENT SEP				{ $$ = reduce(run, mode, KIND_VARDECL, 0, nullptr, @$, $1, $2); }
	| type IDENT EQ const SEP	{ $$ = reduce(run, mode, KIND_VARDECL, 0, nullptr, @$, $1, $2, $4); }
	;

stmtLst:
	stmt SEP stmtLst			{ $$ = reduce(run, mode, KIND_STMTLST, 0, nullptr, @$, $1, $3); }
	| stmt SEP					{ $$ = reduce(run, mode, KIND_STMTLST, 0, nullptr, @$, $1); }
	;

stmt:
	fnCall						{ $$ = reduce(run, mode, KIND_STMT, 0, nullptr, @$, $1); }
	| varDecl					{ $$ = reduce(run, mode, KIND_STMT, 0, nullptr, @$, $1); }
	| loopStmt					{ $$ = reduce(run, mode, KIND_STMT, 0, nullptr, @$, $1); }
	;

fnCall:
	IDENT BOPEN const BCLOSE	{ $$ = reduce(run, mode, KIND_FNCALL, 0, nullptr, @$, $1, $3); }
	;

const:
	INTCONST					{ $$ = reduce(run, mode, KIND_CONST, 0, nullptr, @$, $1); }
	| STRCONST					{ $$ = reduce(run, mode, KIND_CONST, 0, nullptr, @$, $1); }
	;

expr:
	expr STAR expr				{ $$ = reduce(run, mode, KIND_EXPR, '*', nullptr, @$, $1, $3); }
	| expr BSLASH expr			{ $$ = reduce(run, mode, KIND_EXPR, '/', nullptr, @$, $1, $3); }
	| IDENT						{ $$ = reduce(run, mode, KIND_EXPR, 0, nullptr, @$, $1); }
	| fnCall					{ $$ = reduce(run, mode, KIND_EXPR, 0, nullptr, @$, $1); }
	| const						{ $$ = reduce(run, mode, KIND_EXPR, 0, nullptr, @$, $1); }
	;

loopStmt:
	LOOP stmtLst END			{ $$ = reduce(run, mode, KIND_LOOPSTMT, 0, nullptr, @$, $2); }
	;

%%

/* every token's code between the two (YYMAXUTOK is bison's YYUNDEF) */
static_assert(YYMAXUTOK - 1 == lastTokenCode && YYNTOKENS - 3 == lastTokenCode - firstTokenCode + 1,
			  "the token codes run from firstTokenCode to lastTokenCode");

static void *
growStack(FrontRun *run, size_t size)
{
	void	   *p = MemoryContextAllocExtended(run->memory, size, MCXT_ALLOC_NO_OOM);

	if (!p)
		run->stackAllocFailed = true;
	return p;
}

/*
 * The program's span ends at the end mark only when the mark is part of the
 * text the caller handed in, not the one it added.
 */
static Location
programSpan(const FrontRun *run, const Location &list, const Location &mark)
{
	Location	span(list.first, mark.last);

	if (mark.first >= run->spanLimit)
		span.last = list.last;
	return span;
}

/*
 * The action of every production, as the run's mode wants it: make the
 * interior node (with a binary expr's operator op), write the progress
 * line, and adopt the children in right-side order; or hand the node on.
 */
template <typename... Kids>
static NodeId
reduce(FrontRun *run, RunMode mode, NodeKind kind, char op, const char *progress,
	   const Location &at, Kids... kids)
{
	const NodeId children[] = {kids...};
	constexpr size_t n = sizeof...(kids);

	switch (mode)
	{
		case MODE_CHECK:
			return 0;
		case MODE_SHAPE:
			shapeAdd(run->shape, shapeCode(kind, op, n));
			return 0;
		case MODE_VIEW:
			return viewRunNode(run->shape, shapeCode(kind, op, n), children, n);
		case MODE_FUNCTIONS:
			sinkNode(run->functions, shapeCode(kind, op, n), {at.first, at.last});
			return 0;
		case MODE_NODES:
			break;
	}

	NodeId		id = newTuple(run, kind, nullptr, 0, -1, {at.first, at.last});

	if (progress && run->output)
		puts(progress);
	if (run->store)
	{
		storeAdopt(run->store, id, children, n);
		if (op)
			storeSetOperator(run->store, id, op);
	}
	return id;
}

/*
 * A rejected program: where the parser stopped (the last token it read),
 * and the diagnostic.  yyparse's result says why.  (A check has no
 * location to note: frontend.cpp runs a rejected program again to find it.)
 */
static void
yyerror(YYLTYPE *where, FrontRun *run, yyscan_t, RunMode, const char *s)
{
	run->errorAt = {where->first, where->last};
	run->errorAtEnd = run->atEnd || where->first >= run->spanLimit;
	if (run->output)
	{
		/* keep standard output ahead of the message when both share one file */
		fflush(stdout);
		fprintf(stderr, "bla bla %s\n", s);
	}
}
