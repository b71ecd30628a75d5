/*
 * frontend.h
 *    The front end's interface: the node store, and one run of the scanner
 *    and the parser over a text.  Its callers are the per-connection cycle
 *    (cycle.cpp) and the functions of one program text (through runProgram,
 *    trees.cpp).
 *
 * A run writes its nodes into a NodeStore that the caller made and owns,
 * and keeps everything else it needs in its FrontRun: the scanner, the
 * parser and the store have no global or static state, so runs never see
 * each other's nodes, ids or texts.  frontend.cpp holds the entry points;
 * lexer.re, grammar.y and nodestore.cpp the rest.
 *
 * This header includes the server's headers inside extern "C" and is meant
 * to be included after the C++ standard headers a file needs.
 */
#ifndef QUARVEL_FRONTEND_H
#define QUARVEL_FRONTEND_H

#include <cstddef>
#include <cstdint>

extern "C" {
#include "postgres.h"
}

/* ----------------------------------------------------------------
 * Node kinds
 *
 * A node's kind names its grammar category (interior nodes) or its token
 * (leaves); the nodename a row carries and its op follow from it.
 * ----------------------------------------------------------------
 */
enum NodeKind : uint8_t
{
	KIND_START,
	KIND_FNDEFLST,
	KIND_FNDEF,
	KIND_TYPE,
	KIND_VARDECL,
	KIND_STMTLST,
	KIND_STMT,
	KIND_FNCALL,
	KIND_CONST,
	KIND_EXPR,
	KIND_LOOPSTMT,
	/* leaves from here on */
	KIND_INT,
	KIND_VOID,
	KIND_FLOAT,
	KIND_ID,
	KIND_INTCONST,
	KIND_STRCONST,
	KIND_COUNT
};

constexpr NodeKind firstLeafKind = KIND_INT;

constexpr const char *kindNames[KIND_COUNT] = {
	"START", "fndeflst", "fndef", "type", "varDecl", "stmtLst", "stmt",
	"fnCall", "const", "expr", "loopStmt",
	"INT", "void", "FLOAT", "ID", "INTCONST", "STRCONST"
};

constexpr bool
kindIsLeaf(NodeKind kind)
{
	return kind >= firstLeafKind;
}

/* ----------------------------------------------------------------
 * The node record
 *
 * A node's id is its place in the store; it names its parent and next
 * sibling by id (-1 for none).  content names the node's text in its
 * store, and the byte just before the text is the node's kind: leaves carry
 * a copy of their token, interior nodes all share one "--" per kind (and a
 * binary expr one of two by its operator, below).
 *
 * content is 32 bits, not a pointer, so that a record is 12 bytes: a slot
 * of the store's table of text blocks (its upper bits) and an offset in
 * that block.  Slot 0 of every store holds the interior nodes' texts.
 * ----------------------------------------------------------------
 */
constexpr int textSlotShift = 20;	/* text blocks of up to 1 MB */
constexpr uint32_t textSlotCount = UINT32_C(1) << (32 - textSlotShift);
constexpr uint32_t textSlotMask = (UINT32_C(1) << textSlotShift) - 1;

typedef struct TextRef
{
	uint32_t	at;				/* slot << textSlotShift | offset */
} TextRef;

typedef struct Tuple
{
	int32_t		parent;
	int32_t		nextsibling;
	TextRef		content;
} Tuple;

static_assert(sizeof(Tuple) == 12, "a node record is 12 bytes");

/*
 * The operator of a binary expr, '*' or '/' (the source has it, both rules
 * make the same node); 0 for every other node.  Such a node names one of
 * two texts of its own in slot 0, both "--" after the kind's byte.
 */
constexpr uint32_t operatorStarRef = (uint32_t) firstLeafKind * 4 + 1;
constexpr uint32_t operatorSlashRef = operatorStarRef + 4;

static inline char
nodeOperator(const Tuple *node)
{
	return node->content.at == operatorStarRef ? '*'
		: node->content.at == operatorSlashRef ? '/' : 0;
}

/* Where a node's text lies: byte offsets of its first and last byte. */
typedef struct Span
{
	uint32_t	first;
	uint32_t	last;
} Span;

/* ----------------------------------------------------------------
 * The node store
 *
 * Records in blocks of a fixed number of nodes, so that a node is found by
 * its id; leaf texts in blocks of their own, each in a slot of the store's
 * table of text blocks.  Everything lives in the store's memory context,
 * and deleting that context releases the store and its text slots.
 * ----------------------------------------------------------------
 */
constexpr int nodeBlockShift = 12;
constexpr int32_t nodeBlockNodes = 1 << nodeBlockShift;

typedef struct NodeStore
{
	MemoryContext context;		/* holds this record and everything below */
	Tuple	  **blocks;			/* node records */
	Span	  **spans;			/* their spans, when positions are kept */
	uint32_t	blockCount;
	uint32_t	blockSlots;		/* room in blocks (and spans) */
	int32_t		count;			/* nodes made: ids 0 .. count - 1 */
	bool		positions;		/* keep a span per node */
	const char **textSlots;		/* the text blocks, by slot; 0: interior texts */
	uint32_t	textSlotCount;	/* slots taken */
	uint32_t	textSlotRoom;
	char	   *textBlock;		/* the current text block ... */
	uint32_t	textBlockRef;	/* ... its TextRef at its first byte */
	char	   *textNext;		/* free space in it for leaf texts */
	char	   *textEnd;
	size_t		textBlockSize;	/* size of the next text block, doubling */
	int			failCountdown;	/* quarvel.debug_fail_after: requests until one fails */
	/* the cycle's store may take the backend's store reserve (storeUseReserve) */
	bool		mayReserve;		/* ... when it reaches the size for it */
	bool		reserveHeld;	/* it holds it, and gives it back when it goes */
	char	   *reserveNext;	/* where its next block is carved, null: none */
	char	   *reserveEnd;
} NodeStore;

/*
 * A store in a new memory context under parent; freed with
 * MemoryContextDelete(store->context).
 */
extern NodeStore *storeCreate(MemoryContext parent, const char *name, bool positions);

/*
 * Lets a store that grows large carve its later blocks from the backend's
 * store reserve (reserve.h, nodestore.cpp), whose pages are made ready
 * ahead of the carving; a store for a text of textLength bytes or more
 * takes it at once, so that its first pages are made ready while the
 * caller goes on (the cycle writes its echo).  For the cycle's store, which no memory bound
 * counts: the reserve is not memory of the store's context.
 */
extern void storeUseReserve(NodeStore *store, size_t textLength);

/*
 * The store is complete: the memory made ready for blocks it will not take
 * goes back, so that it holds what its nodes take.
 */
extern void storeSettle(NodeStore *store);

static inline Tuple *
storeNode(const NodeStore *store, int32_t id)
{
	return &store->blocks[id >> nodeBlockShift][id & (nodeBlockNodes - 1)];
}

static inline Span *
storeSpan(const NodeStore *store, int32_t id)
{
	return &store->spans[id >> nodeBlockShift][id & (nodeBlockNodes - 1)];
}

/* A node's text: a leaf's token, whole; "--" for an interior node. */
static inline const char *
nodeText(const NodeStore *store, const Tuple *node)
{
	uint32_t	at = node->content.at;

	return store->textSlots[at >> textSlotShift] + (at & textSlotMask);
}

static inline NodeKind
nodeKind(const NodeStore *store, const Tuple *node)
{
	return (NodeKind) (unsigned char) nodeText(store, node)[-1];
}

/*
 * Makes node id of the store, the next one: a leaf with a copy of text, or
 * an interior node (text null).  Raises an ERROR when out of memory, with
 * the store consistent up to its last complete node.
 */
extern void storeTuple(NodeStore *store, int32_t id, NodeKind kind, const char *text,
					   size_t length, int32_t parent, const Span &span);

/*
 * The most nodes a store holds: ids and counts stay int32 with room for
 * the arrays of count + 2 that the consumers index.  storeNextId raises
 * 54000 before an id past it is made.
 */
constexpr int32_t maxNodeCount = INT32_MAX - nodeBlockNodes;

extern void storeTooManyNodes(void) pg_attribute_noreturn();

static inline int32_t
storeNextId(int32_t *nextId)
{
	if (unlikely(*nextId >= maxNodeCount))
		storeTooManyNodes();
	return (*nextId)++;
}

/*
 * Node parent adopts the nodes kids[0 .. n - 1] as its children, in that
 * order: each names parent, and the next of them as its next sibling.
 */
static inline void
storeAdopt(NodeStore *store, int32_t parent, const int32_t *kids, size_t n)
{
	for (size_t i = 0; i < n; i++)
	{
		Tuple	   *child = storeNode(store, kids[i]);

		child->parent = parent;
		child->nextsibling = i + 1 < n ? kids[i + 1] : -1;
	}
}

/* Node id, a binary expr, has the operator op ('*' or '/'). */
static inline void
storeSetOperator(NodeStore *store, int32_t id, char op)
{
	storeNode(store, id)->content.at = op == '*' ? operatorStarRef : operatorSlashRef;
}

/* ----------------------------------------------------------------
 * The scanner alone: the tokens of a text
 * ----------------------------------------------------------------
 */
constexpr int strayToken = 1;	/* a byte that starts no token */

typedef struct Token
{
	int32_t		code;			/* the token code (grammar.hpp), or strayToken */
	uint32_t	first;			/* offsets of its first and last byte */
	uint32_t	last;
} Token;

typedef struct TokenList
{
	Token	   *items;			/* in the current memory context */
	size_t		count;
	size_t		room;
} TokenList;

/*
 * Every token of text, in order, blanks left out, each byte that starts no
 * token a strayToken: the whole text, past a "." too.  Makes no node and
 * writes nothing.  May raise an ERROR (cancel, out of memory).
 */
extern void frontTokens(const char *text, size_t length, TokenList *tokens);

/* A token's kind as users read it: the keyword or mark itself, "ID",
 * "INTCONST", "STRCONST", or "stray". */
extern const char *tokenKindName(int32_t code);

/* ----------------------------------------------------------------
 * Runs that make no store
 *
 * What a run does with each leaf the scanner makes and each reduction the
 * parser makes is its mode, fixed where the parser is compiled:
 * frontend.cpp compiles the parser once per mode, each copy with its
 * consumer's steps put into its loop and no test of the mode left.  A
 * run's nodes come in the order of the ids a store would give them, which
 * in a complete subtree is postorder (children before their parent, in
 * order; treeview.h).
 * ----------------------------------------------------------------
 */
enum RunMode : uint8_t
{
	MODE_NODES,					/* into run->store (none without one); locations, output */
	MODE_CHECK,					/* the outcome alone: no node, no location */
	MODE_SHAPE,					/* each node's shape code into run->shape; no location */
	MODE_FUNCTIONS,				/* each function definition to run->functions; locations */
	MODE_VIEW					/* into run->shape: codes and a plain tree view's parts (treeview.h) */
};

/* whether a run of the mode keeps the symbols' locations */
constexpr bool
modeLocates(RunMode mode)
{
	return mode == MODE_NODES || mode == MODE_FUNCTIONS;
}

/* whether the scanner of a run of the mode locates the leaves it makes */
constexpr bool
modeLocatesLeaves(RunMode mode)
{
	return modeLocates(mode) || mode == MODE_VIEW;
}

/*
 * A node's shape: its kind, or for a binary expr its operator
 * (shapeStar, shapeSlash), in the low bits and its number of children
 * above; what the fingerprint hashes (fingerprint.cpp).
 */
constexpr uint8_t shapeStar = KIND_COUNT;
constexpr uint8_t shapeSlash = KIND_COUNT + 1;
constexpr int shapeArityShift = 5;
constexpr uint8_t shapeLetterMask = (1 << shapeArityShift) - 1;
static_assert(shapeSlash <= shapeLetterMask, "shape letters below the arity");

static inline uint8_t
shapeCode(NodeKind kind, char op, size_t children)
{
	return (uint8_t) ((op == '*' ? shapeStar : op == '/' ? shapeSlash : (uint8_t) kind)
					  | children << shapeArityShift);
}

typedef struct ShapeCodes
{
	uint8_t    *codes;			/* in the current memory context of the first */
	size_t		count;
	size_t		room;
	/*
	 * MODE_VIEW (the caller sets viewParts before the run): per node, the
	 * nodes below it and its field (treeview.h), and a leaf's span (its
	 * token's bytes; an interior node's is not written)
	 */
	bool		viewParts;
	int32_t    *descendants;
	uint8_t    *fields;
	Span	   *spans;
} ShapeCodes;

extern void shapeGrow(ShapeCodes *shape);

static inline void
shapeAdd(ShapeCodes *shape, uint8_t code)
{
	if (unlikely(shape->count == shape->room))
		shapeGrow(shape);
	shape->codes[shape->count++] = code;
}

/*
 * What a MODE_FUNCTIONS run hands on at each function definition's
 * reduction: the nodes made since the one before, the definition last,
 * each as its shape code and its span; found reads them (through a tree
 * view, treeview.h) before the next node is made.
 *
 * The tokens that make no leaf (the keywords but the types, the marks and
 * the end mark) are no node, and no span gives where each lies: with marks
 * set, the run appends each of them to it as it scans it, in source order,
 * and its consumer empties it (count 0) once it has read them.  When a
 * definition is handed on, every token of it is there, and the token after
 * its "}" may be there or not: whether the parser reads it before the
 * reduction is the parser's business.
 */
typedef struct FunctionSink
{
	void		(*found) (void *arg, const uint8_t *codes, const Span *spans, int32_t count);
	void	   *arg;
	TokenList  *marks;			/* null: none kept */
	/* the definition so far */
	uint8_t    *codes;
	Span	   *spans;
	int32_t		count;
	int32_t		room;
} FunctionSink;

/* room for more nodes of the sink; the definition handed on */
extern void sinkGrow(FunctionSink *sink);
extern void sinkFound(FunctionSink *sink);

static inline void
sinkNode(FunctionSink *sink, uint8_t code, const Span &span)
{
	if (unlikely(sink->count == sink->room))
		sinkGrow(sink);
	sink->codes[sink->count] = code;
	sink->spans[sink->count++] = span;
	if ((code & shapeLetterMask) == KIND_FNDEF)
		sinkFound(sink);
}

/* ----------------------------------------------------------------
 * A run of the front end
 * ----------------------------------------------------------------
 */
enum RunOutcome
{
	RUN_ACCEPTED,
	RUN_SYNTAX_ERROR,			/* rejected at a token */
	RUN_STACK_EXHAUSTED,		/* the parser's stack limit */
	RUN_OUT_OF_MEMORY			/* the parser's stack could not grow */
};

typedef struct FrontRun
{
	/* what to scan: text, then tail (the end mark a caller adds) */
	const char *text;
	size_t		textLength;
	const char *tail;
	size_t		tailLength;
	/* spans end at the last token that lies within the first limit bytes */
	size_t		spanLimit;
	NodeStore  *store;			/* where the nodes go; null: make none */
	bool		output;			/* progress lines, stray bytes, diagnostics */
	TokenList  *tokens;			/* the scanner alone: where its tokens go */
	RunMode		mode;			/* MODE_NODES, MODE_SHAPE or MODE_FUNCTIONS */
	ShapeCodes *shape;			/* MODE_SHAPE: where the nodes' shapes go */
	FunctionSink *functions;	/* MODE_FUNCTIONS: what finds the definitions */

	/* the outcome */
	RunOutcome	outcome;
	Span		errorAt;		/* the token the parser stopped at */
	bool		errorAtEnd;		/* ... which was past the end of the text */

	/* the run's own state, from its start to its end */
	int32_t		nextId;			/* the id the next node gets */
	bool		stackAllocFailed;	/* the parser's stack could not grow */
	MemoryContext memory;		/* the scanner's buffer, the parser's grown stack */

	/* the scanner's state (lexer.re) */
	const char *yytext;			/* the match in progress at a refill: its first byte */
	size_t		yyleng;			/* (set at the start and the end of the input) */
	char	   *buffer;			/* bytes handed to the scanner, then a NUL */
	size_t		bufferSize;		/* room in buffer, the NUL not counted */
	const char *cursor;			/* where the next match starts */
	char	   *limit;			/* the end of the bytes in buffer (the NUL) */
	uintptr_t	origin;			/* a byte's address in buffer less its offset */
	size_t		textRead;		/* bytes of text and tail handed to the scanner */
	size_t		tailRead;
	bool		atEnd;			/* the scanner has met the end of the input */
} FrontRun;

/*
 * Scans and parses run->text followed by run->tail, in run->mode; a
 * MODE_NODES run without store, output or tokens is a check.  With output
 * set, the run writes the parser's progress lines and the bytes that start no token
 * to standard output and a rejected program's diagnostic to standard error;
 * without it, it writes nothing.  The scanner's buffers and the parser's
 * grown stack come from the current memory context and are given back
 * before it returns.  May raise an ERROR (cancel, out of memory): the
 * nodes made until then stay in the store, and the run's own memory goes
 * with the context it came from.
 */
extern void frontParse(FrontRun *run);


#endif							/* QUARVEL_FRONTEND_H */
