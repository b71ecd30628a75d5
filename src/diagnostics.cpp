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
 * the error parse_check names for a rejected program is always row 1.  Like
 * the other functions of one program text, a call works in memory of its
 * own, deleted before it returns, and writes nothing.
 */
#include <cstdlib>
#include <cstring>

#include "recovery.hpp"
#include "rows.h"
#include "trees.h"

extern "C" {
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(parse_diagnostics);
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
	RULE_COUNT
};

typedef struct Rule
{
	const char *id;
	bool		error;			/* severity error, else warning */
} Rule;

static constexpr Rule rules[RULE_COUNT] = {
	{"syntax", true},
	{"nesting", true},
	{"undefined-name", false},
	{"unused-variable", false},
	{"unused-parameter", false},
	{"duplicate-declaration", false},
	{"duplicate-function", true},
	{"division-by-zero", false},
};

/* One problem, before its row is formed. */
typedef struct Finding
{
	uint32_t	first;			/* where it lies: offsets of its first and last byte */
	uint32_t	last;
	RuleId		rule;
	bool		pinned;			/* the error parse_check names: row 1 */
	uint32_t	expected;		/* a syntax error's tokens (ParseProblem) */
	char	   *message;
} Finding;

typedef struct Findings
{
	Finding    *items;
	size_t		count;
	size_t		room;
} Findings;

static Finding *
findingAdd(Findings *f, RuleId rule, uint32_t first, uint32_t last)
{
	if (f->count == f->room)
	{
		f->room = f->room ? 2 * f->room : 16;
		f->items = (Finding *) (f->items ? repalloc_huge(f->items, f->room * sizeof(Finding))
								: palloc(f->room * sizeof(Finding)));
	}
	Finding    *item = &f->items[f->count++];

	*item = {first, last, rule, false, 0, nullptr};
	return item;
}

static int
findingOrder(const void *a, const void *b)
{
	const Finding *x = (const Finding *) a;
	const Finding *y = (const Finding *) b;
	int			c;

	if (x->pinned != y->pinned)
		return x->pinned ? -1 : 1;
	if (x->first != y->first)
		return x->first < y->first ? -1 : 1;
	if ((c = strcmp(rules[x->rule].id, rules[y->rule].id)) != 0)
		return c;
	if (x->last != y->last)
		return x->last < y->last ? -1 : 1;
	return strcmp(x->message, y->message);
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

typedef struct NameRef
{
	const char *name;
	int32_t		node;			/* the ID leaf */
	uint32_t	at;				/* its first byte */
	NameRole	role;
} NameRef;

static int
nameOrder(const void *a, const void *b)
{
	const NameRef *x = (const NameRef *) a;
	const NameRef *y = (const NameRef *) b;
	int			c = strcmp(x->name, y->name);

	if (c != 0)
		return c;
	return x->at < y->at ? -1 : x->at > y->at;
}

typedef struct Checker
{
	const TreeView *view;
	ViewWalk	walk;
	const Lines *lines;
	Findings   *findings;
	NameRef    *names;			/* room for every node of the store */
	size_t		nameCount;
} Checker;

static void
nameAdd(Checker *c, int32_t node, NameRole role)
{
	if (viewKind(c->view, node) != KIND_ID)
		return;
	c->names[c->nameCount++] = {viewText(c->view, node), node,
								storeSpan(c->view->store, node)->first, role};
}

/*
 * A finding at node, a leaf: before, the leaf's text quoted, after, and
 * the place of node earlier when there is one.
 */
static void
report(Checker *c, RuleId rule, int32_t node, const char *before, const char *after,
	   int32_t earlier)
{
	const NodeStore *store = c->view->store;
	const Span *span = storeSpan(store, node);
	Finding    *f = findingAdd(c->findings, rule, span->first, span->last);
	const char *name = viewText(c->view, node);
	StringInfoData s;

	initStringInfo(&s);
	appendStringInfoString(&s, before);
	appendQuoted(&s, name, strlen(name));
	appendStringInfoString(&s, after);
	if (earlier >= 0)
	{
		int32_t		line,
					col;

		lineAndColumn(c->lines, storeSpan(store, earlier)->first, &line, &col);
		appendStringInfo(&s, " at line %d, column %d", line, col);
	}
	f->message = s.data;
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
					report(c, RULE_DIVISION_BY_ZERO, divisor, "division by zero: ", "", -1);
			}
		}
	}
}

/* The rules of one function, fn a fndef that the parse completed. */
static void
checkFunction(Checker *c, int32_t fn)
{
	const TreeView *v = c->view;
	const char *function = viewText(v, viewChild(v, fn, FIELD_NAME));

	c->nameCount = 0;
	nameAdd(c, viewChild(v, viewChild(v, fn, FIELD_PARAMETER), FIELD_NAME), NAME_PARAMETER);
	walk(c, viewChild(v, fn, FIELD_BODY), false);
	walk(c, viewChild(v, fn, FIELD_RESULT), true);
	qsort(c->names, c->nameCount, sizeof(NameRef), nameOrder);

	StringInfoData notDeclared;

	initStringInfo(&notDeclared);
	appendStringInfoString(&notDeclared, " is not declared in function ");
	appendQuoted(&notDeclared, function, strlen(function));

	for (size_t from = 0, to; from < c->nameCount; from = to)
	{
		const NameRef *declared = nullptr;
		bool		used = false;

		CHECK_FOR_INTERRUPTS();

		for (to = from; to < c->nameCount && strcmp(c->names[to].name, c->names[from].name) == 0; to++)
		{
			const NameRef *r = &c->names[to];

			if (r->role == NAME_USE)
				used = true;
			else if (!declared)
				declared = r;
			else
				report(c, RULE_DUPLICATE_DECLARATION, r->node, "", " is already declared",
					   declared->node);
		}
		if (!declared)
		{
			for (size_t i = from; i < to; i++)
				report(c, RULE_UNDEFINED_NAME, c->names[i].node, "", notDeclared.data, -1);
		}
		else if (!used && declared->role == NAME_PARAMETER)
			report(c, RULE_UNUSED_PARAMETER, declared->node, "parameter ", " is never used", -1);
		else if (!used)
			report(c, RULE_UNUSED_VARIABLE, declared->node, "variable ", " is never used", -1);
	}
	pfree(notDeclared.data);
}

/* A second definition of a function name: the later ones, at their names. */
static void
checkFunctionNames(Checker *c, const RecoveredProgram *program)
{
	c->nameCount = 0;
	for (int32_t i = 0; i < program->functionCount; i++)
		nameAdd(c, viewChild(c->view, program->functions[i], FIELD_NAME), NAME_VARIABLE);
	qsort(c->names, c->nameCount, sizeof(NameRef), nameOrder);
	for (size_t i = 1; i < c->nameCount; i++)
	{
		size_t		first = i - 1;

		while (i < c->nameCount && strcmp(c->names[i].name, c->names[first].name) == 0)
			report(c, RULE_DUPLICATE_FUNCTION, c->names[i++].node, "function ",
				   " is already defined", c->names[first].node);
	}
}

/* ----------------------------------------------------------------
 * parse_diagnostics(source text) -> SETOF one row per problem
 * ----------------------------------------------------------------
 */
static const ResultColumn diagnosticColumns[] = {
	{"n", INT4OID}, {"severity", TEXTOID}, {"rule", TEXTOID}, {"message", TEXTOID},
	{"start_line", INT4OID}, {"start_col", INT4OID}, {"end_line", INT4OID}, {"end_col", INT4OID},
	{"expected", TEXTARRAYOID}
};
static constexpr int diagnosticColumnCount = lengthof(diagnosticColumns);

/* the token codes a syntax error may expect, in the byte order of their kinds' names */
static int
codeOrder(const void *a, const void *b)
{
	return strcmp(tokenKindName(*(const int32_t *) a), tokenKindName(*(const int32_t *) b));
}

static constexpr int expectedCodes = 32;

extern "C" PGDLLEXPORT Datum
parse_diagnostics(PG_FUNCTION_ARGS)
{
	text	   *arg = PG_GETARG_TEXT_PP(0);
	const char *source = VARDATA_ANY(arg);
	size_t		length = VARSIZE_ANY_EXHDR(arg);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	static const int counts[] = {diagnosticColumnCount};

	InitMaterializedSRF(fcinfo, 0);
	checkResultColumns(rsinfo->setDesc, diagnosticColumns, counts, 1, "parse_diagnostics(text)");

	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel diagnostics",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	RecoveredProgram program;
	Findings	findings = {};
	Lines		lines;

	recoverProgram(&program, source, length);
	linesInit(&lines, source, length);

	/* what the parse found: the first is parse_check's */
	for (int32_t i = 0; i < program.problemCount; i++)
	{
		const ParseProblem *p = &program.problems[i];
		uint32_t	at = p->atEnd ? (uint32_t) length : p->first;
		Finding    *f = findingAdd(&findings, p->kind == PROBLEM_SYNTAX ? RULE_SYNTAX : RULE_NESTING,
								   at, p->atEnd ? at : p->last);
		StringInfoData s;
		int32_t		line,
					col;

		lineAndColumn(&lines, at, &line, &col);
		initStringInfo(&s);
		appendRejection(&s, p->kind == PROBLEM_SYNTAX ? RUN_SYNTAX_ERROR : RUN_STACK_EXHAUSTED,
						line, col, source, {p->first, p->last}, p->atEnd);
		f->message = s.data;
		f->expected = p->expected;
		f->pinned = i == 0;
	}

	/* the rules past the grammar, on every function the parse completed */
	TreeView	view;
	Checker		checker = {};

	viewBuild(&view, program.store, VIEW_CHILDREN);
	checker.view = &view;
	viewWalkInit(&checker.walk, &view);
	checker.lines = &lines;
	checker.findings = &findings;
	checker.names = (NameRef *) palloc_extended(((size_t) program.store->count + 1) * sizeof(NameRef),
												MCXT_ALLOC_HUGE);
	for (int32_t i = 0; i < program.functionCount; i++)
	{
		CHECK_FOR_INTERRUPTS();
		checkFunction(&checker, program.functions[i]);
	}
	checkFunctionNames(&checker, &program);

	qsort(findings.items, findings.count, sizeof(Finding), findingOrder);

	/* the rows */
	int32_t		codes[expectedCodes];
	int			codeCount = 0;
	Datum		severity[2] = {PointerGetDatum(cstring_to_text("warning")),
							   PointerGetDatum(cstring_to_text("error"))};

	for (int32_t code = firstTokenCode; code < firstTokenCode + expectedCodes; code++)
		if (strcmp(tokenKindName(code), "?") != 0)
			codes[codeCount++] = code;
	qsort(codes, codeCount, sizeof(int32_t), codeOrder);

	for (size_t i = 0; i < findings.count; i++)
	{
		const Finding *f = &findings.items[i];
		Datum		values[diagnosticColumnCount];
		bool		nulls[diagnosticColumnCount] = {};
		int32_t		line,
					col;

		if ((i & 1023) == 1023)
			CHECK_FOR_INTERRUPTS();
		values[0] = Int32GetDatum((int32_t) i + 1);
		values[1] = severity[rules[f->rule].error];
		values[2] = PointerGetDatum(cstring_to_text(rules[f->rule].id));
		values[3] = PointerGetDatum(cstring_to_text(f->message));
		lineAndColumn(&lines, f->first, &line, &col);
		values[4] = Int32GetDatum(line);
		values[5] = Int32GetDatum(col);
		lineAndColumn(&lines, f->last, &line, &col);
		values[6] = Int32GetDatum(line);
		values[7] = Int32GetDatum(col);
		if (f->rule == RULE_SYNTAX)
		{
			Datum		names[expectedCodes];
			int			n = 0;

			for (int j = 0; j < codeCount; j++)
				if (f->expected & (UINT32_C(1) << (codes[j] - firstTokenCode)))
					names[n++] = PointerGetDatum(cstring_to_text(tokenKindName(codes[j])));
			values[8] = PointerGetDatum(construct_array(names, n, TEXTOID, -1, false, TYPALIGN_INT));
		}
		else
			nulls[8] = true;
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	return (Datum) 0;
}
