/*
 * frontend.cpp
 *    The front end's entry points: a parse run over a text (frontParse) and
 *    the scanner alone (frontTokens), each in three steps, as the server's
 *    own grammars run: make the run's scanner, parse or scan, finish.
 *
 * The scanner and the parser (generated from lexer.re and grammar.y) and
 * the node store (nodestore.cpp) are compiled here, in one unit, so that
 * the compiler puts the scanner and the making of a node into the parser's
 * loop: no call per token or node, and the token's value and location stay
 * in registers.
 */
#include "nodestore.cpp"
#include "lexer.cpp"
#include "grammar.cpp"

/*
 * The parser twice, each with the scanner inside it: for a run that makes
 * nodes or writes, and for a check, which makes no node and keeps no
 * location (checkOnly a constant in each, so its tests are compiled away).
 */
static __attribute__((flatten, noinline)) int
parseFull(FrontRun *run)
{
	return yyparse(run, (yyscan_t) run, false);
}

static __attribute__((flatten, noinline)) int
parseCheckOnly(FrontRun *run)
{
	return yyparse(run, (yyscan_t) run, true);
}

static int
parseOnce(FrontRun *run, bool checkOnly)
{
	run->errorAt = {0, 0};
	run->errorAtEnd = false;
	run->stackAllocFailed = false;
	lexerinit(run);

	int			result = checkOnly ? parseCheckOnly(run) : parseFull(run);

	lexerfinish(run);
	return result;
}

void
frontParse(FrontRun *run)
{
	/* a run that makes no node and writes nothing only needs the outcome */
	bool		checkOnly = !run->store && !run->output && !run->tokens;

	run->outcome = RUN_ACCEPTED;
	run->memory = CurrentMemoryContext;

	int			result = parseOnce(run, checkOnly);

	/* a rejected program: the same run again finds where it stopped */
	if (result != 0 && checkOnly)
		result = parseOnce(run, false);
	if (result == 1)
		run->outcome = RUN_SYNTAX_ERROR;
	else if (result == 2)
		run->outcome = run->stackAllocFailed ? RUN_OUT_OF_MEMORY : RUN_STACK_EXHAUSTED;
}

void
frontTokens(const char *text, size_t length, TokenList *tokens)
{
	FrontRun	run = {};
	YYSTYPE		value;
	YYLTYPE		where(0, UINT32_MAX);

	run.text = text;
	run.textLength = length;
	run.tail = "";
	run.spanLimit = length;
	run.tokens = tokens;
	run.memory = CurrentMemoryContext;
	lexerinit(&run);
	for (int code; (code = yylex(&value, &where, (yyscan_t) &run, false)) != 0;)
		tokenAdd(tokens, code, where.first, where.last);
	lexerfinish(&run);
}

const char *
tokenKindName(int32_t code)
{
	switch (code)
	{
		case VOID: return "void";
		case FLOAT: return "float";
		case INT: return "int";
		case IDENT: return "ID";
		case SEP: return ";";
		case EOFF: return ".";
		case RET: return "return";
		case EQ: return "=";
		case BSLASH: return "/";
		case BOPEN: return "(";
		case BCLOSE: return ")";
		case CBOPEN: return "{";
		case CBCLOSE: return "}";
		case LOOP: return "loop";
		case END: return "end";
		case INTCONST: return "INTCONST";
		case STRCONST: return "STRCONST";
		case STAR: return "*";
		case strayToken: return "stray";
	}
	return "?";
}
