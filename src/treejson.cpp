/*
 * treejson.cpp
 *    parse_tree_json's document: the tree of a run laid out directly in
 *    jsonb's binary form.
 */
#include <cstring>

#include "rows.h"
#include "trees.h"

extern "C" {
#include "miscadmin.h"
#include "utils/memutils.h"
#include "utils/numeric.h"
}

/* ----------------------------------------------------------------
 * The document
 *
 * The document is laid out directly in jsonb's binary form (utils/jsonb.h),
 * byte for byte as the server lays out the same document read from its
 * text: a container is a header (its count and kind), one JEntry per
 * element (per key, then per value, for an object), then the elements'
 * bytes; an object's keys are sorted by length, then bytewise; numerics
 * and containers start at a multiple of 4 bytes, their zero padding
 * counting as part of them; every JB_OFFSET_STRIDE-th JEntry holds the end
 * offset of its element instead of its length.
 *
 * A node's object, its keys so sorted, is
 *   {"id", "op", ["field",] ["content",] "end_col", "children", "end_line",
 *    "nodename", ["operator",] "start_col", "start_line", ["descendants"]}
 * (field, operator and descendants in 1.2's document only)
 * and all of it but the children has a size known from the node alone.
 * The first pass takes the size of every node's object bottom-up, the
 * second writes the document top-down into a buffer of exactly its size:
 * time and memory linear in the nodes, no recursion, and a document beyond
 * jsonb's limits refused before anything of it is written.
 * ----------------------------------------------------------------
 */

namespace
{

/* numeric's short format (utils/adt/numeric.c): flag, sign bit, weight */
static constexpr uint16_t numericShort = 0x8000;
static constexpr uint16_t numericShortNegative = 0x2000;

/*
 * The base-10000 digits of |v| into digit[], most significant first, the
 * trailing zero digits cut as the server cuts them; digit[count] is the
 * weight (digits before the decimal point, less one).  Returns the count.
 */
static inline int
numericDigits(int32_t v, int16_t digit[4])
{
	uint32_t	u = v < 0 ? 0u - (uint32_t) v : (uint32_t) v;
	int16_t		d[3] = {(int16_t) (u / 100000000), (int16_t) (u / 10000 % 10000), (int16_t) (u % 10000)};
	int			first = d[0] ? 0 : d[1] ? 1 : 2,
				last = 2;

	if (u == 0)
		return 0;
	while (d[last] == 0)
		last--;
	for (int i = first; i <= last; i++)
		digit[i - first] = d[i];
	digit[last - first + 1] = (int16_t) (2 - first);
	return last - first + 1;
}

/* Bytes of v as a numeric datum: varlena header, short header, digits */
static inline uint32_t
numericSize(int32_t v)
{
	int16_t		digit[4];

	return VARHDRSZ + sizeof(uint16_t) + sizeof(int16_t) * numericDigits(v, digit);
}

static inline char *
putNumeric(char *p, int32_t v)
{
	int16_t		digit[4];
	int			n = numericDigits(v, digit);
	uint16_t	head = numericShort;

	if (n > 0)
		head |= (uint16_t) digit[n] | (v < 0 ? numericShortNegative : 0);
	SET_VARSIZE(p, VARHDRSZ + sizeof(uint16_t) + sizeof(int16_t) * n);
	memcpy(p + VARHDRSZ, &head, sizeof(head));
	memcpy(p + VARHDRSZ + sizeof(head), digit, sizeof(int16_t) * n);
	return p + VARHDRSZ + sizeof(head) + sizeof(int16_t) * n;
}

static inline uint64_t
intAlign(uint64_t offset)
{
	return (offset + 3) & ~(uint64_t) 3;
}

/* Zero bytes up to a multiple of 4 from base (where the datum starts) */
static inline char *
putPadding(const char *base, char *p)
{
	while (((p - base) & 3) != 0)
		*p++ = 0;
	return p;
}

static inline char *
putBytes(char *p, const void *s, size_t n)
{
	memcpy(p, s, n);
	return p + n;
}

static inline char *
putWord(char *p, uint32_t w)
{
	return putBytes(p, &w, sizeof(w));
}

/*
 * The JEntry of element i of a container, of the given type and length
 * (its padding included); end runs over the elements' lengths.
 */
static inline char *
putEntry(char *p, int64_t i, uint32_t type, uint32_t length, uint32_t *end)
{
	*end += length;
	return putWord(p, i % JB_OFFSET_STRIDE == 0 ? type | *end | JENTRY_HAS_OFF : type | length);
}

/*
 * The layout of one object: its keys (sorted as jsonb sorts them) and each
 * value's type and length, from a start at a multiple of 4.
 */
static constexpr int maxKeys = 12;

typedef struct Layout
{
	int			keys;
	const char *keyText;		/* the keys, one after the other */
	const uint32_t *keyLength;
	uint32_t	type[maxKeys];
	uint32_t	length[maxKeys];	/* of each value, its padding included */
	uint64_t	size;			/* of the object so far */
} Layout;

static void
layoutStart(Layout *l, int keys, const char *keyText, const uint32_t *keyLength)
{
	l->keys = keys;
	l->keyText = keyText;
	l->keyLength = keyLength;
	l->size = sizeof(uint32_t) + sizeof(JEntry) * 2 * keys;
	for (int i = 0; i < keys; i++)
		l->size += keyLength[i];
}

/* The next value: type, its bytes, whether it starts at a multiple of 4 */
static inline void
layoutValue(Layout *l, int i, uint32_t type, uint64_t bytes, bool aligned)
{
	uint64_t	from = l->size;

	l->size = (aligned ? intAlign(l->size) : l->size) + bytes;
	l->type[i] = type;
	/* a length beyond JENTRY_OFFLENMASK is refused before it is written */
	l->length[i] = (uint32_t) Min(l->size - from, (uint64_t) JENTRY_OFFLENMASK);
}

/* The object's header, JEntries and keys */
static char *
putObjectHead(char *p, const Layout *l)
{
	uint32_t	end = 0;
	const char *key = l->keyText;

	p = putWord(p, (uint32_t) l->keys | JB_FOBJECT);
	for (int i = 0; i < l->keys; i++)
		p = putEntry(p, i, JENTRY_ISSTRING, l->keyLength[i], &end);
	for (int i = 0; i < l->keys; i++)
		p = putEntry(p, l->keys + i, l->type[i], l->length[i], &end);
	for (int i = 0; i < l->keys; i++)
	{
		p = putBytes(p, key, l->keyLength[i]);
		key += l->keyLength[i];
	}
	return p;
}

static void
jsonTooLarge()
{
	ereport(ERROR,
			(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
			 errmsg("tree of the program is too large for jsonb"),
			 errdetail("Its document would take more than %u bytes, the most a jsonb value holds.",
					   (unsigned) JENTRY_OFFLENMASK)));
}

/*
 * A node's keys, in jsonb's order; which of them an object has depends on
 * the node (content for a leaf, field and operator where not null) and on
 * the document (field, operator and descendants in 1.2's).
 */
enum NodeKey
{
	KEY_ID, KEY_OP, KEY_FIELD, KEY_CONTENT, KEY_END_COL, KEY_CHILDREN, KEY_END_LINE,
	KEY_NODENAME, KEY_OPERATOR, KEY_START_COL, KEY_START_LINE, KEY_DESCENDANTS, KEY_COUNT
};

static constexpr const char *nodeKeyNames[KEY_COUNT] = {
	"id", "op", "field", "content", "end_col", "children", "end_line", "nodename",
	"operator", "start_col", "start_line", "descendants"
};

static_assert(KEY_COUNT <= maxKeys, "a node's object has at most maxKeys keys");

/* The key sets, by a mask of the keys present */
typedef struct KeySet
{
	char		text[128];
	uint32_t	length[KEY_COUNT];
	int			count;
} KeySet;

static constexpr uint32_t keyBit(NodeKey k)
{
	return UINT32_C(1) << k;
}

static constexpr uint32_t baseKeys = keyBit(KEY_ID) | keyBit(KEY_OP) | keyBit(KEY_END_COL)
	| keyBit(KEY_CHILDREN) | keyBit(KEY_END_LINE) | keyBit(KEY_NODENAME)
	| keyBit(KEY_START_COL) | keyBit(KEY_START_LINE);

/* leaf, field, operator, descendants: 16 sets */
static KeySet keySets[16];
static bool keySetsMade;

static int
keySetIndex(bool leaf, bool field, bool op, bool structure)
{
	return (leaf ? 1 : 0) | (field ? 2 : 0) | (op ? 4 : 0) | (structure ? 8 : 0);
}

static void
keySetsMake()
{
	for (int i = 0; i < 16; i++)
	{
		uint32_t	mask = baseKeys | ((i & 1) ? keyBit(KEY_CONTENT) : 0)
			| ((i & 2) ? keyBit(KEY_FIELD) : 0) | ((i & 4) ? keyBit(KEY_OPERATOR) : 0)
			| ((i & 8) ? keyBit(KEY_DESCENDANTS) : 0);
		KeySet	   *ks = &keySets[i];
		size_t		at = 0;

		ks->count = 0;
		for (int k = 0; k < KEY_COUNT; k++)
			if (mask & keyBit((NodeKey) k))
			{
				size_t		n = strlen(nodeKeyNames[k]);

				memcpy(ks->text + at, nodeKeyNames[k], n);
				at += n;
				ks->length[ks->count++] = (uint32_t) n;
			}
	}
	keySetsMade = true;
}

/* What the document takes of each node besides the forest */
typedef struct JsonNode
{
	int32_t		startLine;
	int32_t		startCol;
	int32_t		endLine;
	int32_t		endCol;
	uint32_t	size;			/* bytes of its object, from an aligned start */
	int32_t		kidCount;		/* its children in the document */
} JsonNode;

typedef struct JsonTree
{
	const NodeStore *store;
	const TreeView *view;
	bool		structure;		/* 1.2's document: fields, descendants, operators */
	JsonNode   *node;
	char	   *base;			/* the datum being written */
} JsonTree;

/* Bytes of the array of n's children, from an aligned start */
static uint64_t
kidsArraySize(const JsonTree *t, int32_t n)
{
	const TreeView *v = t->view;
	uint64_t	size = sizeof(uint32_t) + sizeof(JEntry) * (uint64_t) t->node[n].kidCount;

	for (int32_t k = v->first[n]; k >= 0; k = v->next[k])
		size = intAlign(size) + t->node[k].size;
	return size;
}

/* node n's field (null: none) and operator (0: none) in the document */
static inline const char *
nodeFieldName(const JsonTree *t, int32_t n)
{
	return t->structure ? fieldNames[t->view->field[n]] : nullptr;
}

static inline char
nodeOperatorShown(const JsonTree *t, int32_t n)
{
	return t->structure ? viewOperator(t->view, n) : 0;
}

static void
nodeLayout(const JsonTree *t, int32_t n, Layout *l)
{
	const Tuple *node = storeNode(t->store, n);
	const JsonNode *j = &t->node[n];
	NodeKind	kind = nodeKind(t->store, node);
	const char *field = nodeFieldName(t, n);
	char		op = nodeOperatorShown(t, n);
	const KeySet *ks = &keySets[keySetIndex(kindIsLeaf(kind), field != nullptr, op != 0,
											t->structure)];
	int			v = 0;

	layoutStart(l, ks->count, ks->text, ks->length);
	layoutValue(l, v++, JENTRY_ISNUMERIC, numericSize(n), true);
	layoutValue(l, v++, JENTRY_ISSTRING, 1, false);
	if (field)
		layoutValue(l, v++, JENTRY_ISSTRING, strlen(field), false);
	if (kindIsLeaf(kind))
		layoutValue(l, v++, JENTRY_ISSTRING, strnlen(nodeText(t->store, node), textCut), false);
	layoutValue(l, v++, JENTRY_ISNUMERIC, numericSize(j->endCol), true);
	layoutValue(l, v++, JENTRY_ISCONTAINER, kidsArraySize(t, n), true);
	layoutValue(l, v++, JENTRY_ISNUMERIC, numericSize(j->endLine), true);
	layoutValue(l, v++, JENTRY_ISSTRING, strlen(kindNames[kind]), false);
	if (op)
		layoutValue(l, v++, JENTRY_ISSTRING, 1, false);
	layoutValue(l, v++, JENTRY_ISNUMERIC, numericSize(j->startCol), true);
	layoutValue(l, v++, JENTRY_ISNUMERIC, numericSize(j->startLine), true);
	if (t->structure)
		layoutValue(l, v++, JENTRY_ISNUMERIC, numericSize(t->view->descendants[n]), true);
}

/*
 * Pass one: every node's positions and children, then the size of its
 * object, children before parents (as the walk leaves them).
 */
static void
treeSizes(JsonTree *t, Lines *lines, ViewWalk *w)
{
	const NodeStore *store = t->store;
	const TreeView *v = t->view;

	for (int32_t id = 0; id < store->count; id++)
	{
		JsonNode   *j = &t->node[id];
		const Span *span = storeSpan(store, id);

		if ((id & 1023) == 0)
			CHECK_FOR_INTERRUPTS();
		lineAndColumn(lines, span->first, &j->startLine, &j->startCol);
		lineAndColumn(lines, span->last, &j->endLine, &j->endCol);
		j->kidCount = 0;
		for (int32_t k = v->first[id]; k >= 0; k = v->next[k])
			j->kidCount++;
	}

	uint32_t	steps = 0;

	viewWalkStart(w, -1, false);
	for (int32_t n; (n = viewStep(w)) >= 0;)
	{
		Layout		l;

		if (!w->leaving)
			continue;
		if ((++steps & 1023) == 0)
			CHECK_FOR_INTERRUPTS();
		nodeLayout(t, n, &l);
		if (l.size > JENTRY_OFFLENMASK)
			jsonTooLarge();
		t->node[n].size = (uint32_t) l.size;
	}
}

/* Node n's object at p, up to its children's objects */
static char *
putNodeHead(const JsonTree *t, char *p, int32_t n)
{
	const TreeView *v = t->view;
	const Tuple *node = storeNode(t->store, n);
	const JsonNode *j = &t->node[n];
	bool		leaf = kindIsLeaf(nodeKind(t->store, node));
	Layout		l;
	uint64_t	size;
	uint32_t	end = 0;
	int64_t		i = 0;

	nodeLayout(t, n, &l);
	p = putObjectHead(p, &l);
	p = putNumeric(putPadding(t->base, p), n);
	p = putBytes(p, leaf ? "a" : "-", 1);
	if (const char *field = nodeFieldName(t, n))
		p = putBytes(p, field, strlen(field));
	if (leaf)
		p = putBytes(p, nodeText(t->store, node), strnlen(nodeText(t->store, node), textCut));
	p = putNumeric(putPadding(t->base, p), j->endCol);

	p = putPadding(t->base, p);
	p = putWord(p, (uint32_t) j->kidCount | JB_FARRAY);
	size = sizeof(uint32_t) + sizeof(JEntry) * (uint64_t) j->kidCount;
	for (int32_t kid = v->first[n]; kid >= 0; kid = v->next[kid])
	{
		uint64_t	from = size;

		size = intAlign(size) + t->node[kid].size;
		p = putEntry(p, i++, JENTRY_ISCONTAINER, (uint32_t) (size - from), &end);
	}
	return p;
}

/* Node n's object after its children */
static char *
putNodeTail(const JsonTree *t, char *p, int32_t n)
{
	const JsonNode *j = &t->node[n];
	const char *name = kindNames[nodeKind(t->store, storeNode(t->store, n))];

	char		op = nodeOperatorShown(t, n);

	p = putNumeric(putPadding(t->base, p), j->endLine);
	p = putBytes(p, name, strlen(name));
	if (op)
		p = putBytes(p, &op, 1);
	p = putNumeric(putPadding(t->base, p), j->startCol);
	p = putNumeric(putPadding(t->base, p), j->startLine);
	if (t->structure)
		p = putNumeric(putPadding(t->base, p), t->view->descendants[n]);
	return p;
}

/* Pass two: node root and everything below it at p; returns the end */
static char *
putTree(const JsonTree *t, char *p, int32_t root, ViewWalk *w)
{
	uint32_t	entered = 0;

	viewWalkStart(w, root, false);
	for (int32_t n; (n = viewStep(w)) >= 0;)
	{
		if (w->leaving)
		{
			p = putNodeTail(t, p, n);
			continue;
		}
		if ((++entered & 1023) == 0)
			CHECK_FOR_INTERRUPTS();
		p = putNodeHead(t, putPadding(t->base, p), n);
	}
	return p;
}

/* The document's top-level keys, and the error object's */
static const char okKeyText[] = "treeresult";
static const uint32_t okKeyLength[] = {4, 6};
static const char failedKeyText[] = "errorforestresult";
static const uint32_t failedKeyLength[] = {5, 6, 6};
static const char forestKeyText[] = "forestresult";
static const uint32_t forestKeyLength[] = {6, 6};
static const char errorKeyText[] = "collinemessage";
static const uint32_t errorKeyLength[] = {3, 4, 7};

}								/* namespace */

Jsonb *
treeDocument(const FrontRun *run, const TreeView *view, const char *source, size_t length,
			 MemoryContext resultContext, bool structure)
{
	const NodeStore *store = view->store;
	Lines		lines;
	ViewWalk	walk;
	JsonTree	tree;
	bool		ok;
	bool		single;
	char	   *why = nullptr;
	int32_t		errorLine = 0,
				errorCol = 0;

	ok = run->outcome == RUN_ACCEPTED;
	linesInit(&lines, source, length);
	single = ok && view->rootCount == 1;
	if (!ok)
		why = rejection(run, source, length, &errorLine, &errorCol);

	if (!keySetsMade)
		keySetsMake();
	viewWalkInit(&walk, view);
	tree.store = store;
	tree.view = view;
	tree.structure = structure;
	tree.node = (JsonNode *) palloc_extended(sizeof(JsonNode) * ((size_t) store->count + 1),
											 MCXT_ALLOC_HUGE);
	tree.base = nullptr;
	treeSizes(&tree, &lines, &walk);

	/* the sizes of the forest array, the error object and the document */
	uint64_t	forestSize = sizeof(uint32_t) + sizeof(JEntry) * (uint64_t) view->rootCount;
	Layout		top,
				error;

	for (int32_t r = 0; r < view->rootCount; r++)
		forestSize = intAlign(forestSize) + tree.node[view->roots[r]].size;
	if (single)
	{
		layoutStart(&top, 2, okKeyText, okKeyLength);
		layoutValue(&top, 0, JENTRY_ISCONTAINER, tree.node[view->roots[0]].size, true);
		layoutValue(&top, 1, JENTRY_ISSTRING, 2, false);
	}
	else
	{
		int			v = 0;

		if (!ok)
		{
			layoutStart(&error, 3, errorKeyText, errorKeyLength);
			layoutValue(&error, 0, JENTRY_ISNUMERIC, numericSize(errorCol), true);
			layoutValue(&error, 1, JENTRY_ISNUMERIC, numericSize(errorLine), true);
			layoutValue(&error, 2, JENTRY_ISSTRING, strlen(why), false);
			layoutStart(&top, 3, failedKeyText, failedKeyLength);
			layoutValue(&top, v++, JENTRY_ISCONTAINER, error.size, true);
		}
		else
			layoutStart(&top, 2, forestKeyText, forestKeyLength);
		layoutValue(&top, v++, JENTRY_ISCONTAINER, forestSize, true);
		layoutValue(&top, v++, JENTRY_ISSTRING, ok ? 2 : 6, false);
	}
	if (top.size > JENTRY_OFFLENMASK)
		jsonTooLarge();

	/* the datum, in the caller's memory */
	Jsonb	   *jsonb = (Jsonb *) MemoryContextAlloc(resultContext, VARHDRSZ + top.size);
	char	   *p = (char *) jsonb + VARHDRSZ;

	SET_VARSIZE(jsonb, VARHDRSZ + top.size);
	tree.base = (char *) jsonb;
	p = putObjectHead(p, &top);
	if (single)
		p = putTree(&tree, p, view->roots[0], &walk);
	else
	{
		if (!ok)
		{
			p = putObjectHead(putPadding(tree.base, p), &error);
			p = putNumeric(putPadding(tree.base, p), errorCol);
			p = putNumeric(putPadding(tree.base, p), errorLine);
			p = putBytes(p, why, strlen(why));
		}
		uint32_t	end = 0;
		uint64_t	size = sizeof(uint32_t) + sizeof(JEntry) * (uint64_t) view->rootCount;

		p = putPadding(tree.base, p);
		p = putWord(p, (uint32_t) view->rootCount | JB_FARRAY);
		for (int32_t r = 0; r < view->rootCount; r++)
		{
			uint64_t	from = size;

			size = intAlign(size) + tree.node[view->roots[r]].size;
			p = putEntry(p, r, JENTRY_ISCONTAINER, (uint32_t) (size - from), &end);
		}
		for (int32_t r = 0; r < view->rootCount; r++)
			p = putTree(&tree, p, view->roots[r], &walk);
	}
	p = putBytes(p, ok ? "OK" : "FAILED", ok ? 2 : 6);
	if (p != (char *) jsonb + VARHDRSZ + top.size)
		elog(ERROR, "parse_tree_json wrote %zu bytes of a %llu-byte document",
			 (size_t) (p - (char *) jsonb - VARHDRSZ), (unsigned long long) top.size);
	return jsonb;
}
