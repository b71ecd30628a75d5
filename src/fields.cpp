/*
 * fields.cpp
 *    The shape of a run's tree (search.h): children in order, the number of
 *    nodes below each node and each node's field.
 */
#include <cstring>

#include "search.h"

extern "C" {
#include "miscadmin.h"
#include "utils/memutils.h"
}

static void *
arrayOf(size_t n, size_t size, bool zero)
{
	return palloc_extended((n + 1) * size, MCXT_ALLOC_HUGE | (zero ? MCXT_ALLOC_ZERO : 0));
}

/*
 * A plain tree: every parent is made after its children (a reduction makes
 * its node last), and a node's children and their subtrees come in
 * ascending id order.  One pass upwards then sees each node's subtree and
 * its earlier siblings before the node itself.  Notes each node's kind on
 * the way.
 */
static bool
plainTree(const NodeStore *store, uint8_t *kind)
{
	bool		plain = true;

	for (int32_t id = 0; id < store->count; id++)
	{
		const Tuple *node = storeNode(store, id);
		int32_t		parent = node->parent;

		kind[id] = nodeKind(store, node);
		plain &= !(parent >= 0 && parent <= id);
	}
	return plain;
}

static void
plainShape(TreeShape *shape, const NodeStore *store, bool kids)
{
	const int32_t n = store->count;
	uint8_t    *place = (uint8_t *) arrayOf(n, 1, true);

	const uint8_t *kind = shape->kind;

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
			shape->descendants[parent] += shape->descendants[id] + 1;
			shape->field[id] = nodeField((NodeKind) kind[parent], place[id], (NodeKind) kind[id]);
		}
	}
	pfree(place);
	if (!kids)
		return;

	/* children in ascending id order, which is their order in a plain tree */
	shape->kidStart = (int32_t *) arrayOf(n + 1, sizeof(int32_t), true);
	shape->kids = (int32_t *) arrayOf(n, sizeof(int32_t), false);
	shape->roots = (int32_t *) arrayOf(n, sizeof(int32_t), false);
	for (int32_t id = 0; id < n; id++)
	{
		int32_t		parent = storeNode(store, id)->parent;

		if (parent >= 0 && parent < n)
			shape->kidStart[parent + 1]++;
		else
			shape->roots[shape->rootCount++] = id;
	}
	for (int32_t id = 0; id < n; id++)
		shape->kidStart[id + 1] += shape->kidStart[id];

	int32_t    *fill = (int32_t *) arrayOf(n, sizeof(int32_t), false);

	memcpy(fill, shape->kidStart, sizeof(int32_t) * n);
	for (int32_t id = 0; id < n; id++)
	{
		int32_t		parent = storeNode(store, id)->parent;

		if (parent >= 0 && parent < n)
			shape->kids[fill[parent]++] = id;
	}
	pfree(fill);
}

/*
 * Any other run (the leftovers of a rejected program): the forest's
 * children, places among them and a pass from the leaves up in the reverse
 * of a breadth-first order.
 */
static void
forestShape(TreeShape *shape, const NodeStore *store)
{
	Forest		f;
	const int32_t n = store->count;

	forestBuild(&f, store);
	shape->kidStart = f.kidStart;
	shape->kids = f.kids;
	shape->roots = f.roots;
	shape->rootCount = f.rootCount;

	int32_t    *order = (int32_t *) arrayOf(n, sizeof(int32_t), false);
	int32_t    *up = (int32_t *) arrayOf(n, sizeof(int32_t), false);
	int32_t		placed = 0;

	for (int32_t r = 0; r < f.rootCount; r++)
	{
		int32_t		from = placed;

		order[placed++] = f.roots[r];
		up[f.roots[r]] = -1;
		for (int32_t i = from; i < placed; i++)
		{
			int32_t		p = order[i],
						k = 0;

			if ((i & 4095) == 0)
				CHECK_FOR_INTERRUPTS();
			for (int32_t j = f.kidStart[p]; j < f.kidStart[p + 1]; j++)
			{
				int32_t		kid = f.kids[j];

				if (kid < 0)
					continue;
				up[kid] = p;
				shape->field[kid] = nodeField(nodeKind(store, storeNode(store, p)), k++,
											  nodeKind(store, storeNode(store, kid)));
				order[placed++] = kid;
			}
		}
	}
	for (int32_t i = placed - 1; i >= 0; i--)
		if (up[order[i]] >= 0)
			shape->descendants[up[order[i]]] += shape->descendants[order[i]] + 1;
	pfree(order);
	pfree(up);
	pfree(f.depth);
}

void
shapeBuild(TreeShape *shape, const NodeStore *store, bool kids)
{
	const int32_t n = store->count;

	memset(shape, 0, sizeof(*shape));
	shape->count = n;
	shape->descendants = (int32_t *) arrayOf(n, sizeof(int32_t), true);
	shape->field = (uint8_t *) arrayOf(n, 1, true);
	shape->kind = (uint8_t *) arrayOf(n, 1, false);
	shape->forest = !plainTree(store, shape->kind);
	if (shape->forest)
		forestShape(shape, store);
	else
		plainShape(shape, store, kids);
}
