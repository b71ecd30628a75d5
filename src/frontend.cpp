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
 * in registers.  The parser that runs is codedParse (states.cpp, which
 * states.pl writes from bison's report of grammar.y's automaton and the
 * actions bison wrote into grammar.cpp): bison's states as code, the same
 * steps as bison's table-driven yyparse, which is compiled but not called.
 */
#include "nodestore.cpp"
#include "lexer.cpp"
#include "grammar.cpp"
#include "states.cpp"

/*
 * The parser once per mode, each with the scanner inside it and the mode a
 * constant, so that each copy's loop holds its own steps and no test of the
 * mode: a run that makes nodes or writes, a check (no node, no location),
 * a shape and the function summaries (frontend.h).
 */
template <RunMode mode>
static __attribute__((flatten, noinline)) int
parseIn(FrontRun *run)
{
	return codedParse(run, (yyscan_t) run, mode);
}

static int
parseOnce(FrontRun *run, RunMode mode)
{
	int			result = 0;

	run->errorAt = {0, 0};
	run->errorAtEnd = false;
	run->stackAllocFailed = false;
	lexerinit(run);
	switch (mode)
	{
		case MODE_NODES:
			result = parseIn<MODE_NODES>(run);
			break;
		case MODE_CHECK:
			result = parseIn<MODE_CHECK>(run);
			break;
		case MODE_SHAPE:
			result = parseIn<MODE_SHAPE>(run);
			break;
		case MODE_FUNCTIONS:
			result = parseIn<MODE_FUNCTIONS>(run);
			break;
		case MODE_VIEW:
			result = parseIn<MODE_VIEW>(run);
			break;
	}
	lexerfinish(run);
	return result;
}

void
frontParse(FrontRun *run)
{
	RunMode		mode = run->mode;

	/* a run that makes no node and writes nothing only needs the outcome */
	if (mode == MODE_NODES && !run->store && !run->output && !run->tokens)
		mode = MODE_CHECK;
	run->outcome = RUN_ACCEPTED;
	run->memory = CurrentMemoryContext;

	int			result = parseOnce(run, mode);

	/* a rejected check: the same run again, with locations, finds where it stopped */
	if (result != 0 && mode == MODE_CHECK)
		result = parseOnce(run, MODE_NODES);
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
	for (int code; (code = yylex(&value, &where, (yyscan_t) &run, MODE_NODES)) != 0;)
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
