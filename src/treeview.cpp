/*
 * treeview.cpp
 *    The tree view of a run's nodes (treeview.h): from a store, one pass
 *    over the ids for the codes and the children, then one walk, or in a
 *    plain tree without children lists two passes over the ids, for what
 *    else was asked; from shape codes, one pass for the children and the
 *    spans, then the same walk.
 */
#include <cstring>

#include "treeview.h"

extern "C" {
#include "utils/memutils.h"
}

static void *
arrayOf(size_t n, size_t size, bool zero)
{
	return palloc_extended((n + 1) * size, MCXT_ALLOC_HUGE | (zero ? MCXT_ALLOC_ZERO : 0));
}

static void
viewChildrenArrays(TreeView *v)
{
	const int32_t n = v->count;

	v->first = (int32_t *) arrayOf(n, sizeof(int32_t), false);
	v->next = (int32_t *) arrayOf(n, sizeof(int32_t), false);
	v->roots = (int32_t *) arrayOf(n, sizeof(int32_t), false);
	memset(v->first, 0xff, sizeof(int32_t) * ((size_t) n + 1));
}

/*
 * One pass over the store, a block of records at a time: codes (a node's
 * letter, and one more child for its parent) and leftovers, and with
 * children set the children and roots too (a node's adopted children are
 * the chain from its first, lowest, child, and a leftover comes after
 * them).  Returns whether the tree is plain.
 */
template <bool children>
static bool
viewScan(TreeView *v, uint8_t *code)
{
	const NodeStore *store = v->store;
	const int32_t n = v->count;
	bool		plain = true;
	int32_t		roots = 0;

	if (children)
		viewChildrenArrays(v);
	for (int32_t base = 0; base < n; base += nodeBlockNodes)
	{
		const Tuple *block = store->blocks[base >> nodeBlockShift];
		const int32_t end = n - base < nodeBlockNodes ? n : base + nodeBlockNodes;

		CHECK_FOR_INTERRUPTS();
		for (int32_t id = base; id < end; id++)
		{
			const Tuple *node = &block[id - base];
			int32_t		parent = node->parent;
			NodeKind	kind = nodeKind(store, node);
			uint8_t		letter = shapeCode(kind, nodeOperator(node), 0);

			if (parent > id && parent < n)
			{
				if (unlikely(codeChildren(code[parent]) == viewMostChildren))
					elog(ERROR, "node %d has more than %d children", parent, viewMostChildren);
				code[parent] += 1 << shapeArityShift;
				if (children)
				{
					if (v->first[parent] < 0)
						v->first[parent] = id;
					v->next[id] = node->nextsibling;
				}
			}
			else if (parent >= 0 && parent < n)
			{
				/* a leaf names the node made before it until it is adopted */
				if (parent != id - 1 || !kindIsLeaf(kind))
					elog(ERROR, "node %d names the earlier node %d as its parent", id, parent);
				letter = leftoverLetter + (kind - firstLeafKind);
				plain = false;
				if (children)
				{
					/* its parent's children were all made before it */
					int32_t    *at = &v->first[parent];

					while (*at >= 0)
						at = &v->next[*at];
					*at = id;
					v->next[id] = -1;
				}
			}
			else
			{
				roots++;
				if (children)
				{
					v->roots[v->rootCount++] = id;
					v->next[id] = -1;
				}
			}
			code[id] |= letter;
		}
	}
	/* in a plain tree with one root, the root is the last node */
	v->whole = plain && roots == 1;
	return plain;
}

/* Children and roots after a pass without them */
static void
viewLinks(TreeView *v)
{
	const NodeStore *store = v->store;
	const int32_t n = v->count;

	viewChildrenArrays(v);
	for (int32_t id = 0; id < n; id++)
	{
		const Tuple *node = storeNode(store, id);
		int32_t		parent = node->parent;

		if ((id & 65535) == 65535)
			CHECK_FOR_INTERRUPTS();
		v->next[id] = -1;
		if (parent > id && parent < n)
		{
			if (v->first[parent] < 0)
				v->first[parent] = id;
			v->next[id] = node->nextsibling;
		}
		else if (parent >= 0 && parent < n)
		{
			int32_t    *at = &v->first[parent];

			while (*at >= 0)
				at = &v->next[*at];
			*at = id;
		}
		else
			v->roots[v->rootCount++] = id;
	}
}

/* Depth, descendants, fields and preorder as asked, in one walk */
static void
viewWalkParts(TreeView *v, unsigned parts)
{
	const int32_t n = v->count;
	int32_t    *rank = (int32_t *) arrayOf(n, sizeof(int32_t), false);
	ViewWalk	w;
	int32_t		placed = 0;
	uint32_t	steps = 0;

	if (parts & VIEW_PREORDER)
	{
		v->preorder = (int32_t *) arrayOf(n, sizeof(int32_t), false);
		v->rank = rank;
	}
	viewWalkInit(&w, v);
	viewWalkStart(&w, -1, false);
	for (int32_t x; (x = viewStep(&w)) >= 0;)
	{
		if ((++steps & 4095) == 0)
			CHECK_FOR_INTERRUPTS();
		if (w.leaving)
		{
			if (v->descendants)
				v->descendants[x] = placed - rank[x] - 1;
			continue;
		}
		rank[x] = placed;
		if (v->preorder)
			v->preorder[placed] = x;
		placed++;
		if (v->depth)
			v->depth[x] = viewWalkDepth(&w);
		if (v->field)
		{
			NodeKind	kind = codeKind(v->code[x]);
			int			place = 0;

			for (int32_t c = v->first[x]; c >= 0; c = v->next[c])
				v->field[c] = nodeField(kind, place++, codeKind(v->code[c]));
		}
	}
	pfree(w.stack);
	pfree(w.left);
	if (!v->rank)
		pfree(rank);
}

/*
 * A plain tree without children lists: depth from the newest node down
 * (every parent comes after its children), descendants and fields from the
 * oldest up (a node's subtree and earlier siblings come before it).
 */
static void
viewPlainParts(TreeView *v)
{
	const NodeStore *store = v->store;
	const int32_t n = v->count;

	if (v->depth)
		for (int32_t id = n - 1; id >= 0; id--)
		{
			int32_t		parent = storeNode(store, id)->parent;

			if ((id & 65535) == 0)
				CHECK_FOR_INTERRUPTS();
			v->depth[id] = parent >= 0 && parent < n ? v->depth[parent] + 1 : 0;
		}
	if (!v->descendants && !v->field)
		return;

	uint8_t    *place = (uint8_t *) arrayOf(n, 1, true);

	for (int32_t id = 0; id < n; id++)
	{
		const Tuple *node = storeNode(store, id);
		int32_t		parent = node->parent;
		int32_t		next = node->nextsibling;

		if ((id & 4095) == 0)
			CHECK_FOR_INTERRUPTS();
		/* in a plain tree a node's next sibling is a later node with its parent */
		if (next > id && next < n && next < parent)
			place[next] = place[id] < 255 ? place[id] + 1 : 255;
		if (parent >= 0 && parent < n)
		{
			if (v->descendants)
				v->descendants[parent] += v->descendants[id] + 1;
			if (v->field)
				v->field[id] = nodeField(codeKind(v->code[parent]), place[id], codeKind(v->code[id]));
		}
	}
	pfree(place);
}

/* The arrays of the parts asked for beside the children */
static void
viewPartArrays(TreeView *v, unsigned parts)
{
	const int32_t n = v->count;

	v->parts = parts;
	if (parts & VIEW_DEPTH)
		v->depth = (int32_t *) arrayOf(n, sizeof(int32_t), false);
	if (parts & VIEW_DESCENDANTS)
		v->descendants = (int32_t *) arrayOf(n, sizeof(int32_t), true);
	if (parts & VIEW_FIELDS)
		v->field = (uint8_t *) arrayOf(n, 1, true);
}

/* What was asked beside the children, once there are children lists */
static void
viewListParts(TreeView *v, unsigned parts)
{
	viewPartArrays(v, parts | VIEW_CHILDREN);
	if (parts & (VIEW_DEPTH | VIEW_DESCENDANTS | VIEW_FIELDS | VIEW_PREORDER))
		viewWalkParts(v, parts);
}

void
viewBuild(TreeView *v, const NodeStore *store, unsigned parts)
{
	const int32_t n = store->count;
	uint8_t    *code = (uint8_t *) arrayOf(n, 1, true);

	if (parts & VIEW_PREORDER)
		parts |= VIEW_CHILDREN;
	memset(v, 0, sizeof(*v));
	v->store = store;
	v->count = n;
	v->code = code;
	v->plain = (parts & VIEW_CHILDREN) ? viewScan<true>(v, code) : viewScan<false>(v, code);
	/* descendants are id ranges only in a plain tree: else read them in preorder */
	if (!v->plain && (parts & VIEW_DESCENDANTS))
		parts |= VIEW_PREORDER | VIEW_CHILDREN;
	if (v->plain && !(parts & VIEW_CHILDREN))
	{
		viewPartArrays(v, parts);
		viewPlainParts(v);
		return;
	}
	if (!v->first)
		viewLinks(v);
	viewListParts(v, parts);
}

/*
 * From shape codes: each node of arity a adopts the last a subtrees not yet
 * adopted, which wait on roots; those left at the end are the roots.
 */
void
viewFromShapes(TreeView *v, const uint8_t *codes, int32_t count, const Span *spans,
			   unsigned parts)
{
	int32_t    *open;
	int32_t		waiting = 0;

	memset(v, 0, sizeof(*v));
	v->count = count;
	v->code = codes;
	v->spans = spans;
	v->plain = true;
	v->whole = true;
	if (parts == 0)
		return;
	if (parts == VIEW_DESCENDANTS)
	{
		/* each waiting subtree as its first node: a node adopts the last a of them */
		viewPartArrays(v, parts);
		open = (int32_t *) arrayOf(count, sizeof(int32_t), false);
		for (int32_t i = 0; i < count; i++)
		{
			int			a = codeChildren(codes[i]);

			if ((i & 65535) == 65535)
				CHECK_FOR_INTERRUPTS();
			if (unlikely(a > waiting))
				elog(ERROR, "shape %d adopts %d subtrees of %d", i, a, waiting);
			waiting -= a;

			int32_t		start = a == 0 ? i : open[waiting];

			v->descendants[i] = i - start;
			open[waiting++] = start;
		}
		pfree(open);
		return;
	}
	viewChildrenArrays(v);
	open = v->roots;
	for (int32_t i = 0; i < count; i++)
	{
		int			a = codeChildren(codes[i]);

		if ((i & 65535) == 65535)
			CHECK_FOR_INTERRUPTS();
		if (unlikely(a > waiting))
			elog(ERROR, "shape %d adopts %d subtrees of %d", i, a, waiting);
		waiting -= a;
		v->next[i] = -1;
		if (a > 0)
		{
			v->first[i] = open[waiting];
			for (int k = 0; k < a - 1; k++)
				v->next[open[waiting + k]] = open[waiting + k + 1];
		}
		open[waiting++] = i;
	}
	v->rootCount = waiting;
	viewListParts(v, parts);
}

void
viewFromRun(TreeView *v, ShapeCodes *shape)
{
	if (shape->count > 0)
		shape->fields[shape->count - 1] = FIELD_NONE;
	memset(v, 0, sizeof(*v));
	v->count = (int32_t) shape->count;
	v->code = shape->codes;
	v->spans = shape->spans;
	v->descendants = shape->descendants;
	v->field = shape->fields;
	v->parts = VIEW_DESCENDANTS | VIEW_FIELDS;
	v->plain = true;
	v->whole = true;
}

/*
 * The children of n in sibling order (treeview.h)
 */
int
viewChildren(const TreeView *v, int32_t n, int32_t kids[viewMostChildren + 1])
{
	int			count = 0;

	if (n < 0 || n >= v->count)
		return 0;
	if (v->first)
	{
		for (int32_t c = v->first[n]; c >= 0; c = v->next[c])
		{
			if (count > viewMostChildren)
				elog(ERROR, "node %d has more than %d children", n, viewMostChildren + 1);
			kids[count++] = c;
		}
		return count;
	}
	count = codeChildren(v->code[n]);
	for (int32_t k = count - 1, c = n - 1; k >= 0; k--)
	{
		kids[k] = c;
		c -= v->descendants[c] + 1;
	}
	return count;
}

/* ----------------------------------------------------------------
 * The walk
 * ----------------------------------------------------------------
 */
void
viewWalkInit(ViewWalk *w, const TreeView *view)
{
	w->view = view;
	w->stack = (int32_t *) arrayOf(view->count, sizeof(int32_t), false);
	w->top = 0;
	w->coming = -1;
	w->nextRoot = -1;
	w->adopted = false;
	w->leaving = false;
	w->left = (uint8_t *) arrayOf(view->count, 1, false);
}

void
viewWalkFree(ViewWalk *w)
{
	pfree(w->stack);
	pfree(w->left);
}

void
viewIncomplete(int32_t root)
{
	elog(ERROR, "the subtree of node %d is not complete", root);
}

void
viewWalkStart(ViewWalk *w, int32_t root, bool adopted)
{
	const TreeView *v = w->view;

	w->top = 0;
	w->adopted = adopted;
	w->leaving = false;
	if (root >= 0)
	{
		w->coming = root < v->count ? root : -1;
		w->nextRoot = -1;
	}
	else
	{
		w->coming = v->rootCount > 0 ? v->roots[0] : -1;
		w->nextRoot = 1;
	}
}
