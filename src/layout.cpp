/*
 * layout.cpp
 *    The canonical layout of a program, written from its tree:
 *
 *        int f(int x = 1;) {
 *            g('hi');
 *            int y;;
 *            loop
 *                tick(1);
 *            end;
 *            return x * y / 2;
 *        };
 *
 *        void h(float z;) {
 *        ...
 *
 *    Functions separated by one empty line, a function's type, name and
 *    parameter on its first line, one statement a line, four blanks a level
 *    (a loop's statements one level deeper than its "loop" and "end"), one
 *    blank around "*", "/" and "=" and after a type, none elsewhere, names and
 *    constants as written, "};" closing each function, a final newline.  The
 *    end mark "." is not written: the functions of one program text add it.
 *
 *    Lists (functions, statements) are walked in loops; only nested loops
 *    recurse, as deep as the parser's stack let them nest.
 */
#include <cstring>

#include "programtext.h"

extern "C" {
#include "miscadmin.h"
}

constexpr int indentWidth = 4;

namespace
{

/*
 * The text is written at a cursor into out's buffer, whose length is set
 * again when the buffer must grow and at the end
 */
typedef struct Layout
{
	StringInfo	out;
	char	   *at;				/* the next byte */
	char	   *end;			/* the buffer's last byte, kept for the final zero */
	const TreeView *v;
	const char *source;			/* a view without a store: its leaves' texts */
	const char *sourceEnd;
} Layout;

}								/* namespace */

static void
makeRoom(Layout *l, size_t n)
{
	StringInfo	out = l->out;

	out->len = (int) (l->at - out->data);
	enlargeStringInfo(out, (int) n);
	l->at = out->data + out->len;
	l->end = out->data + out->maxlen - 1;
}

/* appends n bytes: inline, as most pieces are a few bytes long */
static inline void
put(Layout *l, const char *s, size_t n)
{
	if (unlikely((size_t) (l->end - l->at) < n))
		makeRoom(l, n);
	memcpy(l->at, s, n);
	l->at += n;
}

template <size_t N>
static inline void
putLiteral(Layout *l, const char (&s)[N])
{
	put(l, s, N - 1);
}

static inline void
putIndent(Layout *l, int level)
{
	size_t		n = (size_t) indentWidth * level;

	if (unlikely((size_t) (l->end - l->at) < n))
		makeRoom(l, n);
	memset(l->at, ' ', n);
	l->at += n;
}

/* the text of a leaf, or of the one leaf below a type or const */
static void
putLeaf(Layout *l, int32_t n)
{
	while (n >= 0 && !kindIsLeaf(viewKind(l->v, n)))
		n = viewFirst(l->v, n);
	if (n < 0)
		return;

	size_t		length;
	const char *text = viewLeafText(l->v, l->source, n, &length);

	/*
	 * a short token of the source in one 16-byte copy, when both the source
	 * and the buffer have the bytes (those past it are written over next)
	 */
	if (l->source && length <= 16 && l->sourceEnd - text >= 16 && l->end - l->at >= 16)
	{
		memcpy(l->at, text, 16);
		l->at += length;
		return;
	}
	put(l, text, length);
}

/* type ID [= const]; */
static void
putVarDecl(Layout *l, int32_t n)
{
	int32_t		value = viewChild(l->v, n, FIELD_VALUE);

	putLeaf(l, viewChild(l->v, n, FIELD_TYPE));
	putLiteral(l, " ");
	putLeaf(l, viewChild(l->v, n, FIELD_NAME));
	if (value >= 0)
	{
		putLiteral(l, " = ");
		putLeaf(l, value);
	}
	putLiteral(l, ";");
}

/* ID(const) */
static void
putCall(Layout *l, int32_t n)
{
	putLeaf(l, viewChild(l->v, n, FIELD_CALLEE));
	putLiteral(l, "(");
	putLeaf(l, viewChild(l->v, n, FIELD_ARGUMENT));
	putLiteral(l, ")");
}

/*
 * An expr: a binary one is its left operand, the operator and its right
 * operand.  The parser nests a chain of operators to the right, so the walk
 * goes down the right operands in a loop; a left operand is never binary in
 * a parsed program, and is written by a call if it is.
 */
static void
putExpr(Layout *l, int32_t n)
{
	while (n >= 0)
	{
		char		op = viewOperator(l->v, n);

		if (op == 0)
		{
			int32_t		kid = viewFirst(l->v, n);

			if (viewKind(l->v, kid) == KIND_FNCALL)
				putCall(l, kid);
			else
				putLeaf(l, kid);
			return;
		}
		check_stack_depth();
		putExpr(l, viewChild(l->v, n, FIELD_LEFT));
		put(l, op == '*' ? " * " : " / ", 3);
		n = viewChild(l->v, n, FIELD_RIGHT);
	}
}

/* The statements of a stmtLst chain, each on its own line at level. */
static void
putStatements(Layout *l, int32_t list, int level)
{
	check_stack_depth();
	for (int32_t i = 0; list >= 0; list = viewChild(l->v, list, FIELD_REST), i++)
	{
		int32_t		stmt = viewChild(l->v, list, FIELD_ITEM);
		int32_t		inner = viewFirst(l->v, stmt);

		if ((i & 1023) == 1023)
			CHECK_FOR_INTERRUPTS();
		putIndent(l, level);
		switch (viewKind(l->v, inner))
		{
			case KIND_FNCALL:
				putCall(l, inner);
				break;
			case KIND_VARDECL:
				putVarDecl(l, inner);
				break;
			case KIND_LOOPSTMT:
				putLiteral(l, "loop\n");
				putStatements(l, viewChild(l->v, inner, FIELD_BODY), level + 1);
				putIndent(l, level);
				putLiteral(l, "end");
				break;
			default:
				break;
		}
		putLiteral(l, ";\n");
	}
}

/* type ID(varDecl) { statements return expr; }; */
static void
putFunction(Layout *l, int32_t n)
{
	putLeaf(l, viewChild(l->v, n, FIELD_TYPE));
	putLiteral(l, " ");
	putLeaf(l, viewChild(l->v, n, FIELD_NAME));
	putLiteral(l, "(");
	putVarDecl(l, viewChild(l->v, n, FIELD_PARAMETER));
	putLiteral(l, ") {\n");
	putStatements(l, viewChild(l->v, n, FIELD_BODY), 1);
	putIndent(l, 1);
	putLiteral(l, "return ");
	putExpr(l, viewChild(l->v, n, FIELD_RESULT));
	putLiteral(l, ";\n};\n");
}

void
layoutProgram(StringInfo out, const TreeView *view, const char *source, size_t length,
			  int32_t root)
{
	Layout		l = {out, out->data + out->len, out->data + out->maxlen - 1, view,
		view->store ? nullptr : source, view->store ? nullptr : source + length};
	int32_t		list = viewFirst(view, root);

	for (bool first = true; list >= 0; list = viewChild(view, list, FIELD_REST), first = false)
	{
		CHECK_FOR_INTERRUPTS();
		if (!first)
			putLiteral(&l, "\n");
		putFunction(&l, viewChild(view, list, FIELD_ITEM));
	}
	out->len = (int) (l.at - out->data);
	out->data[out->len] = '\0';
}
