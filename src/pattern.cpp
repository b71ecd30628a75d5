/*
 * pattern.cpp
 *    The pattern language's compiler: a query's text into a Pattern
 *    (search.h).  The grammar (doc/guide.md, "Searching code"):
 *
 *      query     = pattern { predicate }
 *      pattern   = ( node | "[" pattern { pattern } "]" | "_" ) { capture }
 *      node      = "(" kind { element } ")" | "(" kind string ")"
 *      element   = "!" field
 *                | [ "..." ] [ field ":" ] pattern [ quantifier { capture } ]
 *      quantifier = "?" | "*" | "+"
 *      capture   = "@" name
 *      predicate = "(" ( "#eq?" | "#not-eq?" ) capture ( string | capture ) ")"
 *                | "(" "#match?" capture string ")"
 *                | "(" "#operator?" capture ( "\"*\"" | "\"/\"" ) ")"
 *
 *    kind is a nodename or "_"; a string is in double quotes, with \" \\
 *    \n and \t; blanks and ";" comments to the end of a line separate
 *    tokens.  A mistake is an ERROR with SQLSTATE 42601 that names where
 *    in the pattern it is and what was expected there.  A pattern past the
 *    limits below (patternMaxCaptures captures written, a chain of
 *    patternMaxChain patterns) is an ERROR with SQLSTATE 54000.
 */
#include <cstring>

#include "search.h"

extern "C" {
#include "common/hashfn.h"
#include "lib/stringinfo.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/builtins.h"
}

namespace
{

typedef struct Parser
{
	const char *text;
	size_t		length;
	size_t		at;
	Pattern    *pattern;
	int			captureRoom;
	int			predicateRoom;
	int			requiredRoom;
	int			capturesWritten;	/* every @name, a name written twice counted twice */
	int			depth;			/* patterns being read, one inside another */
	/* capture names by hash: a capture number + 1 per slot, 0 empty */
	int		   *slots;
	int			slotCount;		/* a power of 2, at least twice captureCount */
} Parser;

}								/* namespace */

/* In loops over the pattern's characters: a pattern may be up to 1 GB */
static inline void
characterTick(size_t at)
{
	if ((at & 0xffff) == 0)
		CHECK_FOR_INTERRUPTS();
}

/* ----------------------------------------------------------------
 * Errors
 * ----------------------------------------------------------------
 */

/* Where offset lies: "column C", or "line L, column C" past the first line */
static char *
placeOf(const Parser *p, size_t offset)
{
	int			line = 1;
	size_t		lineStart = 0;

	for (size_t i = 0; i < offset && i < p->length; i++)
		if (characterTick(i), p->text[i] == '\n')
		{
			line++;
			lineStart = i + 1;
		}

	int			col = pg_mbstrlen_with_len(p->text + lineStart, (int) (offset - lineStart)) + 1;

	return line == 1 ? psprintf("column %d", col) : psprintf("line %d, column %d", line, col);
}

/* What lies at offset, for a message: a token's first characters or "end of pattern" */
static char *
foundAt(const Parser *p, size_t offset)
{
	if (offset >= p->length)
		return pstrdup("end of pattern");

	size_t		n = 0;

	while (offset + n < p->length && n < 20 && !strchr(" \t\r\n()[]", p->text[offset + n]))
		n++;
	if (n == 0)
		n = 1;
	n = pg_mbcliplen(p->text + offset, (int) n, (int) n);
	if (n == 0)
		n = Min((size_t) pg_mblen(p->text + offset), p->length - offset);
	/* a string shows in its own quotes */
	return p->text[offset] == '"' ? psprintf("%.*s", (int) n, p->text + offset)
		: psprintf("\"%.*s\"", (int) n, p->text + offset);
}

static void
expected(const Parser *p, size_t offset, const char *what) pg_attribute_noreturn();

static void
expected(const Parser *p, size_t offset, const char *what)
{
	ereport(ERROR,
			(errcode(ERRCODE_SYNTAX_ERROR),
			 errmsg("invalid pattern at %s: expected %s, found %s", placeOf(p, offset), what,
					foundAt(p, offset))));
	pg_unreachable();
}

/* ----------------------------------------------------------------
 * Tokens
 * ----------------------------------------------------------------
 */
static void
skipBlanks(Parser *p)
{
	while (p->at < p->length)
	{
		char		c = p->text[p->at];

		characterTick(p->at);
		if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
			p->at++;
		else if (c == ';')
			while (p->at < p->length && p->text[p->at] != '\n')
				characterTick(++p->at);
		else
			break;
	}
}

static bool
peekChar(Parser *p, char c)
{
	skipBlanks(p);
	return p->at < p->length && p->text[p->at] == c;
}

static bool
acceptChar(Parser *p, char c)
{
	if (!peekChar(p, c))
		return false;
	p->at++;
	return true;
}

static bool
isNameChar(char c, bool first)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'
		|| (!first && ((c >= '0' && c <= '9') || c == '-'));
}

/* A name at the current place (after blanks); its length, 0: none */
static size_t
nameLength(Parser *p)
{
	size_t		n = 0;

	skipBlanks(p);
	while (p->at + n < p->length && isNameChar(p->text[p->at + n], n == 0))
		characterTick(++n);
	return n;
}

/* A string in double quotes at the current place, unescaped */
static char *
readString(Parser *p, int32_t *length)
{
	StringInfoData s;
	size_t		start = p->at;

	initStringInfo(&s);
	p->at++;
	for (;;)
	{
		if (p->at >= p->length)
			expected(p, start, "a string closed by '\"'");

		char		c = p->text[p->at++];

		characterTick(p->at);
		if (c == '"')
			break;
		if (c == '\\')
		{
			if (p->at >= p->length)
				expected(p, p->at, "a character after '\\'");
			c = p->text[p->at++];
			if (c == 'n')
				c = '\n';
			else if (c == 't')
				c = '\t';
			else if (c != '"' && c != '\\')
				expected(p, p->at - 2, "one of \\\" \\\\ \\n \\t");
		}
		appendStringInfoChar(&s, c);
	}
	*length = s.len;
	return s.data;
}

/* ----------------------------------------------------------------
 * Captures
 * ----------------------------------------------------------------
 */
static uint32_t
nameHash(const char *name, size_t n)
{
	return hash_bytes((const unsigned char *) name, (int) n);
}

/* The slot of name: the one that holds it, or the empty one where it goes */
static int
captureSlot(const Parser *p, const char *name, size_t n)
{
	const Pattern *pat = p->pattern;
	int			mask = p->slotCount - 1;

	for (int s = nameHash(name, n) & mask;; s = (s + 1) & mask)
	{
		int			c = p->slots[s] - 1;

		if (c < 0 || (strlen(pat->captureNames[c]) == n
					  && memcmp(pat->captureNames[c], name, n) == 0))
			return s;
	}
}

static int
captureNumber(Parser *p, const char *name, size_t n, bool define)
{
	Pattern    *pat = p->pattern;
	int			slot = captureSlot(p, name, n);
	int			c = p->slots[slot] - 1;

	if (c >= 0)
	{
		/* a name given in several places collects its nodes in an array */
		if (define)
			pat->captureQuantified[c] = true;
		return c;
	}
	if (!define)
		return -1;
	if (pat->captureCount == p->captureRoom)
	{
		p->captureRoom *= 2;
		pat->captureNames = (char **) repalloc(pat->captureNames, sizeof(char *) * p->captureRoom);
		pat->captureQuantified = (bool *) repalloc(pat->captureQuantified,
												   sizeof(bool) * p->captureRoom);
	}
	c = pat->captureCount++;
	pat->captureNames[c] = pnstrdup(name, n);
	pat->captureQuantified[c] = false;
	p->slots[slot] = c + 1;
	if (2 * pat->captureCount > p->slotCount)
	{
		/* rehashed into twice the slots */
		pfree(p->slots);
		p->slotCount *= 2;
		p->slots = (int *) palloc0(sizeof(int) * p->slotCount);
		for (int k = 0; k < pat->captureCount; k++)
			p->slots[captureSlot(p, pat->captureNames[k], strlen(pat->captureNames[k]))] = k + 1;
	}
	return c;
}

/* "@name" at the current place (the '@' seen); the name's length */
static size_t
captureName(Parser *p)
{
	size_t		at = p->at;

	p->at++;
	size_t		n = 0;

	while (p->at + n < p->length && isNameChar(p->text[p->at + n], false))
		characterTick(++n);
	if (n == 0)
		expected(p, at, "a capture name after '@'");
	return n;
}

static void
readCaptures(Parser *p, PatNode *node)
{
	while (peekChar(p, '@'))
	{
		size_t		at = p->at;
		size_t		n = captureName(p);

		if (++p->capturesWritten > patternMaxCaptures)
			ereport(ERROR,
					(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
					 errmsg("too many captures in pattern at %s", placeOf(p, at)),
					 errdetail("A pattern may write at most %d captures, a name written in several places counted in each.",
							   patternMaxCaptures)));

		int			c = captureNumber(p, p->text + p->at, n, true);
		int			count = node->captureCount;

		p->at += n;
		/* room for 4, then doubled whenever full */
		if (count == 0)
			node->captures = (int *) palloc(sizeof(int) * 4);
		else if (count >= 4 && (count & (count - 1)) == 0)
			node->captures = (int *) repalloc(node->captures, sizeof(int) * 2 * count);
		node->captures[node->captureCount++] = c;
	}
}

/* Every capture in node and below it collects an array */
static void
markQuantified(Pattern *pat, const PatNode *node)
{
	check_stack_depth();
	for (int i = 0; i < node->captureCount; i++)
		pat->captureQuantified[node->captures[i]] = true;
	for (int i = 0; i < node->childCount; i++)
		if (node->children[i].pattern)
			markQuantified(pat, node->children[i].pattern);
	for (int i = 0; i < node->altCount; i++)
		markQuantified(pat, node->alts[i]);
}

/* ----------------------------------------------------------------
 * Kinds and fields
 * ----------------------------------------------------------------
 */
static char *
kindList()
{
	StringInfoData s;

	initStringInfo(&s);
	for (int k = 0; k < KIND_COUNT; k++)
		appendStringInfo(&s, "%s%s", k ? ", " : "", kindNames[k]);
	return s.data;
}

static char *
fieldList()
{
	StringInfoData s;

	initStringInfo(&s);
	for (int f = 1; f < FIELD_COUNT; f++)
		appendStringInfo(&s, "%s%s", f > 1 ? ", " : "", fieldNames[f]);
	return s.data;
}

static Field
readField(Parser *p, size_t n)
{
	for (int f = 1; f < FIELD_COUNT; f++)
		if (strlen(fieldNames[f]) == n && memcmp(fieldNames[f], p->text + p->at, n) == 0)
		{
			p->at += n;
			return (Field) f;
		}
	ereport(ERROR,
			(errcode(ERRCODE_SYNTAX_ERROR),
			 errmsg("invalid pattern at %s: unknown field \"%.*s\"", placeOf(p, p->at), (int) n,
					p->text + p->at),
			 errhint("The fields are %s.", fieldList())));
	return FIELD_NONE;
}

/* ----------------------------------------------------------------
 * Patterns
 * ----------------------------------------------------------------
 */
static PatNode *readPattern(Parser *p);

static PatNode *
newPatNode()
{
	return (PatNode *) palloc0(sizeof(PatNode));
}

static void
addChild(PatNode *node, const PatChild &child, int *room)
{
	if (node->childCount == *room)
	{
		*room = *room ? *room * 2 : 4;
		node->children = (PatChild *) (node->children
									   ? repalloc(node->children, sizeof(PatChild) * *room)
									   : palloc(sizeof(PatChild) * *room));
	}
	node->children[node->childCount++] = child;
}

/* The elements of a node pattern, up to its ")" */
static void
readElements(Parser *p, PatNode *node)
{
	int			room = 0;

	for (;;)
	{
		PatChild	child = {};

		skipBlanks(p);
		if (p->at >= p->length)
			expected(p, p->at, "a child pattern or \")\"");
		if (p->text[p->at] == ')')
		{
			p->at++;
			return;
		}
		if (p->text[p->at] == '!')
		{
			p->at++;
			size_t		n = nameLength(p);

			if (n == 0)
				expected(p, p->at, "a field name after '!'");
			child.absent = true;
			child.field = readField(p, n);
			addChild(node, child, &room);
			continue;
		}
		if (p->length - p->at >= 3 && memcmp(p->text + p->at, "...", 3) == 0)
		{
			p->at += 3;
			child.descendant = true;
		}

		size_t		n = nameLength(p);

		if (n > 0 && p->at + n < p->length && p->text[p->at + n] == ':')
		{
			child.field = readField(p, n);
			p->at++;
		}
		skipBlanks(p);
		if (p->at >= p->length || !strchr("([_", p->text[p->at]))
			expected(p, p->at, child.field || child.descendant
					 ? "a pattern: \"(\", \"[\" or \"_\""
					 : "a child pattern or \")\"");
		child.pattern = readPattern(p);
		skipBlanks(p);
		if (p->at < p->length && strchr("?*+", p->text[p->at]))
		{
			char		q = p->text[p->at++];

			child.quant = q == '?' ? QUANT_OPTIONAL : q == '*' ? QUANT_ANY : QUANT_SOME;
			p->pattern->quantified = true;
			readCaptures(p, child.pattern);
			markQuantified(p->pattern, child.pattern);
		}
		addChild(node, child, &room);
	}
}

/*
 * The longest chain of patterns the matcher walks with node pattern node:
 * the node itself, then each of its elements' patterns after the other (the
 * matcher goes on to the next element from inside the previous one), an
 * alternation as its longest alternative.  The matcher's recursion is as
 * deep as the chain.
 */
static int
chainOf(const PatNode *node)
{
	int			chain = 0;

	for (int i = 0; i < node->childCount; i++)
		if (node->children[i].pattern)
			chain += node->children[i].pattern->chain;
	for (int i = 0; i < node->altCount; i++)
		chain = Max(chain, node->alts[i]->chain);
	return chain + 1;
}

static void
chainLimit(const Parser *p, size_t at) pg_attribute_noreturn();

static void
chainLimit(const Parser *p, size_t at)
{
	ereport(ERROR,
			(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
			 errmsg("pattern too large at %s", placeOf(p, at)),
			 errdetail("A pattern may chain at most %d patterns, each inside or after another (the alternatives of [...] counted as their longest).",
					   patternMaxChain)));
	pg_unreachable();
}

static PatNode *
readPattern(Parser *p)
{
	PatNode    *node = newPatNode();
	size_t		start;

	check_stack_depth();
	CHECK_FOR_INTERRUPTS();
	skipBlanks(p);
	start = p->at;
	if (++p->depth > patternMaxChain)
		chainLimit(p, start);
	if (p->at >= p->length)
		expected(p, p->at, "a pattern: \"(\", \"[\" or \"_\"");

	char		c = p->text[p->at];

	if (c == '[')
	{
		int			room = 4;

		p->at++;
		node->alternation = true;
		node->alts = (PatNode **) palloc(sizeof(PatNode *) * room);
		while (!acceptChar(p, ']'))
		{
			if (p->at >= p->length || !strchr("([_", p->text[p->at]))
				expected(p, p->at, node->altCount ? "a pattern or \"]\"" : "a pattern: \"(\", \"[\" or \"_\"");
			if (node->altCount == room)
			{
				room *= 2;
				node->alts = (PatNode **) repalloc(node->alts, sizeof(PatNode *) * room);
			}
			node->alts[node->altCount++] = readPattern(p);
		}
		if (node->altCount == 0)
			expected(p, p->at - 1, "a pattern: \"(\", \"[\" or \"_\"");
	}
	else if (c == '_' && !(p->at + 1 < p->length && isNameChar(p->text[p->at + 1], false)))
	{
		p->at++;
		node->anyKind = true;
	}
	else if (c == '(')
	{
		p->at++;
		skipBlanks(p);
		if (p->at < p->length && p->text[p->at] == '#')
			expected(p, p->at, "a node kind (a predicate comes after the pattern)");

		size_t		n = nameLength(p);

		if (n == 0)
			expected(p, p->at, "a node kind or \"_\"");
		if (n == 1 && p->text[p->at] == '_')
			node->anyKind = true;
		else
		{
			int			k;

			for (k = 0; k < KIND_COUNT; k++)
				if (strlen(kindNames[k]) == n && memcmp(kindNames[k], p->text + p->at, n) == 0)
					break;
			if (k == KIND_COUNT)
				ereport(ERROR,
						(errcode(ERRCODE_SYNTAX_ERROR),
						 errmsg("invalid pattern at %s: unknown node kind \"%.*s\"",
								placeOf(p, p->at), (int) n, p->text + p->at),
						 errhint("The node kinds are %s, or _ for any.", kindList())));
			node->kind = (NodeKind) k;
		}
		p->at += n;
		if (peekChar(p, '"'))
		{
			if (!node->anyKind && !kindIsLeaf(node->kind))
				expected(p, p->at, psprintf("a child pattern or \")\" (%s is no leaf kind)",
											kindNames[node->kind]));
			node->text = readString(p, &node->textLength);
			if (!acceptChar(p, ')'))
				expected(p, p->at, "\")\" after the leaf's text");
		}
		else
		{
			if (!node->anyKind && kindIsLeaf(node->kind) && !peekChar(p, ')'))
				expected(p, p->at, psprintf("a string or \")\" (%s is a leaf kind)",
											kindNames[node->kind]));
			readElements(p, node);
		}
	}
	else
		expected(p, p->at, "a pattern: \"(\", \"[\" or \"_\"");
	readCaptures(p, node);
	node->chain = chainOf(node);
	if (node->chain > patternMaxChain)
		chainLimit(p, start);
	p->depth--;
	return node;
}

/* ----------------------------------------------------------------
 * Predicates
 * ----------------------------------------------------------------
 */
static int
readCaptureRef(Parser *p)
{
	skipBlanks(p);
	if (p->at >= p->length || p->text[p->at] != '@')
		expected(p, p->at, "a capture (@name)");

	size_t		at = p->at;
	size_t		n = captureName(p);
	int			c = captureNumber(p, p->text + p->at, n, false);

	if (c < 0)
		ereport(ERROR,
				(errcode(ERRCODE_SYNTAX_ERROR),
				 errmsg("invalid pattern at %s: capture @%.*s is not defined in the pattern",
						placeOf(p, at), (int) n, p->text + p->at)));
	p->at += n;
	return c;
}

static void
readPredicate(Parser *p)
{
	static constexpr const char *names[] = {"#eq?", "#not-eq?", "#match?", "#operator?"};
	Predicate	pred = {};
	Pattern    *pat = p->pattern;
	size_t		at;
	int			k;

	p->at++;					/* the "(" */
	skipBlanks(p);
	at = p->at;
	for (k = 0; k < 4; k++)
	{
		size_t		n = strlen(names[k]);

		if (p->length - p->at >= n && memcmp(p->text + p->at, names[k], n) == 0
			&& (p->at + n == p->length || !isNameChar(p->text[p->at + n], false)))
		{
			p->at += n;
			break;
		}
	}
	if (k == 4)
		expected(p, at, "a predicate: \"#eq?\", \"#not-eq?\", \"#match?\" or \"#operator?\"");
	pred.kind = (PredicateKind) k;
	pred.capture = readCaptureRef(p);
	pred.otherCapture = -1;
	skipBlanks(p);
	if ((pred.kind == PRED_EQ || pred.kind == PRED_NOT_EQ) && peekChar(p, '@'))
		pred.otherCapture = readCaptureRef(p);
	else if (peekChar(p, '"'))
	{
		size_t		textAt = p->at;

		pred.text = readString(p, &pred.textLength);
		if (pred.kind == PRED_OPERATOR
			&& !(pred.textLength == 1 && (pred.text[0] == '*' || pred.text[0] == '/')))
			expected(p, textAt, "\"*\" or \"/\"");
		if (pred.kind == PRED_MATCH)
			pred.regex = cstring_to_text_with_len(pred.text, pred.textLength);
	}
	else
		expected(p, p->at, pred.kind == PRED_OPERATOR ? "\"*\" or \"/\""
				 : pred.kind == PRED_MATCH ? "a regular expression in double quotes"
				 : "a string or a capture");
	if (!acceptChar(p, ')'))
		expected(p, p->at, "\")\" to close the predicate");

	if (pat->predicateCount == p->predicateRoom)
	{
		p->predicateRoom = p->predicateRoom ? p->predicateRoom * 2 : 4;
		pat->predicates = (Predicate *) (pat->predicates
										 ? repalloc(pat->predicates, sizeof(Predicate) * p->predicateRoom)
										 : palloc(sizeof(Predicate) * p->predicateRoom));
	}
	pat->predicates[pat->predicateCount++] = pred;
}

/* ----------------------------------------------------------------
 * Texts every match needs: the leaf texts on the pattern's required path
 * ----------------------------------------------------------------
 */
static void
addRequired(Parser *p, const PatNode *node)
{
	Pattern    *pat = p->pattern;

	check_stack_depth();
	if (node->alternation)
		return;
	if (node->text && node->textLength > 0)
	{
		if (pat->requiredCount == p->requiredRoom)
		{
			p->requiredRoom = p->requiredRoom ? p->requiredRoom * 2 : 4;
			pat->required = (const char **) (pat->required
											 ? repalloc(pat->required, sizeof(char *) * p->requiredRoom)
											 : palloc(sizeof(char *) * p->requiredRoom));
			pat->requiredLength = (int32_t *) (pat->requiredLength
											   ? repalloc(pat->requiredLength, sizeof(int32_t) * p->requiredRoom)
											   : palloc(sizeof(int32_t) * p->requiredRoom));
		}
		pat->required[pat->requiredCount] = node->text;
		pat->requiredLength[pat->requiredCount++] = node->textLength;
	}
	for (int i = 0; i < node->childCount; i++)
	{
		const PatChild *c = &node->children[i];

		if (!c->absent && (c->quant == QUANT_ONE || c->quant == QUANT_SOME))
			addRequired(p, c->pattern);
	}
}

/* Notes, on every pattern, whether it or a pattern below it captures */
static bool
markCapturing(PatNode *node)
{
	bool		any = node->captureCount > 0;

	check_stack_depth();
	for (int i = 0; i < node->childCount; i++)
		if (node->children[i].pattern)
			any |= markCapturing(node->children[i].pattern);
	for (int i = 0; i < node->altCount; i++)
		any |= markCapturing(node->alts[i]);
	node->capturing = any;
	return any;
}

Pattern *
patternCompile(const char *text, size_t length)
{
	Parser		p = {};
	Pattern    *pat = (Pattern *) palloc0(sizeof(Pattern));

	p.text = text;
	p.length = length;
	p.pattern = pat;
	p.captureRoom = 4;
	p.slotCount = 8;
	p.slots = (int *) palloc0(sizeof(int) * p.slotCount);
	pat->captureNames = (char **) palloc(sizeof(char *) * p.captureRoom);
	pat->captureQuantified = (bool *) palloc(sizeof(bool) * p.captureRoom);

	skipBlanks(&p);
	if (p.at < p.length && p.text[p.at] == '(')
	{
		size_t		save = p.at;

		p.at++;
		if (peekChar(&p, '#'))
			expected(&p, p.at, "a node kind (a predicate comes after the pattern)");
		p.at = save;
	}
	pat->root = readPattern(&p);
	while (peekChar(&p, '('))
	{
		size_t		save = p.at;

		p.at++;
		if (!peekChar(&p, '#'))
			expected(&p, save, "a predicate \"(#...\" or the end of the pattern (a query has one pattern)");
		p.at = save;
		readPredicate(&p);
	}
	skipBlanks(&p);
	if (p.at < p.length)
		expected(&p, p.at, p.text[p.at] == '?' || p.text[p.at] == '*' || p.text[p.at] == '+'
				 ? "a predicate or the end of the pattern (quantifiers follow a child)"
				 : "a predicate \"(#...\" or the end of the pattern");
	addRequired(&p, pat->root);
	markCapturing(pat->root);
	return pat;
}
