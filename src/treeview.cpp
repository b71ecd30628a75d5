/*
 * treeview.cpp
 *    The tree view of a run's nodes (treeview.h): one pass over the ids for
 *    the kinds and the children, then one walk, or in a plain tree without
 *    children lists two passes over the ids, for what else was asked.
 */
#include <cstring>

#include "treeview.h"

extern "C" {
#include "miscadmin.h"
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
 * One pass over the store, a block of records at a time: kinds, operators
 * and leftovers, and with children set the children and roots too (a
 * node's adopted children are the chain from its first, lowest, child, and
 * a leftover comes after them).  Returns whether the tree is plain.
 */
template <bool children>
static bool
viewScan(TreeView *v)
{
	const NodeStore *store = v->store;
	const int32_t n = v->count;
	bool		plain = true;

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
			char		op = nodeOperator(node);
			uint8_t		k = (uint8_t) nodeKind(store, node)
				| (op == '*' ? viewStar : op == '/' ? viewSlash : 0);

			if (parent > id && parent < n)
			{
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
				if (parent != id - 1)
					elog(ERROR, "node %d names the earlier node %d as its parent", id, parent);
				k |= viewLeftoverBit;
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
			else if (children)
			{
				v->roots[v->rootCount++] = id;
				v->next[id] = -1;
			}
			v->kind[id] = k;
		}
	}
	return plain;
}

/* Children and roots after a pass without them */
static void
viewChildren(TreeView *v)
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
			NodeKind	kind = (NodeKind) (v->kind[x] & viewKindMask);
			int			place = 0;

			for (int32_t c = v->first[x]; c >= 0; c = v->next[c])
				v->field[c] = nodeField(kind, place++, (NodeKind) (v->kind[c] & viewKindMask));
		}
	}
	pfree(w.stack);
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
				v->field[id] = nodeField((NodeKind) (v->kind[parent] & viewKindMask), place[id],
										 (NodeKind) (v->kind[id] & viewKindMask));
		}
	}
	pfree(place);
}

void
viewBuild(TreeView *v, const NodeStore *store, unsigned parts)
{
	const int32_t n = store->count;

	if (parts & VIEW_PREORDER)
		parts |= VIEW_CHILDREN;
	memset(v, 0, sizeof(*v));
	v->store = store;
	v->count = n;
	v->kind = (uint8_t *) arrayOf(n, 1, false);
	v->plain = (parts & VIEW_CHILDREN) ? viewScan<true>(v) : viewScan<false>(v);
	/* descendants are id ranges only in a plain tree: else read them in preorder */
	if (!v->plain && (parts & VIEW_DESCENDANTS))
		parts |= VIEW_PREORDER | VIEW_CHILDREN;
	v->parts = parts;
	if (parts & VIEW_DEPTH)
		v->depth = (int32_t *) arrayOf(n, sizeof(int32_t), false);
	if (parts & VIEW_DESCENDANTS)
		v->descendants = (int32_t *) arrayOf(n, sizeof(int32_t), true);
	if (parts & VIEW_FIELDS)
		v->field = (uint8_t *) arrayOf(n, 1, true);

	if (v->plain && !(parts & VIEW_CHILDREN))
	{
		viewPlainParts(v);
		return;
	}
	if (!v->first)
		viewChildren(v);
	v->parts |= VIEW_CHILDREN;
	if (parts & (VIEW_DEPTH | VIEW_DESCENDANTS | VIEW_FIELDS | VIEW_PREORDER))
		viewWalkParts(v, parts);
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
