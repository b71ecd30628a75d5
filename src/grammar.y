%code top {
/*
 * grammar.y
 *    The grammar of the source language.  Every production that the parser
 *    reduces makes one interior node and adopts the nodes of its right side
 *    as that node's children.  frontParse, the front end's entry point,
 *    lives here too.
 *
 * The parser is compiled inside the scanner's file (lexer.l includes this
 * one after its own code), so that the compiler puts the scanner into the
 * parser's loop: no call, and no reload of the scanner's state, per token.
 * On its own this file compiles to nothing.
 */
#ifdef QUARVEL_PARSER_WITH_SCANNER
#include <cstdio>
#include <cstring>
}

%code requires {
#include "frontend.h"

/* both are plain data: the parser's stacks may grow by copying */
#define YYSTYPE_IS_TRIVIAL 1
#define YYLTYPE_IS_TRIVIAL 1

/*
 * Where a symbol lies in the text: the offsets of its first and last byte.
 * The four-value constructor takes bison's initial value of yylloc, which
 * has four members; the record itself is two, so that the parser's location
 * stack copies 8 bytes a symbol.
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

/* Between the scanner and the parser, for the run in progress. */
extern FrontRun *currentRun;
extern int32_t pos;				/* the id the next node gets */
extern NodeId storeTuple(NodeKind kind, const char *text, size_t length, int32_t parent,
						const Span &span);

/*
 * Make the next node of the run and return its id.  A run without a store
 * (a check) only takes the id, here in the scanner's and the parser's own
 * code rather than in a call per token and rule.
 */
static inline NodeId
newTuple(NodeKind kind, const char *text, size_t length, int32_t parent, const Span &span)
{
	return currentRun->store ? storeTuple(kind, text, length, parent, span) : pos++;
}
extern void lexerinit(void);
extern void lexerfinish(void);
}

%code {
/* yylex, the scanner, is defined before this file's code (see the top) */
static void *growStack(size_t size);
static void yyerror(const char *s);

/*
 * The grown parse stack comes from the server's allocator, so an error that
 * jumps out of yyparse leaks nothing.  A failed allocation is reported as
 * "memory exhausted", like the stack limit.
 */
#define YYMALLOC(n) growStack(n)
#define YYFREE(p) pfree(p)

/* An interior node spans the first to the last token of its right side. */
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
static NodeId reduce(NodeKind kind, const char *progress, const Location &at, Kids... kids);
static Location programSpan(const Location &list, const Location &mark);
static NodeId withOperator(NodeId id, uint32_t ref);
}

%define api.value.type {NodeId}
%define api.location.type {Location}
%locations
%expect 4

%token VOID 258 FLOAT 259 INT 260 IDENT 261 SEP 262 EOFF 263 RET 264 EQ 265
%token START 266 BSLASH 267 BOPEN 268 BCLOSE 269 CBOPEN 270 CBCLOSE 271
%token LOOP 272 END 273 INTCONST 274 STRCONST 275 STAR 276

%start start

%%

start:
	fndeflst EOFF				{ $$ = reduce(KIND_START, "new tu", programSpan(@1, @2), $1); }
	;

fndeflst:
	fndef SEP fndeflst			{ $$ = reduce(KIND_FNDEFLST, "new fndeflst", @$, $1, $3); }
	| fndef SEP					{ $$ = reduce(KIND_FNDEFLST, "new fndeflst", @$, $1); }
	;

fndef:
	type IDENT BOPEN varDecl BCLOSE CBOPEN stmtLst RET expr SEP CBCLOSE
								{ $$ = reduce(KIND_FNDEF, "new fndef", @$, $1, $2, $4, $7, $9); }
	;

type:
	VOID						{ $$ = reduce(KIND_TYPE, nullptr, @$, $1); }
	| INT						{ $$ = reduce(KIND_TYPE, nullptr, @$, $1); }
	| FLOAT						{ $$ = reduce(KIND_TYPE, nullptr, @$, $1); }
	;

varDecl:
	type IDENT SEP				{ $$ = reduce(KIND_VARDECL, nullptr, @$, $1, $2); }
	| type IDENT EQ const SEP	{ $$ = reduce(KIND_VARDECL, nullptr, @$, $1, $2, $4); }
	;

stmtLst:
	stmt SEP stmtLst			{ $$ = reduce(KIND_STMTLST, nullptr, @$, $1, $3); }
	| stmt SEP					{ $$ = reduce(KIND_STMTLST, nullptr, @$, $1); }
	;

stmt:
	fnCall						{ $$ = reduce(KIND_STMT, nullptr, @$, $1); }
	| varDecl					{ $$ = reduce(KIND_STMT, nullptr, @$, $1); }
	| loopStmt					{ $$ = reduce(KIND_STMT, nullptr, @$, $1); }
	;

fnCall:
	IDENT BOPEN const BCLOSE	{ $$ = reduce(KIND_FNCALL, nullptr, @$, $1, $3); }
	;

const:
	INTCONST					{ $$ = reduce(KIND_CONST, nullptr, @$, $1); }
	| STRCONST					{ $$ = reduce(KIND_CONST, nullptr, @$, $1); }
	;

expr:
	expr STAR expr				{ $$ = withOperator(reduce(KIND_EXPR, nullptr, @$, $1, $3), operatorStarRef); }
	| expr BSLASH expr			{ $$ = withOperator(reduce(KIND_EXPR, nullptr, @$, $1, $3), operatorSlashRef); }
	| IDENT						{ $$ = reduce(KIND_EXPR, nullptr, @$, $1); }
	| fnCall					{ $$ = reduce(KIND_EXPR, nullptr, @$, $1); }
	| const						{ $$ = reduce(KIND_EXPR, nullptr, @$, $1); }
	;

loopStmt:
	LOOP stmtLst END			{ $$ = reduce(KIND_LOOPSTMT, nullptr, @$, $2); }
	;

%%

FrontRun   *currentRun;
int32_t		pos;

/* the stack could not grow for want of memory, not for its limit */
static bool stackAllocFailed;

static void *
growStack(size_t size)
{
	void	   *p = palloc_extended(size, MCXT_ALLOC_NO_OOM);

	if (!p)
		stackAllocFailed = true;
	return p;
}

/*
 * The program's span ends at the end mark only when the mark is part of the
 * text the caller handed in, not the one it added.
 */
static Location
programSpan(const Location &list, const Location &mark)
{
	Location	span(list.first, mark.last);

	if (mark.first >= currentRun->spanLimit)
		span.last = list.last;
	return span;
}

/*
 * The action of every production: make the interior node, write the
 * progress line, and adopt the children in right-side order, chaining each
 * to the next by nextsibling.
 */
template <typename... Kids>
static NodeId
reduce(NodeKind kind, const char *progress, const Location &at, Kids... kids)
{
	FrontRun   *run = currentRun;
	NodeId		id = newTuple(kind, nullptr, 0, -1, {at.first, at.last});
	const NodeStore *store = run->store;

	if (progress && run->output)
		puts(progress);
	if (store)
	{
		NodeId		children[] = {kids...};
		constexpr size_t n = sizeof...(kids);

		for (size_t i = 0; i < n; i++)
		{
			Tuple	   *child = storeNode(store, children[i]);

			child->parent = id;
			child->nextsibling = i + 1 < n ? children[i + 1] : -1;
		}
	}
	return id;
}

/* A binary expr names the text of its operator (frontend.h) */
static NodeId
withOperator(NodeId id, uint32_t ref)
{
	if (currentRun->store)
		storeNode(currentRun->store, id)->content.at = ref;
	return id;
}

static void
yyerror(const char *s)
{
	FrontRun   *run = currentRun;

	run->outcome = strcmp(s, "syntax error") == 0 ? RUN_SYNTAX_ERROR
		: stackAllocFailed ? RUN_OUT_OF_MEMORY : RUN_STACK_EXHAUSTED;
	run->errorAt = {yylloc.first, yylloc.last};
	run->errorAtEnd = yychar == YYEOF || yylloc.first >= run->spanLimit;
	if (run->output)
	{
		/* keep standard output ahead of the message when both share one file */
		fflush(stdout);
		fprintf(stderr, "bla bla %s\n", s);
	}
}

void
frontParse(FrontRun *run)
{
	currentRun = run;
	stackAllocFailed = false;
	run->outcome = RUN_ACCEPTED;
	run->errorAt = {0, 0};
	run->errorAtEnd = false;
	lexerinit();
	if (yyparse() != 0 && run->outcome == RUN_ACCEPTED)
		run->outcome = RUN_SYNTAX_ERROR;
	lexerfinish();
	currentRun = nullptr;
}

#endif							/* QUARVEL_PARSER_WITH_SCANNER */
