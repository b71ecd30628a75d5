%code top {
/*
 * grammar.y
 *    The grammar of the source language.  Every production that the parser
 *    reduces makes one interior node and adopts the nodes of its right side
 *    as that node's children.  The node list itself lives here as well.
 */
#include <cstdio>
#include <cstring>

extern "C" {
#include "postgres.h"
}
}

%code requires {
#include "node.h"
}

%code {
/*
 * The grown parse stack comes from the server's allocator, so an error that
 * jumps out of yyparse leaks nothing.  A failed allocation is reported as
 * "memory exhausted", like the stack limit.
 */
#define YYMALLOC(n) palloc_extended((n), MCXT_ALLOC_NO_OOM)
#define YYFREE(p) pfree(p)

template <typename... Kids>
static Tuple *reduce(const char *nodename, const char *progress, Kids... kids);
}

%define api.value.type {Tuple *}
%expect 4

%token VOID 258 FLOAT 259 INT 260 IDENT 261 SEP 262 EOFF 263 RET 264 EQ 265
%token START 266 BSLASH 267 BOPEN 268 BCLOSE 269 CBOPEN 270 CBCLOSE 271
%token LOOP 272 END 273 INTCONST 274 STRCONST 275 STAR 276

%start start

%%

start:
	fndeflst EOFF				{ $$ = reduce("START", "new tu", $1); }
	;

fndeflst:
	fndef SEP fndeflst			{ $$ = reduce("fndeflst", "new fndeflst", $1, $3); }
	| fndef SEP					{ $$ = reduce("fndeflst", "new fndeflst", $1); }
	;

fndef:
	type IDENT BOPEN varDecl BCLOSE CBOPEN stmtLst RET expr SEP CBCLOSE
								{ $$ = reduce("fndef", "new fndef", $1, $2, $4, $7, $9); }
	;

type:
	VOID						{ $$ = reduce("type", nullptr, $1); }
	| INT						{ $$ = reduce("type", nullptr, $1); }
	| FLOAT						{ $$ = reduce("type", nullptr, $1); }
	;

varDecl:
	type IDENT SEP				{ $$ = reduce("varDecl", nullptr, $1, $2); }
	| type IDENT EQ const SEP	{ $$ = reduce("varDecl", nullptr, $1, $2, $4); }
	;

stmtLst:
	stmt SEP stmtLst			{ $$ = reduce("stmtLst", nullptr, $1, $3); }
	| stmt SEP					{ $$ = reduce("stmtLst", nullptr, $1); }
	;

stmt:
	fnCall						{ $$ = reduce("stmt", nullptr, $1); }
	| varDecl					{ $$ = reduce("stmt", nullptr, $1); }
	| loopStmt					{ $$ = reduce("stmt", nullptr, $1); }
	;

fnCall:
	IDENT BOPEN const BCLOSE	{ $$ = reduce("fnCall", nullptr, $1, $3); }
	;

const:
	INTCONST					{ $$ = reduce("const", nullptr, $1); }
	| STRCONST					{ $$ = reduce("const", nullptr, $1); }
	;

expr:
	expr STAR expr				{ $$ = reduce("expr", nullptr, $1, $3); }
	| expr BSLASH expr			{ $$ = reduce("expr", nullptr, $1, $3); }
	| IDENT						{ $$ = reduce("expr", nullptr, $1); }
	| fnCall					{ $$ = reduce("expr", nullptr, $1); }
	| const						{ $$ = reduce("expr", nullptr, $1); }
	;

loopStmt:
	LOOP stmtLst END			{ $$ = reduce("loopStmt", nullptr, $2); }
	;

%%

Tuple	   *head;
Tuple	   *pt;
int32_t		pos;

const char	interiorContent[] = "--";

static Tuple *
pushTuple(int32_t id, int32_t version, int32_t refversion, char op,
		  const char *content, const char *nodename,
		  int32_t nextsibling, int32_t parent)
{
	Tuple	   *t = nodeRecord();

	pt = t;
	t->id = id;
	t->version = version;
	t->refversion = refversion;
	t->op = op;
	t->content = content;
	t->nodename = nodename;
	t->nextsibling = nextsibling;
	t->parent = parent;
	t->nextTuple = head;
	head = t;
	return t;
}

/* Make a node holding its own copy of content and push it on the node list. */
Tuple *
newTuple(int32_t id, int32_t version, int32_t refversion, char op,
		 const char *content, const char *nodename,
		 int32_t nextsibling, int32_t parent)
{
	return pushTuple(id, version, refversion, op,
					 nodeText(content, strlen(content)), nodename,
					 nextsibling, parent);
}

Tuple *
getNextTuple(Tuple *tuple)
{
	return tuple->nextTuple;
}

int
hasNextTuple(Tuple *tuple)
{
	return tuple->nextTuple != nullptr ? 1 : 0;
}

/*
 * The action of every production: make the interior node, write the
 * progress line, and adopt the children in right-side order, chaining each
 * to the next by nextsibling.
 */
template <typename... Kids>
static Tuple *
reduce(const char *nodename, const char *progress, Kids... kids)
{
	int32_t		id = pos++;
	/* interior nodes all share one "--": it is never changed or freed */
	Tuple	   *node = pushTuple(id, -1, -1, '-', interiorContent, nodename, -1, -1);
	Tuple	   *children[] = {kids...};
	size_t		n = sizeof...(kids);

	if (progress)
		puts(progress);
	for (size_t i = 0; i < n; i++)
	{
		children[i]->parent = id;
		children[i]->nextsibling = i + 1 < n ? children[i + 1]->id : -1;
	}
	return node;
}

void
yyerror(const char *s)
{
	/* keep standard output ahead of the message when both share one file */
	fflush(stdout);
	fprintf(stderr, "bla bla %s\n", s);
}
