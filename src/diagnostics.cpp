/*
 * diagnostics.cpp
 *    parse_diagnostics(source text): every problem of a program, one row
 *    each, with a stable rule id.  The syntax errors come from a recovering
 *    parse of the text (recovery.y); the rules past the grammar look at
 *    each function that parse completed.
 *
 * The rules (ids are stable: a rule is never renamed, a new rule gets a
 * new id):
 *   syntax                 error    a token the grammar does not allow there
 *   nesting                error    a program deeper than the parser's stack
 *   undefined-name         warning  a name used that is neither the parameter
 *                                   nor a variable declared in the body
 *   unused-variable        warning  a variable of the body never used
 *   unused-parameter       warning  the parameter never used
 *   duplicate-declaration  warning  a name declared again in one function
 *                                   (the later declaration is reported)
 *   duplicate-function     error    a function name defined again (the later
 *                                   definition, at its name)
 *   division-by-zero       warning  a "/" whose right operand is the integer
 *                                   constant zero
 * A name is used where it stands as an expression: in the return
 * expression, the one place the language has.
 *
 * Rows come in source order (start, then rule id, then end), except that
 * the error parse_check names for a rejected program is always row 1.
 * 1.6's form (parse_diagnostics(source, fingerprints)) and the fixes leave
 * out the syntax errors the recovering parse marks as following from an
 * earlier one (recovery.y); 1.4's keeps them.  Like
 * the other functions of one program text, a call works in memory of its
 * own, deleted before it returns, and writes nothing.
 *
 * What a call holds does not grow with its rows or its text (beyond the
 * text itself and an offset per line): the recovering parse scans the
 * text a slice at a time and hands on each problem as it notes it and the
 * functions it completes in batches, after which their nodes go.  Each
 * function's rules then run, and its problems are sorted and formed into
 * rows, before the next function's; a problem is a few offsets until then
 * (its message is written as its row is formed, in a context reset for
 * every row).  The rows go into the server's tuplestore, which spills to
 * disk past work_mem; those formed before the first problem (which must
 * come first) wait in a tuplestore of their own.  Every loop whose length
 * the text controls checks for interrupts, the sorts included.
 */
#include <cstdlib>
#include <cstring>

#include "recovery.hpp"
#include "rows.h"
#include "trees.h"

extern "C" {
#include "catalog/pg_type.h"
#include "executor/tuptable.h"
#include "common/hashfn.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/hsearch.h"
#include "utils/memutils.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(parse_diagnostics);
PG_FUNCTION_INFO_V1(parse_fixes);
PG_FUNCTION_INFO_V1(apply_fixes);
}

enum RuleId : uint8_t
{
	RULE_SYNTAX,
	RULE_NESTING,
	RULE_UNDEFINED_NAME,
	RULE_UNUSED_VARIABLE,
	RULE_UNUSED_PARAMETER,
	RULE_DUPLICATE_DECLARATION,
	RULE_DUPLICATE_FUNCTION,
	RULE_DIVISION_BY_ZERO,
	RULE_STRAY_CHARACTER,
	RULE_COUNT
};

namespace
{

typedef struct Rule
{
	const char *id;
	bool		error;			/* severity error, else warning */
} Rule;

}								/* namespace */

static constexpr Rule rules[RULE_COUNT] = {
	{"syntax", true},
	{"nesting", true},
	{"undefined-name", false},
	{"unused-variable", false},
	{"unused-parameter", false},
	{"duplicate-declaration", false},
	{"duplicate-function", true},
	{"division-by-zero", false},
	{"stray-character", false},
};

namespace
{

/*
 * One problem, before its row is formed: where it lies and what its
 * message is made of, offsets into the text (the message is written when
 * the row is formed).
 */
typedef struct Finding
{
	uint32_t	first;			/* where it lies: offsets of its first and last byte */
	uint32_t	last;
	/*
	 * syntax, nesting: the token (first and last byte); duplicates: the
	 * earlier declaration's first byte; undefined-name: the function's name
	 */
	uint32_t	aux;
	uint32_t	auxLast;
	uint32_t	expected;		/* a syntax error's tokens (ParseProblem) */
	uint32_t	fnFirst;		/* the name of the function it lies in (noName: none) */
	uint32_t	fnLast;
	RuleId		rule;
	bool		atEnd;			/* syntax, nesting: at the end of the text */
} Finding;

constexpr uint32_t noName = UINT32_MAX;

typedef struct Findings
{
	Finding    *items;
	size_t		count;
	size_t		room;
} Findings;

/* a count of comparisons, so that a long sort can be cancelled */
typedef struct SortTicks
{
	uint32_t	ticks;
} SortTicks;

}								/* namespace */

static Finding *
findingAdd(Findings *f, RuleId rule, uint32_t first, uint32_t last)
{
	if (f->count == f->room)
	{
		f->room = f->room ? 2 * f->room : 64;
		f->items = (Finding *) (f->items ? repalloc_huge(f->items, f->room * sizeof(Finding))
								: palloc(f->room * sizeof(Finding)));
	}
	Finding    *item = &f->items[f->count++];

	*item = {first, last, 0, 0, 0, noName, noName, rule, false};
	return item;
}

static inline void
sortTick(void *arg)
{
	if ((++((SortTicks *) arg)->ticks & 16383) == 0)
		CHECK_FOR_INTERRUPTS();
}

static int
findingOrder(const void *a, const void *b, void *arg)
{
	const Finding *x = (const Finding *) a;
	const Finding *y = (const Finding *) b;
	int			c;

	sortTick(arg);
	if (x->first != y->first)
		return x->first < y->first ? -1 : 1;
	if ((c = strcmp(rules[x->rule].id, rules[y->rule].id)) != 0)
		return c;
	if (x->last != y->last)
		return x->last < y->last ? -1 : 1;
	if (x->aux != y->aux)
		return x->aux < y->aux ? -1 : 1;
	return x->expected < y->expected ? -1 : x->expected > y->expected;
}

/* ----------------------------------------------------------------
 * The rules past the grammar
 * ----------------------------------------------------------------
 */

/* A name where it is declared or used in one function. */
enum NameRole : uint8_t
{
	NAME_PARAMETER,
	NAME_VARIABLE,
	NAME_USE
};

namespace
{

typedef struct NameRef
{
	const char *name;
	int32_t		node;			/* the ID leaf */
	uint32_t	at;				/* its first byte */
	NameRole	role;
} NameRef;

/* a function name defined before, and where (functionNames) */
typedef struct NameKey
{
	const char *name;
	uint32_t	length;
} NameKey;

typedef struct DefinedName
{
	NameKey		key;
	uint32_t	first;			/* its first definition's name */
} DefinedName;

}								/* namespace */

static int
nameOrder(const void *a, const void *b, void *arg)
{
	const NameRef *x = (const NameRef *) a;
	const NameRef *y = (const NameRef *) b;
	int			c = strcmp(x->name, y->name);

	sortTick(arg);
	if (c != 0)
		return c;
	return x->at < y->at ? -1 : x->at > y->at;
}

static uint32
nameKeyHash(const void *key, Size)
{
	const NameKey *k = (const NameKey *) key;

	return hash_bytes((const unsigned char *) k->name, (int) k->length);
}

static int
nameKeyMatch(const void *a, const void *b, Size)
{
	const NameKey *x = (const NameKey *) a;
	const NameKey *y = (const NameKey *) b;

	return x->length == y->length && memcmp(x->name, y->name, x->length) == 0 ? 0 : 1;
}

namespace
{

typedef struct Checker
{
	const TreeView *view;
	ViewWalk	walk;
	Findings   *findings;
	NameRef    *names;			/* the names of one function */
	size_t		nameCount;
	size_t		nameRoom;
	HTAB	   *functionNames;	/* every function name defined so far */
	SortTicks	ticks;
	Span		function;		/* the name of the function being checked */
	const char *source;
	size_t		length;
	/* the removals of the function's unused variables: finding index, and the list it is in */
	struct Removal
	{
		size_t		finding;
		int32_t		list;
	}		   *removals;
	size_t		removalCount;
	size_t		removalRoom;
	bool		constantDivisors;	/* 1.6: a divisor zero through its constants */
} Checker;

}								/* namespace */

static void
nameAdd(Checker *c, int32_t node, NameRole role)
{
	if (viewKind(c->view, node) != KIND_ID)
		return;
	if (c->nameCount == c->nameRoom)
	{
		c->nameRoom = c->nameRoom ? 2 * c->nameRoom : 64;
		c->names = (NameRef *) (c->names ? repalloc_huge(c->names, c->nameRoom * sizeof(NameRef))
								: palloc(c->nameRoom * sizeof(NameRef)));
	}
	c->names[c->nameCount++] = {viewText(c->view, node), node,
								storeSpan(c->view->store, node)->first, role};
}

/* the integer constant zero: digits that are all 0 */
static bool
isZero(const char *digits)
{
	for (; *digits; digits++)
		if (*digits != '0')
			return false;
	return true;
}

/* A finding at node, a leaf, with aux (the earlier declaration, the function's name) */
static void
report(Checker *c, RuleId rule, int32_t node, const Span &aux)
{
	const Span *span = storeSpan(c->view->store, node);
	Finding    *f = findingAdd(c->findings, rule, span->first, span->last);

	f->aux = aux.first;
	f->auxLast = aux.last;
	f->fnFirst = c->function.first;
	f->fnLast = c->function.last;
}

/* a primary expression (the left operand of every operator) that is the constant zero */
static bool
primaryZero(const TreeView *v, int32_t expr)
{
	int32_t		constant = viewFirst(v, expr);
	int32_t		digits = viewFirst(v, constant);

	return viewKind(v, expr) == KIND_EXPR && viewOperator(v, expr) == 0 &&
		viewKind(v, constant) == KIND_CONST && viewKind(v, digits) == KIND_INTCONST &&
		isZero(viewText(v, digits));
}

/*
 * Whether the value of expression expr is zero through its constants: a
 * product with a factor zero, a quotient of zero.  "*" and "/" group to
 * the right, so the left operand is a primary and the walk follows the
 * right ones.
 */
static bool
zeroValued(const TreeView *v, int32_t expr)
{
	for (long steps = 0;; steps++)
	{
		char		op = viewOperator(v, expr);

		if ((steps & 4095) == 4095)
			CHECK_FOR_INTERRUPTS();
		if (op == 0)
			return primaryZero(v, expr);
		if (primaryZero(v, viewChild(v, expr, FIELD_LEFT)))
			return true;
		if (op == '/')
			return false;		/* x / y is zero only where x is */
		expr = viewChild(v, expr, FIELD_RIGHT);
	}
}

static inline Span
spanOf(const Checker *c, int32_t node)
{
	return node >= 0 ? *storeSpan(c->view->store, node) : Span{0, 0};
}

/*
 * Walks the subtree at root as the parse reduced it, noting the variables
 * declared in it, or the names used in it and its divisions by zero.
 */
static void
walk(Checker *c, int32_t root, bool expression)
{
	const TreeView *v = c->view;
	long		steps = 0;

	if (root < 0)
		return;
	viewWalkStart(&c->walk, root, true);
	for (int32_t n; (n = viewStep(&c->walk)) >= 0;)
	{
		if ((++steps & 4095) == 0)
			CHECK_FOR_INTERRUPTS();
		if (c->walk.leaving)
			continue;
		if (viewKind(v, n) == KIND_VARDECL && !expression)
			nameAdd(c, viewChild(v, n, FIELD_NAME), NAME_VARIABLE);
		else if (viewKind(v, n) == KIND_EXPR && expression)
		{
			/* expr: ID, the one place a name is used */
			nameAdd(c, viewFirst(v, n), NAME_USE);
			if (viewOperator(v, n) == '/')
			{
				int32_t		right = viewChild(v, n, FIELD_RIGHT);
				int32_t		constant = viewFirst(v, right);
				int32_t		divisor = viewFirst(v, constant);

				if (viewKind(v, right) == KIND_EXPR && viewKind(v, constant) == KIND_CONST &&
					viewKind(v, divisor) == KIND_INTCONST && isZero(viewText(v, divisor)))
					report(c, RULE_DIVISION_BY_ZERO, divisor, Span{0, 0});
				else if (c->constantDivisors && viewKind(v, right) == KIND_EXPR && zeroValued(v, right))
					report(c, RULE_DIVISION_BY_ZERO, right, Span{0, 0});
			}
		}
	}
}

/* a node's parent in the store (the view keeps children alone) */
static inline int32_t
parentOf(const Checker *c, int32_t node)
{
	return node >= 0 ? storeNode(c->view->store, node)->parent : -1;
}

/*
 * What removing the declaration of variable name (an ID leaf) takes out:
 * its statement and the ";" after it, from its first byte to that ";".
 * None (first > last) where it is the body's only statement, which a body
 * must have, or where anything but blanks stands before the ";".
 */
static Span
removal(Checker *c, int32_t name)
{
	const TreeView *v = c->view;
	int32_t		declaration = parentOf(c, name);
	int32_t		statement = parentOf(c, declaration);
	int32_t		list = parentOf(c, statement);
	Span		none = {1, 0};

	if (viewKind(v, declaration) != KIND_VARDECL || viewKind(v, statement) != KIND_STMT ||
		viewKind(v, list) != KIND_STMTLST)
		return none;
	/* another statement in the list: after this one, or before it */
	if (viewNext(v, viewFirst(v, list)) < 0 && viewKind(v, parentOf(c, list)) != KIND_STMTLST)
		return none;

	Span		span = spanOf(c, statement);
	const char *source = c->source;
	uint32_t	at = span.last + 1;

	while (at < c->length && (source[at] == ' ' || source[at] == '\t' || source[at] == '\n'))
		at++;
	if (at >= c->length || source[at] != ';')
		return none;

	/* the list's first node, so that a list keeps a statement (removalsKeepOne) */
	while (viewKind(v, parentOf(c, list)) == KIND_STMTLST)
		list = parentOf(c, list);
	if (c->removalCount == c->removalRoom)
	{
		c->removalRoom = c->removalRoom ? 2 * c->removalRoom : 16;
		c->removals = (Checker::Removal *) (c->removals
											? repalloc_huge(c->removals, c->removalRoom * sizeof(Checker::Removal))
											: palloc(c->removalRoom * sizeof(Checker::Removal)));
	}
	/* the finding report is about to add */
	c->removals[c->removalCount++] = {c->findings->count, list};
	return Span{span.first, at};
}

static int
removalOrder(const void *a, const void *b)
{
	int32_t		x = ((const Checker::Removal *) a)->list;
	int32_t		y = ((const Checker::Removal *) b)->list;

	return x < y ? -1 : x > y;
}

/*
 * A list whose every statement would be removed keeps its last one: a
 * body, and a loop's, holds a statement at least.
 */
static void
removalsKeepOne(Checker *c)
{
	const TreeView *v = c->view;

	qsort(c->removals, c->removalCount, sizeof(Checker::Removal), removalOrder);
	for (size_t from = 0, to; from < c->removalCount; from = to)
	{
		size_t		statements = 0;
		size_t		last = from;

		CHECK_FOR_INTERRUPTS();
		for (to = from; to < c->removalCount && c->removals[to].list == c->removals[from].list; to++)
			if (c->removals[to].finding > c->removals[last].finding)
				last = to;
		for (int32_t l = c->removals[from].list; l >= 0; l = viewNext(v, viewFirst(v, l)))
		{
			if ((++statements & 4095) == 0)
				CHECK_FOR_INTERRUPTS();
			if (viewKind(v, l) != KIND_STMTLST)
				break;
		}
		if (to - from >= statements)
		{
			Finding    *f = &c->findings->items[c->removals[last].finding];

			f->aux = 1;
			f->auxLast = 0;
		}
	}
	c->removalCount = 0;
}

/* The rules of one function, fn a fndef that the parse completed. */
static void
checkFunction(Checker *c, int32_t fn)
{
	const TreeView *v = c->view;
	int32_t		name = viewChild(v, fn, FIELD_NAME);

	c->function = viewKind(v, name) == KIND_ID ? spanOf(c, name) : Span{noName, noName};
	c->nameCount = 0;
	nameAdd(c, viewChild(v, viewChild(v, fn, FIELD_PARAMETER), FIELD_NAME), NAME_PARAMETER);
	walk(c, viewChild(v, fn, FIELD_BODY), false);
	walk(c, viewChild(v, fn, FIELD_RESULT), true);
	qsort_arg(c->names, c->nameCount, sizeof(NameRef), nameOrder, &c->ticks);

	for (size_t from = 0, to; from < c->nameCount; from = to)
	{
		const NameRef *declared = nullptr;
		bool		used = false;

		CHECK_FOR_INTERRUPTS();

		for (to = from; to < c->nameCount && strcmp(c->names[to].name, c->names[from].name) == 0; to++)
		{
			const NameRef *r = &c->names[to];

			if (((to - from) & 1023) == 1023)
				CHECK_FOR_INTERRUPTS();
			if (r->role == NAME_USE)
				used = true;
			else if (!declared)
				declared = r;
			else
				report(c, RULE_DUPLICATE_DECLARATION, r->node, spanOf(c, declared->node));
		}
		if (!declared)
		{
			for (size_t i = from; i < to; i++)
			{
				if (((i - from) & 1023) == 1023)
					CHECK_FOR_INTERRUPTS();
				report(c, RULE_UNDEFINED_NAME, c->names[i].node, spanOf(c, name));
			}
		}
		else if (!used && declared->role == NAME_PARAMETER)
			report(c, RULE_UNUSED_PARAMETER, declared->node, Span{0, 0});
		else if (!used)
			report(c, RULE_UNUSED_VARIABLE, declared->node, removal(c, declared->node));
	}

	removalsKeepOne(c);

	/* a second definition of a function name: reported at its name */
	if (viewKind(v, name) == KIND_ID)
	{
		const char *text = viewText(v, name);
		NameKey		key = {text, (uint32_t) strlen(text)};
		bool		found;
		DefinedName *d = (DefinedName *) hash_search(c->functionNames, &key, HASH_ENTER, &found);

		if (found)
			report(c, RULE_DUPLICATE_FUNCTION, name, Span{d->first, d->first});
		else
			d->first = spanOf(c, name).first;
	}
}

/* ----------------------------------------------------------------
 * parse_diagnostics(source text) -> SETOF one row per problem
 * ----------------------------------------------------------------
 */
static const ResultColumn diagnosticColumns[] = {
	{"n", INT4OID}, {"severity", TEXTOID}, {"rule", TEXTOID}, {"message", TEXTOID},
	{"start_line", INT4OID}, {"start_col", INT4OID}, {"end_line", INT4OID}, {"end_col", INT4OID},
	{"expected", TEXTARRAYOID}, {"fingerprint", TEXTOID}
};
/* 1.4's declaration has the columns up to expected, 1.6's two-argument one the fingerprint too */
static constexpr int diagnosticColumnCount = lengthof(diagnosticColumns);

/* the token codes a syntax error may expect, in the byte order of their kinds' names */
static int
codeOrder(const void *a, const void *b)
{
	return strcmp(tokenKindName(*(const int32_t *) a), tokenKindName(*(const int32_t *) b));
}

static constexpr int expectedCodes = 32;

namespace
{

/* What a call makes of its findings: rows, fixes as rows, or the text fixed. */
enum Output : uint8_t
{
	OUTPUT_DIAGNOSTICS,
	OUTPUT_FIXES,
	OUTPUT_FIXED
};

/* What forms the rows, and where they go. */
typedef struct Rows
{
	Output		output;
	/* fixes: whether the unsafe ones count, the end of the last one (exclusive), the text fixed */
	bool		unsafe;
	bool		haveFix;
	uint32_t	fixEnd;
	uint32_t	copied;			/* OUTPUT_FIXED: the bytes of the source up to here are in fixed */
	StringInfoData fixed;
	ReturnSetInfo *rsinfo;
	Tuplestorestate *out;		/* the result, or pending before the first problem */
	const char *source;
	size_t		length;
	const Lines *lines;
	MemoryContext rowContext;	/* reset after every row */
	int32_t		n;				/* rows formed */
	Datum		severity[2];	/* warning, error */
	Datum		ruleIds[RULE_COUNT];
	int32_t		codes[expectedCodes];
	int			codeCount;
	int			columns;		/* of the declaration called */
	bool		fingerprints;	/* the fingerprint column is filled */
	/* the fingerprints: the function the last row lay in, and how often each key came in it */
	bool		inRegion;
	uint32_t	regionFirst;
	StringInfoData regionKey;	/* its name, and "#k" for its k-th definition (k > 1) */
	HTAB	   *definitions;	/* function name -> definitions seen */
	HTAB	   *ordinals;		/* key hash -> its problems so far in the function */
	uint32_t	generation;		/* the current function's */
	uint32_t	generations;	/* given so far */
	/*
	 * row 1 comes before the rows of the functions ahead of it: its
	 * function's key and generation, for when that function's rows come
	 */
	bool		formingPinned;
	bool		pinnedRegionLeft;
	uint32_t	pinnedRegionFirst;
	uint32_t	pinnedGeneration;
	StringInfoData pinnedRegionKey;
	bool		pinnedLeft;		/* pinned was given as row 1, and comes again */
	Finding		pinned;
	bool		haveExpected;	/* the array of the last syntax error's mask */
	uint32_t	expectedMask;
	Datum		expected;
	MemoryContext callContext;
} Rows;

}								/* namespace */

static void
rowsInit(Rows *r, ReturnSetInfo *rsinfo, const char *source, size_t length, const Lines *lines)
{
	*r = {};
	r->rsinfo = rsinfo;
	r->source = source;
	r->length = length;
	r->lines = lines;
	r->callContext = CurrentMemoryContext;
	r->rowContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel diagnostics row",
										  ALLOCSET_SMALL_SIZES);
	r->severity[0] = PointerGetDatum(cstring_to_text("warning"));
	r->severity[1] = PointerGetDatum(cstring_to_text("error"));
	for (int i = 0; i < RULE_COUNT; i++)
		r->ruleIds[i] = PointerGetDatum(cstring_to_text(rules[i].id));
	for (int32_t code = firstTokenCode; code < firstTokenCode + expectedCodes; code++)
		if (strcmp(tokenKindName(code), "?") != 0)
			r->codes[r->codeCount++] = code;
	qsort(r->codes, r->codeCount, sizeof(int32_t), codeOrder);
}

/* " at line L, column C" of offset at */
static void
appendPlace(StringInfo s, const Rows *r, uint32_t at)
{
	int32_t		line,
				col;

	lineAndColumn(r->lines, at, &line, &col);
	appendStringInfo(s, " at line %d, column %d", line, col);
}

/* text with each run of blanks as blank (a layout's blanks say nothing) */
static void
appendNormalised(StringInfo s, const char *text, size_t n, const char *blank)
{
	for (size_t i = 0; i < n; i++)
	{
		bool		space = text[i] == ' ' || text[i] == '\t' || text[i] == '\n';

		if (!space)
			appendStringInfoChar(s, text[i]);
		else if (i + 1 < n && !(text[i + 1] == ' ' || text[i + 1] == '\t' || text[i + 1] == '\n'))
			appendStringInfoString(s, blank);
	}
}

/* bytes as a message shows them: printable ASCII as it is, every other byte \xNN */
static void
appendBytes(StringInfo s, const char *text, size_t n)
{
	for (size_t i = 0; i < n; i++)
	{
		unsigned char c = (unsigned char) text[i];

		if (c > 0x20 && c < 0x7f && c != '\\')
			appendStringInfoChar(s, (char) c);
		else
			appendStringInfo(s, "\\x%02x", c);
	}
}

/* The message of a finding, as its rule words it. */
static void
appendMessage(StringInfo s, const Rows *r, const Finding *f)
{
	const char *text = r->source + f->first;
	size_t		n = f->last - f->first + 1;

	switch (f->rule)
	{
		case RULE_SYNTAX:
		case RULE_NESTING:
			{
				int32_t		line,
							col;

				lineAndColumn(r->lines, f->first, &line, &col);
				appendRejection(s, f->rule == RULE_SYNTAX ? RUN_SYNTAX_ERROR : RUN_STACK_EXHAUSTED,
								line, col, r->source, {f->aux, f->auxLast}, f->atEnd);
			}
			break;
		case RULE_UNDEFINED_NAME:
			appendQuoted(s, text, n);
			appendStringInfoString(s, " is not declared in function ");
			appendQuoted(s, r->source + f->aux, f->auxLast - f->aux + 1);
			break;
		case RULE_UNUSED_VARIABLE:
		case RULE_UNUSED_PARAMETER:
			appendStringInfoString(s, f->rule == RULE_UNUSED_VARIABLE ? "variable " : "parameter ");
			appendQuoted(s, text, n);
			appendStringInfoString(s, " is never used");
			break;
		case RULE_DUPLICATE_DECLARATION:
			appendQuoted(s, text, n);
			appendStringInfoString(s, " is already declared");
			appendPlace(s, r, f->aux);
			break;
		case RULE_DUPLICATE_FUNCTION:
			appendStringInfoString(s, "function ");
			appendQuoted(s, text, n);
			appendStringInfoString(s, " is already defined");
			appendPlace(s, r, f->aux);
			break;
		case RULE_DIVISION_BY_ZERO:
			{
				StringInfoData divisor;

				initStringInfo(&divisor);
				appendNormalised(&divisor, text, n, " ");
				appendStringInfoString(s, "division by zero: ");
				appendQuoted(s, divisor.data, divisor.len);
			}
			break;
		case RULE_STRAY_CHARACTER:
			{
				StringInfoData bytes;

				initStringInfo(&bytes);
				appendBytes(&bytes, text, n);
				appendStringInfoString(s, n == 1 ? "stray character " : "stray characters ");
				appendQuoted(s, bytes.data, bytes.len);
				appendStringInfoString(s, n == 1 ? " starts no token" : " start no token");
			}
			break;
		case RULE_COUNT:
			break;
	}
}

/* the expected column of a syntax error: the kinds of its mask's tokens */
static Datum
expectedArray(Rows *r, uint32_t mask)
{
	if (r->haveExpected && r->expectedMask == mask)
		return r->expected;

	MemoryContext previous = MemoryContextSwitchTo(r->callContext);
	Datum		names[expectedCodes];
	int			n = 0;

	if (r->haveExpected)
		pfree(DatumGetPointer(r->expected));
	for (int j = 0; j < r->codeCount; j++)
		if (mask & (UINT32_C(1) << (r->codes[j] - firstTokenCode)))
			names[n++] = PointerGetDatum(cstring_to_text(tokenKindName(r->codes[j])));
	r->expected = PointerGetDatum(construct_array(names, n, TEXTOID, -1, false, TYPALIGN_INT));
	for (int j = 0; j < n; j++)
		pfree(DatumGetPointer(names[j]));
	r->expectedMask = mask;
	r->haveExpected = true;
	MemoryContextSwitchTo(previous);
	return r->expected;
}

namespace
{

typedef struct Ordinal
{
	uint64		key;
	uint32_t	generation;
	uint32_t	count;
} Ordinal;

typedef struct Definitions
{
	NameKey		key;
	uint32_t	count;
} Definitions;

}								/* namespace */

/* The key of a finding's fingerprint: the text of what it is at, as the rule needs it. */
static void
appendFingerprintText(StringInfo s, const Rows *r, const Finding *f)
{
	const char *text = r->source + f->first;
	size_t		n = f->last - f->first + 1;

	switch (f->rule)
	{
		case RULE_SYNTAX:
		case RULE_NESTING:
			/* the token it is at */
			if (!f->atEnd)
				appendBinaryStringInfo(s, r->source + f->aux, f->auxLast - f->aux + 1);
			break;
		case RULE_DIVISION_BY_ZERO:
			appendNormalised(s, text, n, "");
			break;
		default:
			appendBinaryStringInfo(s, text, n);
			break;
	}
}

static HTAB *
ordinalTable(MemoryContext context)
{
	HASHCTL		ctl = {};

	ctl.keysize = sizeof(uint64);
	ctl.entrysize = sizeof(Ordinal);
	ctl.hcxt = context;
	return hash_create("quarvel diagnostics fingerprints", 256, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
}

/*
 * The fingerprint of finding f, the next row: the rule, the function it
 * lies in (its name, and which definition of that name), the text it is
 * at, and how many problems of the same three came before it in that
 * function.  Rows come in source order, so a function's rows come
 * together; what lies elsewhere in the program counts for none of it.
 */
static Datum
fingerprint(Rows *r, const Finding *f)
{
	if (!r->inRegion || f->fnFirst != r->regionFirst)
	{
		r->inRegion = true;
		r->regionFirst = f->fnFirst;
		resetStringInfo(&r->regionKey);
		if (r->pinnedRegionLeft && f->fnFirst == r->pinnedRegionFirst)
		{
			/* row 1's function, come in its place: counted once, its ordinals go on */
			r->pinnedRegionLeft = false;
			r->generation = r->pinnedGeneration;
			appendBinaryStringInfo(&r->regionKey, r->pinnedRegionKey.data, r->pinnedRegionKey.len);
		}
		else if (f->fnFirst != noName)
		{
			NameKey		key = {r->source + f->fnFirst, f->fnLast - f->fnFirst + 1};
			bool		found;
			Definitions *d = (Definitions *) hash_search(r->definitions, &key, HASH_ENTER, &found);

			d->count = found ? d->count + 1 : 1;
			r->generation = ++r->generations;
			appendBinaryStringInfo(&r->regionKey, key.name, key.length);
			if (d->count > 1)
				appendStringInfo(&r->regionKey, "#%u", d->count);
		}
		else
			r->generation = ++r->generations;
		if (r->formingPinned)
		{
			r->pinnedRegionLeft = true;
			r->pinnedRegionFirst = f->fnFirst;
			r->pinnedGeneration = r->generation;
			resetStringInfo(&r->pinnedRegionKey);
			appendBinaryStringInfo(&r->pinnedRegionKey, r->regionKey.data, r->regionKey.len);
		}
		/* what the functions before held goes, now and then */
		if (hash_get_num_entries(r->ordinals) > 65536)
		{
			hash_destroy(r->ordinals);
			r->ordinals = ordinalTable(r->callContext);
		}
	}

	StringInfoData key;

	initStringInfo(&key);
	appendStringInfoString(&key, rules[f->rule].id);
	appendStringInfoChar(&key, '\0');
	appendBinaryStringInfo(&key, r->regionKey.data, r->regionKey.len);
	appendStringInfoChar(&key, '\0');
	appendFingerprintText(&key, r, f);

	uint64		hash = hash_bytes_extended((const unsigned char *) key.data, key.len, 0);
	bool		found;
	Ordinal    *o = (Ordinal *) hash_search(r->ordinals, &hash, HASH_ENTER, &found);

	if (!found || o->generation != r->generation)
	{
		o->generation = r->generation;
		o->count = 0;
	}
	o->count++;

	uint64		both[2] = {hash, o->count};
	uint64		print = hash_bytes_extended((const unsigned char *) both, sizeof(both), 0x71756172);
	char		hex[17];

	snprintf(hex, sizeof(hex), "%016llx", (unsigned long long) print);
	return PointerGetDatum(cstring_to_text(hex));
}

/* The row of finding f, the next one, into the result. */
static void
rowPut(Rows *r, const Finding *f)
{
	Datum		values[diagnosticColumnCount];
	bool		nulls[diagnosticColumnCount] = {};
	int32_t		line,
				col;
	MemoryContext previous = MemoryContextSwitchTo(r->rowContext);
	StringInfoData message;

	CHECK_FOR_INTERRUPTS();
	initStringInfo(&message);
	appendMessage(&message, r, f);
	values[0] = Int32GetDatum(++r->n);
	values[1] = r->severity[rules[f->rule].error];
	values[2] = r->ruleIds[f->rule];
	values[3] = PointerGetDatum(cstring_to_text_with_len(message.data, message.len));
	lineAndColumn(r->lines, f->first, &line, &col);
	values[4] = Int32GetDatum(line);
	values[5] = Int32GetDatum(col);
	lineAndColumn(r->lines, f->last, &line, &col);
	values[6] = Int32GetDatum(line);
	values[7] = Int32GetDatum(col);
	if (f->rule == RULE_SYNTAX)
		values[8] = expectedArray(r, f->expected);
	else
		nulls[8] = true;
	if (r->columns > 9)
	{
		if (r->fingerprints)
			values[9] = fingerprint(r, f);
		else
			nulls[9] = true;
	}
	tuplestore_putvalues(r->out, r->rsinfo->setDesc, values, nulls);
	MemoryContextSwitchTo(previous);
	MemoryContextReset(r->rowContext);
}

/* The finding of a problem the parse noted. */
static void
problemAdd(Findings *findings, const ParseProblem *p, size_t length)
{
	uint32_t	at = p->atEnd ? (uint32_t) length : p->first;
	Finding    *f = findingAdd(findings, p->kind == PROBLEM_SYNTAX ? RULE_SYNTAX : RULE_NESTING,
							   at, p->atEnd ? at : p->last);

	f->aux = p->first;
	f->auxLast = p->last;
	f->expected = p->expected;
	f->atEnd = p->atEnd;
	if (p->headFirst <= p->headLast)
	{
		f->fnFirst = p->headFirst;
		f->fnLast = p->headLast;
	}
}

namespace
{

/* A fix: the bytes first .. end - 1 (none for an insertion) replaced. */
typedef struct Fix
{
	uint32_t	first;
	uint32_t	end;
	char		mark;			/* the replacement: a mark inserted, or nothing */
	bool		safe;
} Fix;

}								/* namespace */

static inline uint32_t
codeBit(int32_t code)
{
	return UINT32_C(1) << (code - firstTokenCode);
}

/*
 * The fix of a finding, if it has one: for a syntax error where the one
 * mark the parser could take is ";", ")", "}" or "(" (besides "*" and "/",
 * which would go on an expression), that mark, inserted after the last
 * token before the error (safe: the parser takes it there); for an unused
 * variable, its declaration removed (unsafe: the program means something
 * else then, if its author meant to use it).
 */
static bool
fixOf(const Rows *r, const Finding *f, Fix *fix)
{
	if (f->rule == RULE_SYNTAX)
	{
		static const struct
		{
			int32_t		code;
			char		mark;
		}			marks[] = {{DG_SEP, ';'}, {DG_BCLOSE, ')'}, {DG_CBCLOSE, '}'}, {DG_BOPEN, '('}};
		uint32_t	operators = codeBit(DG_STAR) | codeBit(DG_BSLASH);
		int			found = -1;

		for (int i = 0; i < (int) lengthof(marks); i++)
			if (f->expected & codeBit(marks[i].code))
			{
				if (found >= 0)
					return false;
				found = i;
			}
		if (found < 0 || (f->expected & ~(codeBit(marks[found].code) | operators)) != 0)
			return false;

		/* after the last byte before the error that is not a blank */
		uint32_t	at = f->atEnd ? (uint32_t) r->length : f->aux;

		while (at > 0 && (r->source[at - 1] == ' ' || r->source[at - 1] == '\t' || r->source[at - 1] == '\n'))
			at--;
		*fix = {at, at, marks[found].mark, true};
		return true;
	}
	if (f->rule == RULE_UNUSED_VARIABLE && f->aux <= f->auxLast)
	{
		*fix = {f->aux, f->auxLast + 1, 0, false};
		return true;
	}
	return false;
}

static const ResultColumn fixColumns[] = {
	{"n", INT4OID}, {"rule", TEXTOID}, {"start_line", INT4OID}, {"start_col", INT4OID},
	{"end_line", INT4OID}, {"end_col", INT4OID}, {"replacement", TEXTOID}, {"safe", BOOLOID}
};
static constexpr int fixColumnCount = lengthof(fixColumns);

/* The fix of finding f, if it has one that overlaps none before: a row, or into the text fixed. */
static void
fixPut(Rows *r, const Finding *f)
{
	Fix			fix;

	CHECK_FOR_INTERRUPTS();
	if (!fixOf(r, f, &fix) || (r->output == OUTPUT_FIXED && !fix.safe && !r->unsafe))
		return;
	/* fixes never overlap, nor do two go in at one place */
	if (r->haveFix && (fix.first < r->fixEnd || (fix.first == fix.end && fix.first == r->fixEnd)))
		return;
	r->haveFix = true;
	r->fixEnd = fix.end;

	if (r->output == OUTPUT_FIXED)
	{
		appendBinaryStringInfo(&r->fixed, r->source + r->copied, fix.first - r->copied);
		if (fix.mark)
			appendStringInfoChar(&r->fixed, fix.mark);
		r->copied = fix.end;
		return;
	}

	Datum		values[fixColumnCount];
	bool		nulls[fixColumnCount] = {};
	int32_t		line,
				col;
	MemoryContext previous = MemoryContextSwitchTo(r->rowContext);
	char		mark[2] = {fix.mark, 0};

	values[0] = Int32GetDatum(++r->n);
	values[1] = r->ruleIds[f->rule];
	lineAndColumn(r->lines, fix.first, &line, &col);
	values[2] = Int32GetDatum(line);
	values[3] = Int32GetDatum(col);
	lineAndColumn(r->lines, fix.end, &line, &col);
	values[4] = Int32GetDatum(line);
	values[5] = Int32GetDatum(col);
	values[6] = PointerGetDatum(cstring_to_text(mark));
	values[7] = BoolGetDatum(fix.safe);
	tuplestore_putvalues(r->out, r->rsinfo->setDesc, values, nulls);
	MemoryContextSwitchTo(previous);
	MemoryContextReset(r->rowContext);
}

static bool
sameFinding(const Finding *x, const Finding *y)
{
	return x->first == y->first && x->last == y->last && x->rule == y->rule && x->aux == y->aux &&
		x->auxLast == y->auxLast && x->atEnd == y->atEnd;
}

/* The rows of the findings so far, sorted, but for the one given as row 1. */
static void
segmentPut(Rows *r, Findings *segment, SortTicks *ticks)
{
	qsort_arg(segment->items, segment->count, sizeof(Finding), findingOrder, ticks);
	for (size_t i = 0; i < segment->count; i++)
	{
		const Finding *f = &segment->items[i];

		if (r->output != OUTPUT_DIAGNOSTICS)
			fixPut(r, f);
		else if (r->pinnedLeft && sameFinding(f, &r->pinned))
			r->pinnedLeft = false;
		else
			rowPut(r, f);
	}
	segment->count = 0;
}

namespace
{

/* A call: what the recovering parse handed on and is not yet in rows. */
typedef struct Diagnoser
{
	Rows		rows;
	Checker		checker;
	Findings	segment;
	ParseProblem *problems;		/* noted and not yet in a segment, in order */
	size_t		problemCount;
	size_t		problemRoom;
	Findings	strays;			/* runs of stray bytes scanned and not yet in a segment */
	size_t		straysTaken;	/* of them, those in a segment */
	bool		strayRule;		/* 1.6: stray-character rows */
	bool		dropFollowing;	/* 1.6: no syntax error that follows from another (ParseProblem) */
	bool		noted;			/* a problem was noted: rows go to the result */
	Tuplestorestate *pending;	/* the rows before the first problem */
	MemoryContext batchContext; /* a batch's view, reset after it */
} Diagnoser;

}								/* namespace */

/*
 * The first problem: parse_check's error, row 1, before the rows already
 * formed (each numbered one more); from here on rows go to the result.
 */
static void
firstProblem(Diagnoser *d, const ParseProblem *p)
{
	Rows	   *r = &d->rows;
	int32_t		before = r->n;
	Findings	one = {};

	d->noted = true;
	if (r->output != OUTPUT_DIAGNOSTICS)
		return;					/* fixes come in the order of the text */
	problemAdd(&one, p, r->length);
	r->pinned = one.items[0];
	r->pinnedLeft = true;
	pfree(one.items);
	r->out = r->rsinfo->setResult;
	r->n = 0;
	r->formingPinned = true;
	rowPut(r, &r->pinned);
	r->formingPinned = false;

	TupleTableSlot *slot = MakeSingleTupleTableSlot(r->rsinfo->setDesc, &TTSOpsMinimalTuple);
	Datum		values[diagnosticColumnCount];
	bool		nulls[diagnosticColumnCount];

	while (tuplestore_gettupleslot(d->pending, true, false, slot))
	{
		CHECK_FOR_INTERRUPTS();
		slot_getallattrs(slot);
		memcpy(values, slot->tts_values, r->columns * sizeof(Datum));
		memcpy(nulls, slot->tts_isnull, r->columns * sizeof(bool));
		values[0] = Int32GetDatum(DatumGetInt32(values[0]) + 1);
		tuplestore_putvalues(r->out, r->rsinfo->setDesc, values, nulls);
	}
	ExecDropSingleTupleTableSlot(slot);
	tuplestore_end(d->pending);
	d->pending = nullptr;
	r->n = before + 1;
}

static void
onProblem(void *arg, const ParseProblem *p)
{
	Diagnoser  *d = (Diagnoser *) arg;

	/* the first problem never follows another */
	if (d->dropFollowing && p->follows)
		return;
	if (!d->noted)
		firstProblem(d, p);
	if (d->problemCount == d->problemRoom)
	{
		d->problemRoom = d->problemRoom ? 2 * d->problemRoom : 64;
		d->problems = (ParseProblem *) (d->problems
										? repalloc_huge(d->problems, d->problemRoom * sizeof(ParseProblem))
										: palloc(d->problemRoom * sizeof(ParseProblem)));
	}
	d->problems[d->problemCount++] = *p;
}

/* stray bytes side by side are one run, and one row */
static void
onStray(void *arg, uint32_t first, uint32_t last, uint32_t headFirst, uint32_t headLast)
{
	Diagnoser  *d = (Diagnoser *) arg;
	Findings   *s = &d->strays;

	if (!d->strayRule)
		return;
	if (s->count > d->straysTaken && s->items[s->count - 1].last + 1 == first)
	{
		s->items[s->count - 1].last = last;
		return;
	}

	Finding    *f = findingAdd(s, RULE_STRAY_CHARACTER, first, last);

	if (headFirst <= headLast)
	{
		f->fnFirst = headFirst;
		f->fnLast = headLast;
	}
}

/* the stray runs that start before before (or all), into the segment */
static void
straysInto(Diagnoser *d, uint32_t before)
{
	Findings   *s = &d->strays;

	for (; d->straysTaken < s->count && s->items[d->straysTaken].first < before; d->straysTaken++)
	{
		CHECK_FOR_INTERRUPTS();
		*findingAdd(&d->segment, RULE_STRAY_CHARACTER, 0, 0) = s->items[d->straysTaken];
	}
	/* what is left moves to the front, now and then */
	if (d->straysTaken > 0 && d->straysTaken * 2 >= s->count)
	{
		memmove(s->items, s->items + d->straysTaken, (s->count - d->straysTaken) * sizeof(Finding));
		s->count -= d->straysTaken;
		d->straysTaken = 0;
	}
}

/*
 * A batch of functions: each with the problems noted up to its end, its
 * findings lying within it, so that the rows of one function after the
 * other come in source order; at a run's end, the problems after them.
 */
static void
onFunctions(void *arg, const NodeStore *store, const int32_t *fndefs, int32_t count, bool runEnded,
			uint32_t settled)
{
	Diagnoser  *d = (Diagnoser *) arg;
	size_t		next = 0;

	if (count > 0)
	{
		MemoryContext previous = MemoryContextSwitchTo(d->batchContext);
		TreeView	view;

		viewBuild(&view, store, VIEW_CHILDREN);
		d->checker.view = &view;
		viewWalkInit(&d->checker.walk, &view);
		MemoryContextSwitchTo(previous);
		for (int32_t i = 0; i < count; i++)
		{
			uint32_t	end = storeSpan(store, fndefs[i])->last;

			for (; next < d->problemCount; next++)
			{
				const ParseProblem *p = &d->problems[next];

				if ((p->atEnd ? (uint32_t) d->rows.length : p->first) > end)
					break;
				CHECK_FOR_INTERRUPTS();
				problemAdd(&d->segment, p, d->rows.length);
			}
			straysInto(d, end);
			checkFunction(&d->checker, fndefs[i]);
			segmentPut(&d->rows, &d->segment, &d->checker.ticks);
		}
		d->checker.view = nullptr;
		MemoryContextReset(d->batchContext);
	}
	if (runEnded)
	{
		for (; next < d->problemCount; next++)
		{
			CHECK_FOR_INTERRUPTS();
			problemAdd(&d->segment, &d->problems[next], d->rows.length);
		}
		straysInto(d, settled);
		segmentPut(&d->rows, &d->segment, &d->checker.ticks);
	}
	/* what is left lies in the function in progress */
	memmove(d->problems, d->problems + next, (d->problemCount - next) * sizeof(ParseProblem));
	d->problemCount -= next;
}

/* the fingerprints' tables (fingerprint), in the current memory context */
static void
fingerprintsInit(Rows *r)
{
	HASHCTL		defined = {};

	r->fingerprints = true;
	initStringInfo(&r->regionKey);
	initStringInfo(&r->pinnedRegionKey);
	defined.keysize = sizeof(NameKey);
	defined.entrysize = sizeof(Definitions);
	defined.hash = nameKeyHash;
	defined.match = nameKeyMatch;
	defined.hcxt = CurrentMemoryContext;
	r->definitions = hash_create("quarvel diagnostics definitions", 256, &defined,
								 HASH_ELEM | HASH_FUNCTION | HASH_COMPARE | HASH_CONTEXT);
	r->ordinals = ordinalTable(CurrentMemoryContext);
}

/*
 * A call over source, in the current memory context (the call's): current
 * is 1.6's rules, rsinfo where the rows go (none for the text fixed)
 */
static void
diagnoserInit(Diagnoser *d, ReturnSetInfo *rsinfo, const char *source, size_t length, Lines *lines,
			  bool current, Output output)
{
	MemoryContext callContext = CurrentMemoryContext;
	HASHCTL		names = {};

	linesInit(lines, source, length);
	rowsInit(&d->rows, rsinfo, source, length, lines);
	d->rows.output = output;
	d->rows.out = rsinfo ? rsinfo->setResult : nullptr;
	/* 1.6's rules: 1.4's declaration keeps every value it gave */
	d->strayRule = current;
	d->dropFollowing = current;
	d->checker.constantDivisors = current;
	d->checker.source = source;
	d->checker.length = length;
	names.keysize = sizeof(NameKey);
	names.entrysize = sizeof(DefinedName);
	names.hash = nameKeyHash;
	names.match = nameKeyMatch;
	names.hcxt = callContext;
	d->checker.functionNames = hash_create("quarvel diagnostics function names", 256, &names,
										   HASH_ELEM | HASH_FUNCTION | HASH_COMPARE | HASH_CONTEXT);
	d->checker.findings = &d->segment;
	d->batchContext = AllocSetContextCreate(callContext, "quarvel diagnostics batch",
											ALLOCSET_DEFAULT_SIZES);
}

static void
diagnoserRun(Diagnoser *d, const char *source, size_t length)
{
	RecoverySink sink = {onProblem, onStray, onFunctions, d};

	recoverProgram(source, length, &sink);
}

extern "C" PGDLLEXPORT Datum
parse_diagnostics(PG_FUNCTION_ARGS)
{
	text	   *arg = PG_GETARG_TEXT_PP(0);
	const char *source = VARDATA_ANY(arg);
	size_t		length = VARSIZE_ANY_EXHDR(arg);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	/* 1.4's parse_diagnostics(text), 1.6's parse_diagnostics(text, boolean) */
	bool		current = PG_NARGS() > 1;
	static const int counts[] = {diagnosticColumnCount - 1};
	static const int currentCounts[] = {diagnosticColumnCount};

	InitMaterializedSRF(fcinfo, 0);
	if (current)
		checkResultColumns(rsinfo->setDesc, diagnosticColumns, currentCounts, 1,
						   "parse_diagnostics(text, boolean)");
	else
		checkResultColumns(rsinfo->setDesc, diagnosticColumns, counts, 1, "parse_diagnostics(text)");

	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel diagnostics",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	Diagnoser	d = {};
	Lines		lines;

	diagnoserInit(&d, rsinfo, source, length, &lines, current, OUTPUT_DIAGNOSTICS);
	d.rows.columns = current ? diagnosticColumnCount : diagnosticColumnCount - 1;
	if (current && PG_GETARG_BOOL(1))
		fingerprintsInit(&d.rows);

	/* the rows before the first problem wait: it comes first */
	MemoryContextSwitchTo(rsinfo->econtext->ecxt_per_query_memory);
	d.pending = tuplestore_begin_heap((rsinfo->allowedModes & SFRM_Materialize_Random) != 0,
									  false, work_mem);
	MemoryContextSwitchTo(callContext);
	d.rows.out = d.pending;

	diagnoserRun(&d, source, length);

	/* no problem of the parse: the rows are the result as they are */
	if (!d.noted)
	{
		tuplestore_end(rsinfo->setResult);
		rsinfo->setResult = d.pending;
	}

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	return (Datum) 0;
}

/* ----------------------------------------------------------------
 * parse_fixes(source text) -> SETOF one row per fix
 * apply_fixes(source text, unsafe boolean) -> the text with its fixes
 *
 * A fix replaces the bytes from its start up to (not including) its end:
 * an insertion starts and ends at one place.  The fixes of a text come in
 * its order and never overlap; applying them keeps every other byte.
 * ----------------------------------------------------------------
 */
extern "C" PGDLLEXPORT Datum
parse_fixes(PG_FUNCTION_ARGS)
{
	text	   *arg = PG_GETARG_TEXT_PP(0);
	const char *source = VARDATA_ANY(arg);
	size_t		length = VARSIZE_ANY_EXHDR(arg);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	static const int counts[] = {fixColumnCount};

	InitMaterializedSRF(fcinfo, 0);
	checkResultColumns(rsinfo->setDesc, fixColumns, counts, 1, "parse_fixes(text)");

	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel diagnostics",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	Diagnoser	d = {};
	Lines		lines;

	diagnoserInit(&d, rsinfo, source, length, &lines, true, OUTPUT_FIXES);
	diagnoserRun(&d, source, length);
	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	return (Datum) 0;
}

extern "C" PGDLLEXPORT Datum
apply_fixes(PG_FUNCTION_ARGS)
{
	text	   *arg = PG_GETARG_TEXT_PP(0);
	const char *source = VARDATA_ANY(arg);
	size_t		length = VARSIZE_ANY_EXHDR(arg);
	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel diagnostics",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	Diagnoser	d = {};
	Lines		lines;

	diagnoserInit(&d, nullptr, source, length, &lines, true, OUTPUT_FIXED);
	d.rows.unsafe = PG_GETARG_BOOL(1);
	initStringInfo(&d.rows.fixed);
	diagnoserRun(&d, source, length);
	appendBinaryStringInfo(&d.rows.fixed, source + d.rows.copied, length - d.rows.copied);
	MemoryContextSwitchTo(previous);

	text	   *result = cstring_to_text_with_len(d.rows.fixed.data, d.rows.fixed.len);

	MemoryContextDelete(callContext);
	PG_RETURN_TEXT_P(result);
}
