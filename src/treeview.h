/*
 * treeview.h
 *    The tree view: one index of a run's nodes that every consumer of a
 *    parse reads (parse_tree's depth and structure columns, the JSON
 *    document, the matcher, the layout, the fingerprint, the function
 *    summaries, the shingles' normalised tokens), built once per call from
 *    the store, or from the shape codes of a run that makes no store
 *    (treeview.cpp).
 *
 * A consumer asks for the parts it reads (ViewPart) and gets, per node, its
 * code (kind, operator and number of children), and as asked its children
 * in sibling order, its depth, the number of nodes below it, its field and
 * its place in preorder; and the roots in order.  Children are addressed by
 * field (viewChild): where each child stands in its rule is written once,
 * in the table of fields below.  Walks go through one preorder iterator
 * (ViewWalk), which tells each node on the way down and again on the way
 * up, or its mirror image (viewWalkMirrored), which needs nothing but the
 * codes.
 *
 * The rule for a run's nodes.  A reduction makes its node after the nodes
 * it adopts and chains them by nextsibling in source order; a leaf names
 * the node made just before it as its parent until a reduction adopts it.
 * So in an accepted program every node but the root has a later parent,
 * and the nodes below a node are exactly the ids id - descendants .. id - 1.
 * A rejected program leaves what the parser had not reduced when it
 * stopped: interior nodes that no reduction adopted are roots, and so is a
 * leaf made first; every other leaf that no reduction adopted (a leftover)
 * hangs under the node made just before it, as that node's last child.
 * Roots come in ascending id order.  parse_tree's depth, the JSON document,
 * the fields and the matcher all see this one forest.  A leftover is marked
 * as such (viewLeftover): a walk of the parser's own subtrees (the function
 * summaries, whose fingerprint is of the definition as it was reduced)
 * passes over leftovers, and nothing else does.
 *
 * A consumer of a parse is a file of its own: it runs the front end over
 * its text with a store (runProgram, trees.h), builds the view with the
 * parts it reads, and walks it or reads it by field.  One that needs no
 * node record runs the front end in a mode that makes none (frontend.h)
 * and reads the view of its shape codes instead (viewFromShapes: the
 * fingerprint, the function summaries and the normalised tokens, the last
 * two a view of each definition as the parser hands it on), with the same
 * code it would read a store's view with.
 */
#ifndef QUARVEL_TREEVIEW_H
#define QUARVEL_TREEVIEW_H

#include <cstring>

#include "frontend.h"

extern "C" {
#include "miscadmin.h"
}

/* ----------------------------------------------------------------
 * Fields: the role of a node in its parent
 *
 * A node's field follows from its parent's kind, its own kind and its
 * place among its parent's children; the table below is the whole rule,
 * and the only place that says where a child stands in its rule.  A child
 * that no line names (the only child of START, stmt, type, const and of an
 * expr that is not binary, or a leftover of a rejected program) has no
 * field.
 * ----------------------------------------------------------------
 */
enum Field : uint8_t
{
	FIELD_NONE,
	FIELD_TYPE,
	FIELD_NAME,
	FIELD_PARAMETER,
	FIELD_BODY,
	FIELD_RESULT,
	FIELD_VALUE,
	FIELD_CALLEE,
	FIELD_ARGUMENT,
	FIELD_LEFT,
	FIELD_RIGHT,
	FIELD_ITEM,
	FIELD_REST,
	FIELD_COUNT
};

constexpr const char *fieldNames[FIELD_COUNT] = {
	nullptr, "type", "name", "parameter", "body", "result", "value", "callee",
	"argument", "left", "right", "item", "rest"
};

typedef struct FieldRule
{
	NodeKind	parent;
	int			place;			/* 0-based among the parent's children */
	NodeKind	child;
	Field		field;
} FieldRule;

constexpr FieldRule fieldRules[] = {
	{KIND_FNDEFLST, 0, KIND_FNDEF, FIELD_ITEM},
	{KIND_FNDEFLST, 1, KIND_FNDEFLST, FIELD_REST},
	{KIND_FNDEF, 0, KIND_TYPE, FIELD_TYPE},
	{KIND_FNDEF, 1, KIND_ID, FIELD_NAME},
	{KIND_FNDEF, 2, KIND_VARDECL, FIELD_PARAMETER},
	{KIND_FNDEF, 3, KIND_STMTLST, FIELD_BODY},
	{KIND_FNDEF, 4, KIND_EXPR, FIELD_RESULT},
	{KIND_VARDECL, 0, KIND_TYPE, FIELD_TYPE},
	{KIND_VARDECL, 1, KIND_ID, FIELD_NAME},
	{KIND_VARDECL, 2, KIND_CONST, FIELD_VALUE},
	{KIND_STMTLST, 0, KIND_STMT, FIELD_ITEM},
	{KIND_STMTLST, 1, KIND_STMTLST, FIELD_REST},
	{KIND_FNCALL, 0, KIND_ID, FIELD_CALLEE},
	{KIND_FNCALL, 1, KIND_CONST, FIELD_ARGUMENT},
	{KIND_EXPR, 0, KIND_EXPR, FIELD_LEFT},
	{KIND_EXPR, 1, KIND_EXPR, FIELD_RIGHT},
	{KIND_LOOPSTMT, 0, KIND_STMTLST, FIELD_BODY},
};

constexpr int fieldPlaces = 5;	/* the most children a rule gives a node */

/* The table above as lookups: by parent kind, place and child kind, and
 * the place of a parent kind's field */
struct FieldTable
{
	Field		at[KIND_COUNT][fieldPlaces][KIND_COUNT];
	int8_t		place[KIND_COUNT][FIELD_COUNT];

	constexpr FieldTable() : at(), place()
	{
		for (auto &p : place)
			for (int8_t &f : p)
				f = -1;
		for (const FieldRule &r : fieldRules)
		{
			at[r.parent][r.place][r.child] = r.field;
			place[r.parent][r.field] = (int8_t) r.place;
		}
	}
};

constexpr FieldTable fieldTable;

static inline Field
nodeField(NodeKind parent, int place, NodeKind child)
{
	return place < fieldPlaces ? fieldTable.at[parent][place][child] : FIELD_NONE;
}

/* ----------------------------------------------------------------
 * The view
 * ----------------------------------------------------------------
 */
enum ViewPart : unsigned
{
	VIEW_CHILDREN = 1 << 0,		/* first, next, roots: children in sibling order */
	VIEW_DEPTH = 1 << 1,
	VIEW_DESCENDANTS = 1 << 2,
	VIEW_FIELDS = 1 << 3,
	VIEW_PREORDER = 1 << 4		/* preorder, rank (implies children) */
};

/*
 * Per node, the view keeps its code: the shape code a run without a store
 * makes for it (frontend.h), its letter in the low bits (its kind, or for a
 * binary expr its operator) and the children a reduction gave it above;
 * a leftover's letter is one of its own, one per leaf kind, and it counts
 * in no node's children.  So the view of a store and the view of a run's
 * shape codes hold the same bytes for the same tree.
 */
constexpr uint8_t leftoverLetter = shapeSlash + 1;	/* + the leaf kind's place among the leaves */
constexpr int viewLetterCount = leftoverLetter + (KIND_COUNT - firstLeafKind);
constexpr int viewMostChildren = (1 << (8 - shapeArityShift)) - 1;
static_assert(viewLetterCount <= shapeLetterMask + 1, "letters below the children");

/* The kind of each letter */
struct LetterKinds
{
	NodeKind	kind[shapeLetterMask + 1];

	constexpr LetterKinds() : kind()
	{
		for (NodeKind &k : kind)
			k = KIND_COUNT;
		for (int k = 0; k < KIND_COUNT; k++)
			kind[k] = (NodeKind) k;
		kind[shapeStar] = kind[shapeSlash] = KIND_EXPR;
		for (int k = firstLeafKind; k < KIND_COUNT; k++)
			kind[leftoverLetter + k - firstLeafKind] = (NodeKind) k;
	}
};

constexpr LetterKinds letterKinds;

static inline NodeKind
codeKind(uint8_t code)
{
	return letterKinds.kind[code & shapeLetterMask];
}

static inline int
codeChildren(uint8_t code)
{
	return code >> shapeArityShift;
}

/*
 * The parts of a plain view as a MODE_VIEW run makes its nodes (grammar.y):
 * a node's code, the nodes below it, its children's fields, and a leaf's
 * span.  A node's adopted children are the ids in kids, its subtree the
 * ids from its first child's first node up to its own: in an accepted
 * program, which leaves no node unadopted, these are the parts viewBuild
 * finds in a store's plain tree (the root's field, which no parent writes,
 * is written by viewFromRun).
 */
static inline int32_t
viewRunNode(ShapeCodes *shape, uint8_t code, const int32_t *kids, size_t n)
{
	if (unlikely(shape->count == shape->room))
		shapeGrow(shape);

	/* the arrays read once: a byte's store could change the record, for all the compiler knows */
	int32_t		id = (int32_t) shape->count;
	uint8_t    *codes = shape->codes;
	int32_t    *descendants = shape->descendants;
	uint8_t    *fields = shape->fields;
	NodeKind	kind = codeKind(code);

	shape->count = (size_t) id + 1;
	codes[id] = code;
	descendants[id] = n == 0 ? 0 : id - kids[0] + descendants[kids[0]];
	for (size_t k = 0; k < n; k++)
		fields[kids[k]] = nodeField(kind, (int) k, codeKind(codes[kids[k]]));
	return id;
}

static inline int32_t
viewRunLeaf(ShapeCodes *shape, uint8_t code, const Span &span)
{
	if (unlikely(shape->count == shape->room))
		shapeGrow(shape);

	int32_t		id = (int32_t) shape->count;
	uint8_t    *codes = shape->codes;
	int32_t    *descendants = shape->descendants;
	Span	   *spans = shape->spans;

	shape->count = (size_t) id + 1;
	codes[id] = code;
	descendants[id] = 0;
	spans[id] = span;
	return id;
}

typedef struct TreeView
{
	const NodeStore *store;		/* null: built from shape codes */
	int32_t		count;
	bool		plain;			/* no leftovers: every parent is a later node */
	bool		whole;			/* plain, and the last node's subtree holds every node */
	unsigned	parts;			/* what was built (ViewPart) */
	const uint8_t *code;		/* a code per node (above) */
	const Span *spans;			/* built from shape codes: each node's span, if given */
	/* VIEW_CHILDREN */
	int32_t    *first;			/* each node's first child, or -1 */
	int32_t    *next;			/* each node's next sibling, or -1 */
	int32_t    *roots;			/* in ascending id order */
	int32_t		rootCount;
	/* as asked */
	int32_t    *depth;			/* ancestors of each node */
	int32_t    *descendants;	/* nodes below each node */
	uint8_t    *field;			/* a Field per node */
	int32_t    *preorder;		/* the nodes, each root, then each node before its children */
	int32_t    *rank;			/* each node's place in preorder */
} TreeView;

/*
 * The view of the store's nodes with the parts asked for, in the current
 * memory context.  Without VIEW_CHILDREN and in a plain tree, depth,
 * descendants and fields are found by passes over the ids, and first and
 * next stay null (children are then read from the id ranges, which needs
 * VIEW_DESCENDANTS).  Raises an ERROR on a cancel.
 */
extern void viewBuild(TreeView *view, const NodeStore *store, unsigned parts);

/*
 * The view of a run without a store: codes are the shape codes of one
 * subtree in postorder, its root last (what a MODE_SHAPE or MODE_VIEW
 * run makes of an accepted program, and a MODE_FUNCTIONS run of each
 * definition), and spans, if not null, each node's span as the parser
 * located it (of a MODE_VIEW run: the leaves' alone, viewLeafText).  Both
 * are the view's own (not copied: they must outlive it).  VIEW_DESCENDANTS
 * alone is found in one pass over the codes (children are then read from
 * the id ranges); any other part comes with children lists; asked for
 * none, the view is the codes alone, enough for kinds, operators and a
 * mirrored walk (below).
 */
extern void viewFromShapes(TreeView *view, const uint8_t *codes, int32_t count,
						   const Span *spans, unsigned parts);

/*
 * The plain view of an accepted program that a MODE_VIEW run made, as the
 * parser left it (viewRunNode, below): codes, descendants, fields and the
 * leaves' spans, nothing copied or computed
 */
extern void viewFromRun(TreeView *view, ShapeCodes *shape);

static inline NodeKind
viewKind(const TreeView *v, int32_t n)
{
	return n < 0 || n >= v->count ? KIND_COUNT : codeKind(v->code[n]);
}

/* The operator of node n, '*', '/' or 0 (nodeOperator). */
static inline char
viewOperator(const TreeView *v, int32_t n)
{
	uint8_t		letter = n < 0 || n >= v->count ? 0 : v->code[n] & shapeLetterMask;

	return letter == shapeStar ? '*' : letter == shapeSlash ? '/' : 0;
}

/* A leftover of a rejected program: a leaf no reduction adopted (above) */
static inline bool
viewLeftover(const TreeView *v, int32_t n)
{
	return (v->code[n] & shapeLetterMask) >= leftoverLetter;
}

/* The children a reduction gave node n (a leftover below it not counted) */
static inline int
viewArity(const TreeView *v, int32_t n)
{
	return n < 0 || n >= v->count ? 0 : codeChildren(v->code[n]);
}

/*
 * The first child of node n, or -1: from the children lists, or in a plain
 * view without them from the id ranges (below)
 */
static inline int32_t
viewFirst(const TreeView *v, int32_t n)
{
	if (n < 0 || n >= v->count)
		return -1;
	if (v->first)
		return v->first[n];

	int			children = codeChildren(v->code[n]);
	int32_t		c = n - 1;

	if (children == 0)
		return -1;
	for (int k = children - 1; k > 0; k--)
		c -= v->descendants[c] + 1;
	return c;
}

/* The next sibling of node c, or -1 (needs the children lists) */
static inline int32_t
viewNext(const TreeView *v, int32_t c)
{
	return c >= 0 && c < v->count ? v->next[c] : -1;
}

/*
 * The children of node n in sibling order, into kids, and their number:
 * from the children lists, or in a plain view without them from the id
 * ranges (the last child is n - 1, and each child's previous sibling ends
 * just below its range).
 */
extern int	viewChildren(const TreeView *v, int32_t n, int32_t kids[viewMostChildren + 1]);

/* The child of n in field f (its rule's place for it), or -1 */
static inline int32_t
viewChild(const TreeView *v, int32_t n, Field f)
{
	NodeKind	kind = viewKind(v, n);
	int			place = kind < KIND_COUNT ? fieldTable.place[kind][f] : -1;
	int32_t		c;

	if (place < 0)
		return -1;
	if (v->first)
	{
		c = v->first[n];
		while (place-- > 0 && c >= 0)
			c = v->next[c];
		return c;
	}

	/* a plain view: back from the last child */
	int			children = codeChildren(v->code[n]);

	if (place >= children)
		return -1;
	c = n - 1;
	for (int k = children - 1; k > place; k--)
		c -= v->descendants[c] + 1;
	return c;
}

/* A node's span in the text (the store's positions, or the spans given) */
static inline Span
viewSpan(const TreeView *v, int32_t n)
{
	return v->store ? *storeSpan(v->store, n) : v->spans[n];
}

/* A node's text in a view of a store: a leaf's token, "--" for an interior node */
static inline const char *
viewText(const TreeView *v, int32_t n)
{
	return nodeText(v->store, storeNode(v->store, n));
}

/*
 * A node's text and its length: a leaf's token, "--" for an interior node;
 * in a view of a store, or of a run with its leaves' spans over source
 * (which a view of a store does not read).
 */
static inline const char *
viewLeafText(const TreeView *v, const char *source, int32_t n, size_t *length)
{
	if (v->store)
	{
		const char *text = viewText(v, n);

		*length = strlen(text);
		return text;
	}
	if (!kindIsLeaf(codeKind(v->code[n])))
	{
		*length = 2;
		return "--";
	}
	*length = (size_t) v->spans[n].last - v->spans[n].first + 1;
	return source + v->spans[n].first;
}

/* ----------------------------------------------------------------
 * The walk
 *
 * A preorder walk of the subtree at a node, or of the whole forest (root
 * -1: each root in order).  viewStep gives every node twice: entering it
 * (before its children) and leaving it (after them), and -1 at the end.
 * With adopted set, leftovers and what hangs below them are passed over.
 * The walk's stack has room for the deepest path; a walk may be restarted
 * on another root without a new stack.  Needs VIEW_CHILDREN.
 * ----------------------------------------------------------------
 */
typedef struct ViewWalk
{
	const TreeView *view;
	int32_t    *stack;			/* the open nodes, the root first */
	int32_t		top;
	int32_t		coming;			/* the node to enter next, or -1 */
	int32_t		nextRoot;		/* the whole forest: the index of the next root, else -1 */
	bool		adopted;
	bool		leaving;		/* what the last step did */
	uint8_t    *left;			/* a mirrored walk's open nodes' children not yet entered */
} ViewWalk;

extern void viewWalkInit(ViewWalk *w, const TreeView *view);
extern void viewWalkStart(ViewWalk *w, int32_t root, bool adopted);
extern void viewWalkFree(ViewWalk *w);

/* The walk over another view of no more nodes than its first: its stack serves */
static inline void
viewWalkOn(ViewWalk *w, const TreeView *view)
{
	w->view = view;
}

/* the child or sibling to enter, -1 for none (or a leftover, when adopted) */
static inline int32_t
viewWalkTake(const ViewWalk *w, int32_t n)
{
	return n >= 0 && w->adopted && viewLeftover(w->view, n) ? -1 : n;
}

/* The next step's node, or -1 when the walk is done; w->leaving says which way */
static inline int32_t
viewStep(ViewWalk *w)
{
	const TreeView *v = w->view;
	int32_t		n = w->coming;

	if (n >= 0)
	{
		w->stack[w->top++] = n;
		w->coming = viewWalkTake(w, v->first[n]);
		w->leaving = false;
		return n;
	}
	if (w->top == 0)
		return -1;
	n = w->stack[--w->top];
	if (w->top > 0)
		w->coming = viewWalkTake(w, v->next[n]);
	else if (w->nextRoot >= 0 && w->nextRoot < v->rootCount)
		w->coming = v->roots[w->nextRoot++];
	w->leaving = true;
	return n;
}


/*
 * The mirrored walk of the subtree at root as the parser reduced it: down
 * the ids from root, each node entered before its children, its children
 * from the last to the first, and left after them; leftovers are passed
 * over.  visit(n, code, leaving, parent, place) is called at each step,
 * with n's parent in the walk (-1 for root) and n's place among its
 * children (nodeField gives its field).  It reads the codes alone, so it
 * serves every view, one of shape codes without any part too; it uses the
 * walk's stack.  Returns the number of nodes it entered.
 */
extern void viewIncomplete(int32_t root) pg_attribute_noreturn();

template <typename Visit>
static inline int32_t
viewWalkMirrored(ViewWalk *w, int32_t root, Visit &&visit)
{
	const uint8_t *code = w->view->code;
	int32_t    *open = w->stack;
	uint8_t    *left = w->left;
	int32_t		top = 0;
	int32_t		entered = 0;

	if (root < 0 || root >= w->view->count)
		return 0;
	for (int32_t n = root;; n--)
	{
		uint8_t		c = code[n];
		int32_t		parent = top > 0 ? open[top - 1] : -1;
		int			place = top > 0 ? left[top - 1] - 1 : 0;

		if ((n & 65535) == 0)
			CHECK_FOR_INTERRUPTS();
		if (codeChildren(c) > 0)
		{
			visit(n, c, false, parent, place);
			entered++;
			open[top] = n;
			left[top++] = (uint8_t) codeChildren(c);
		}
		else if ((c & shapeLetterMask) < leftoverLetter || n == root)
		{
			visit(n, c, false, parent, place);
			visit(n, c, true, parent, place);
			entered++;
			while (top > 0 && --left[top - 1] == 0)
			{
				int32_t		done = open[--top];

				visit(done, code[done], true, top > 0 ? open[top - 1] : -1,
					  top > 0 ? left[top - 1] - 1 : 0);
			}
			if (top == 0)
				break;
		}
		if (n == 0)
			viewIncomplete(root);
	}
	return entered;
}

/* The depth of the node the last step entered or left, from the walk's root */
static inline int32_t
viewWalkDepth(const ViewWalk *w)
{
	return w->leaving ? w->top : w->top - 1;
}

#endif							/* QUARVEL_TREEVIEW_H */
