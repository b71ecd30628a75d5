/*
 * frontend.cpp
 *    The front end's entry points: a parse run over a text (frontParse) and
 *    the scanner alone (frontTokens), each in three steps, as the server's
 *    own grammars run: make the run's scanner, parse or scan, finish.
 *
 * The scanner and the parser (generated from lexer.l and grammar.y) are
 * compiled here, in one unit, so that the compiler puts the scanner into
 * the parser's loop: no call per token, and the token's value and location
 * stay in registers.
 */
#include "lexer.cpp"
#include "grammar.cpp"

void
frontParse(FrontRun *run)
{
	run->outcome = RUN_ACCEPTED;
	run->errorAt = {0, 0};
	run->errorAtEnd = false;
	run->stackAllocFailed = false;
	run->memory = CurrentMemoryContext;
	lexerinit(run);

	int			result = yyparse(run, (yyscan_t) run->scanner);

	lexerfinish(run);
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
	YYLTYPE		where;

	run.text = text;
	run.textLength = length;
	run.tail = "";
	run.spanLimit = length;
	run.tokens = tokens;
	run.memory = CurrentMemoryContext;
	lexerinit(&run);
	for (int code; (code = yylex(&value, &where, (yyscan_t) run.scanner)) != 0;)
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
