/*
 * lexer.re
 *    The scanner of the source language.  It turns the source text into
 *    tokens, makes a leaf node for every type keyword, identifier and
 *    constant (every other token is a mark, which a MODE_FUNCTIONS run's
 *    sink may keep, frontend.h), and writes every byte that starts no token
 *    to standard output (in a run with output; frontTokens lists such bytes
 *    as tokens instead).
 *
 * re2c turns the rules below into direct code: the automaton's states are
 * places in yylex and its steps are jumps, with no table to read per byte.
 * The scanner is reentrant: everything it keeps lives in the run it scans
 * for (FrontRun's scanner fields: yytext, yyleng, the buffer and where it
 * stands), and its buffer comes from the run's memory context.  The parser
 * calls it through yylex, compiled in the same unit (frontend.cpp) so that
 * it is put into the parser's loop.
 */
#include <cstdio>
#include <cstring>

extern "C" {
#include "postgres.h"
#include "miscadmin.h"
#include "utils/memutils.h"
}

#include "frontend.h"
#include "grammar.hpp"

/*
 * The buffer: the bytes of the text (then its tail) handed to the scanner
 * and not yet behind the current match, followed by one NUL, the sentinel
 * that sends the automaton to refill.  A refill copies the next block of at
 * most readBlock bytes; a match that is still going on when the block ends
 * is kept whole, in place or moved to the buffer's start, and the buffer
 * doubles when the match fills half of it (up to the size of the whole
 * input), so a token of n bytes costs O(n) however long it is.  All of it
 * is size_t arithmetic: a token may be as long as the text.  The automaton goes on from where it was: no byte is
 * scanned twice.
 */
static constexpr size_t firstBuffer = 64 * 1024;
static constexpr size_t readBlock = 16 * 1024;
static_assert(readBlock <= firstBuffer / 2, "a block fits beside half a buffer");

static inline size_t inputSize(const FrontRun *run);
static bool refill(FrontRun *run);
static void tokenAdd(TokenList *tokens, int32_t code, uint32_t first, uint32_t last);

/* a token that makes no leaf, to the marks of a sink that keeps them (frontend.h) */
static inline void
markAdd(FunctionSink *sink, int32_t code, const YYLTYPE &where)
{
	TokenList  *marks = sink->marks;

	if (!marks)
		return;
	if (likely(marks->count < marks->room))
		marks->items[marks->count++] = {code, where.first, where.last};
	else
		tokenAdd(marks, code, where.first, where.last);
}

/*
 * every match: where it lies in the text.  The location is written in one
 * 8-byte store, because the parser copies it with one 8-byte load right
 * after the token returns: two 4-byte stores would make that load wait
 * until they reached the cache, once per token.
 */
static_assert(sizeof(Location) == sizeof(uint64_t), "a location is one word");

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define LOCATION_WORD(first, last) ((uint64_t) (first) | (uint64_t) (last) << 32)
#else
#define LOCATION_WORD(first, last) ((uint64_t) (first) << 32 | (uint64_t) (last))
#endif

static inline void
locate(YYLTYPE *where, uint32_t first, uint32_t last)
{
	uint64_t	word = LOCATION_WORD(first, last);

	memcpy(where, &word, sizeof word);
}

/*
 * The scanner, called by the parser for each token: the token's code, or 0
 * at the end of the input (and at every call after it).  The value of a
 * leaf-making token is its leaf as the run's mode wants it (newLeaf); every
 * token's location is the offsets of its first and last byte.  The mode is
 * a constant where the parser is compiled: a check or a shape writes no
 * location (a shape with a view's parts, only a leaf's).
 *
 * The cursor and the limit are yylex's own while it runs (registers); the
 * run holds them between calls.  A match's offset in the text is its
 * address less origin, the address the text's first byte would have in the
 * buffer.
 */
static inline __attribute__((always_inline)) int
yylex(YYSTYPE *value, YYLTYPE *where, yyscan_t scanner, RunMode mode)
{
	FrontRun   *run = (FrontRun *) scanner;
	const char *cursor = run->cursor;
	const char *limit = run->limit;
	uintptr_t	origin = run->origin;
	const char *tok;

/* a refill moves the buffer: the match, the cursor and the limit with it */
#define REFILL() \
	(run->yytext = tok, run->cursor = cursor, refill(run) \
	 ? (tok = run->yytext, cursor = run->cursor, limit = run->limit, origin = run->origin, true) \
	 : false)

/* the token just matched: its location (a mark for the sink that keeps them), and its code returned */
#define TOKEN(token) \
	do { \
		if (modeLocates(mode)) \
			locate(where, (uint32_t) ((uintptr_t) tok - origin), \
				   (uint32_t) ((uintptr_t) cursor - origin - 1)); \
		if (mode == MODE_FUNCTIONS) \
			markAdd(run->functions, (token), *where); \
		RETURN_AFTER(token); \
	} while (0)
/* ... where the next match starts kept for the next call (a refill alone reads yytext) */
#define RETURN_AFTER(token) \
	do { \
		run->cursor = cursor; \
		return (token); \
	} while (0)

/* ... and its leaf, as the run's mode wants it (newLeaf, grammar.y) */
#define LEAF(kind, token) \
	do { \
		if (modeLocatesLeaves(mode)) \
			locate(where, (uint32_t) ((uintptr_t) tok - origin), \
				   (uint32_t) ((uintptr_t) cursor - origin - 1)); \
		*value = newLeaf(run, mode, (kind), tok, (size_t) (cursor - tok), *where); \
		RETURN_AFTER(token); \
	} while (0)

/* a byte that starts no token: written out, or listed as a token of its own */
#define STRAY() \
	do { \
		if (run->output) \
			putc(*tok, stdout); \
		if (run->tokens) \
		{ \
			uint32_t	at_ = (uint32_t) ((uintptr_t) tok - origin); \
			tokenAdd(run->tokens, strayToken, at_, at_); \
		} \
	} while (0)

	for (;;)
	{
		tok = cursor;
		/*!re2c
			re2c:api:style = free-form;
			re2c:define:YYCTYPE = "unsigned char";
			re2c:define:YYCURSOR = cursor;
			re2c:define:YYLIMIT = limit;
			re2c:define:YYPEEK = "*(const unsigned char *) cursor";
			re2c:define:YYSKIP = "++cursor;";
			re2c:define:YYFILL = "REFILL()";
			re2c:eof = 0;
			re2c:flags:utf-8 = 0;

			letter = [A-Za-z];
			digit = [0-9];
			blank = [\t\n ];

			"int"		{ LEAF(KIND_INT, INT); }
			"void"		{ LEAF(KIND_VOID, VOID); }
			"float"		{ LEAF(KIND_FLOAT, FLOAT); }
			"loop"		{ TOKEN(LOOP); }
			"end"		{ TOKEN(END); }
			";"			{ TOKEN(SEP); }
			"."			{ TOKEN(EOFF); }
			"("			{ TOKEN(BOPEN); }
			")"			{ TOKEN(BCLOSE); }
			"{"			{ TOKEN(CBOPEN); }
			"}"			{ TOKEN(CBCLOSE); }
			"*"			{ TOKEN(STAR); }
			"/"			{ TOKEN(BSLASH); }
			"="			{ TOKEN(EQ); }
			"return"	{ TOKEN(RET); }
			letter (letter | digit)*			{ LEAF(KIND_ID, IDENT); }
			digit+								{ LEAF(KIND_INTCONST, INTCONST); }
			['] letter (letter | digit)* [']	{ LEAF(KIND_STRCONST, STRCONST); }
			['] letter (letter | digit)*		{
				/*
				 * A quote that closes no string: it starts no token, and the
				 * rest is scanned again.  With this rule the automaton never
				 * backs up, so it need not note accepting states as it goes.
				 */
				cursor = tok + 1;
				STRAY();
				continue;
			}
			blank+		{ continue; }
			*			{ STRAY(); continue; }
			$			{
				run->atEnd = true;
				run->yytext = tok;
				run->yyleng = 0;
				run->cursor = cursor;
				return 0;
			}
		*/
	}
#undef REFILL
#undef TOKEN
#undef RETURN_AFTER
#undef LEAF
#undef STRAY
}


/*
 * The next block of the source text (the run's text, then its tail) into
 * the buffer after what it holds, keeping the match in progress, which
 * starts at run->yytext.  false when the input is all read.  This is where
 * a long scan notices a cancel request or a statement timeout.
 */
static inline size_t
inputSize(const FrontRun *run)
{
	return run->textLength + run->tailLength;
}

static bool
refill(FrontRun *run)
{
	size_t		left = (run->textLength - run->textRead) + (run->tailLength - run->tailRead);
	size_t		n = left < readBlock ? left : readBlock;

	if (n == 0)
		return false;
	CHECK_FOR_INTERRUPTS();

	char	   *buffer = run->buffer;
	size_t		keep = (size_t) (run->limit - run->yytext);
	size_t		used = (size_t) (run->limit - buffer);

	if (used + n > run->bufferSize)
	{
		size_t		size = run->bufferSize;
		char	   *to = buffer;

		/*
		 * a match of half the buffer or more: a buffer twice the size, but
		 * none larger than the whole input, which a move then makes room for
		 */
		while (keep + n > size / 2)
			size *= 2;
		if (size > inputSize(run))
			size = Max(inputSize(run), run->bufferSize);
		if (size != run->bufferSize)
			to = (char *) MemoryContextAllocHuge(run->memory, size + 1);
		memmove(to, run->yytext, keep);
		/* every address in the buffer moves by the same amount */
		run->origin += (uintptr_t) to - (uintptr_t) run->yytext;
		run->cursor = to + (run->cursor - run->yytext);
		run->yytext = to;
		run->limit = to + keep;
		if (to != buffer)
		{
			pfree(buffer);
			run->buffer = to;
			run->bufferSize = size;
		}
	}

	/* the bytes, from the text and then from the tail */
	char	   *to = run->limit;
	size_t		fromText = run->textLength - run->textRead;

	if (fromText > n)
		fromText = n;
	memcpy(to, run->text + run->textRead, fromText);
	run->textRead += fromText;
	if (n > fromText)
	{
		memcpy(to + fromText, run->tail + run->tailRead, n - fromText);
		run->tailRead += n - fromText;
	}
	run->limit = to + n;
	*run->limit = '\0';
	return true;
}

static void
tokenAdd(TokenList *tokens, int32_t code, uint32_t first, uint32_t last)
{
	if (tokens->count == tokens->room)
	{
		size_t		room = tokens->room ? tokens->room * 2 : 256;

		tokens->items = (Token *) (tokens->items
								   ? repalloc_huge(tokens->items, room * sizeof(Token))
								   : palloc_extended(room * sizeof(Token), MCXT_ALLOC_HUGE));
		tokens->room = room;
	}
	tokens->items[tokens->count++] = {code, first, last};
}

/*
 * The scanner of a run, over its text then its tail, with nothing read yet:
 * node ids start at 0, and the first match at the text's first byte.
 */
static void
lexerinit(FrontRun *run)
{
	run->nextId = 0;
	run->textRead = run->tailRead = 0;
	run->atEnd = false;
	/* a short input: a buffer that just holds it, never to grow */
	run->bufferSize = Min(firstBuffer, inputSize(run));
	run->buffer = (char *) MemoryContextAlloc(run->memory, run->bufferSize + 1);
	run->buffer[0] = '\0';
	run->limit = run->buffer;
	run->cursor = run->yytext = run->buffer;
	run->yyleng = 0;
	run->origin = (uintptr_t) run->buffer;
}

static void
lexerfinish(FrontRun *run)
{
	pfree(run->buffer);
	run->buffer = run->limit = nullptr;
	run->cursor = run->yytext = nullptr;
}
