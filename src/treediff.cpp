/*
 * treediff.cpp
 *    The matching of two trees and the edit script between them
 *    (treediff.h says what each step does).  Every loop over nodes checks
 *    for a cancel; every array comes from the diff's memory, within its
 *    limit; nothing recurses.
 */
#include <algorithm>
#include <cstring>

#include "settings.h"
#include "treediff.h"

extern "C" {
#include "miscadmin.h"
#include "utils/memutils.h"
}

#include "sorting.h"

/* ----------------------------------------------------------------
 * Memory and interrupts
 * ----------------------------------------------------------------
 */
void
diffReserve(const DiffMemory *memory, size_t bytes)
{
	if (MemoryContextMemAllocated(memory->context, true) + bytes > memory->limit)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("diffing these programs needs more memory than quarvel.diff_memory allows"),
				 errdetail("A diff, its two trees included, may take %zu kB.",
						   memory->limit / 1024),
				 errhint("A superuser may raise quarvel.diff_memory; a diff of one function at a time takes less.")));
}

static void *
diffAlloc(const DiffMemory *memory, size_t n, size_t size)
{
	size_t		bytes = (n + 1) * size;

	diffReserve(memory, bytes);
	return MemoryContextAllocExtended(memory->context, bytes, MCXT_ALLOC_HUGE);
}

static inline void
tick(uint32_t *steps)
{
	if ((++*steps & 1023) == 0)
		CHECK_FOR_INTERRUPTS();
}

/* ----------------------------------------------------------------
 * The list trees
 * ----------------------------------------------------------------
 */
static inline bool
listKind(NodeKind k)
{
	return k == KIND_STMTLST || k == KIND_FNDEFLST;
}

/* A link of a chain (treediff.h) */
static bool
isLink(const TreeView *v, int32_t n)
{
	NodeKind	k = viewKind(v, n);

	if (!listKind(k))
		return false;

	int32_t		c0 = v->first[n];

	if (c0 < 0 || viewKind(v, c0) == k || viewLeftover(v, c0))
		return false;

	int32_t		c1 = v->next[c0];

	return c1 < 0 || (viewKind(v, c1) == k && v->next[c1] < 0);
}

/*
 * The kinds a node may change to and still be matched: a type keyword for
 * another, a constant for another; the rest are only themselves
 */
static inline uint8_t
matchClass(uint8_t kind)
{
	if (kind == KIND_VOID || kind == KIND_FLOAT)
		return KIND_INT;
	if (kind == KIND_STRCONST)
		return KIND_INTCONST;
	return kind;
}

static inline uint64_t
mix(uint64_t h, uint64_t x)
{
	h ^= x + UINT64_C(0x9e3779b97f4a7c15) + (h << 6) + (h >> 2);
	h *= UINT64_C(0xff51afd7ed558ccd);
	return h ^ (h >> 32);
}

static uint64_t
textHash(const char *s)
{
	uint64_t	h = UINT64_C(0xcbf29ce484222325);

	for (; *s; s++)
		h = (h ^ (unsigned char) *s) * UINT64_C(0x100000001b3);
	return h;
}

typedef struct BuildEntry
{
	int32_t		node;			/* view id */
	int32_t		parent;			/* list-tree index */
	int32_t		place;
} BuildEntry;

/*
 * The list tree of a view: the nodes in preorder, each node's children
 * given room in child[] when the node is reached.
 */
static void
sideBuild(DiffSide *s, const TreeView *v, const DiffMemory *memory)
{
	const int32_t room = v->count + 1;
	uint32_t	steps = 0;

	s->view = v;
	s->id = (int32_t *) diffAlloc(memory, room, sizeof(int32_t));
	s->parent = (int32_t *) diffAlloc(memory, room, sizeof(int32_t));
	s->place = (int32_t *) diffAlloc(memory, room, sizeof(int32_t));
	s->size = (int32_t *) diffAlloc(memory, room, sizeof(int32_t));
	s->childStart = (int32_t *) diffAlloc(memory, room + 1, sizeof(int32_t));
	s->child = (int32_t *) diffAlloc(memory, room, sizeof(int32_t));
	s->height = (int32_t *) diffAlloc(memory, room, sizeof(int32_t));
	s->kind = (uint8_t *) diffAlloc(memory, room, sizeof(uint8_t));
	s->op = (char *) diffAlloc(memory, room, sizeof(char));
	s->item = (bool *) diffAlloc(memory, room, sizeof(bool));
	s->hash = (uint64_t *) diffAlloc(memory, room, sizeof(uint64_t));
	s->shape = (uint64_t *) diffAlloc(memory, room, sizeof(uint64_t));
	s->match = (int32_t *) diffAlloc(memory, room, sizeof(int32_t));

	BuildEntry *stack = (BuildEntry *) diffAlloc(memory, room, sizeof(BuildEntry));
	int32_t    *kids = (int32_t *) diffAlloc(memory, room, sizeof(int32_t));
	int32_t		top = 0;
	int32_t		count = 0;
	int32_t		slots = 0;

	stack[top++] = {-2, -1, 0};
	while (top > 0)
	{
		BuildEntry	e = stack[--top];
		int32_t		i = count++;
		int32_t		k = 0;
		bool		list = false;

		tick(&steps);
		s->id[i] = e.node < 0 ? -1 : e.node;
		s->parent[i] = e.parent;
		s->place[i] = e.place;
		s->match[i] = -1;
		s->item[i] = false;
		if (e.parent >= 0)
		{
			s->child[s->childStart[e.parent] + e.place] = i;
			s->item[i] = s->kind[e.parent] < KIND_COUNT && listKind((NodeKind) s->kind[e.parent])
				&& isLink(v, s->id[e.parent]);
		}
		if (e.node < 0)
		{
			s->kind[i] = KIND_COUNT;
			s->op[i] = 0;
			for (int32_t r = 0; r < v->rootCount; r++)
				kids[k++] = v->roots[r];
		}
		else
		{
			NodeKind	kind = viewKind(v, e.node);

			s->kind[i] = kind;
			s->op[i] = viewOperator(v, e.node);
			list = isLink(v, e.node);
			if (list)
			{
				/* the chain's items; a last second child that is no link is one too */
				for (int32_t link = e.node; link >= 0;)
				{
					int32_t		c0 = v->first[link];
					int32_t		c1 = v->next[c0];

					tick(&steps);
					kids[k++] = c0;
					link = -1;
					if (c1 >= 0)
					{
						if (isLink(v, c1))
							link = c1;
						else
							kids[k++] = c1;
					}
				}
			}
			else
				for (int32_t c = v->first[e.node]; c >= 0; c = v->next[c])
					kids[k++] = c;
		}
		s->childStart[i] = slots;
		slots += k;
		s->childStart[i + 1] = slots;
		for (int32_t c = k - 1; c >= 0; c--)
			stack[top++] = {kids[c], i, c};
	}
	s->count = count;
	s->childStart[count] = slots;

	/* sizes, heights and hashes, children (later in preorder) first */
	for (int32_t i = count - 1; i >= 0; i--)
	{
		int32_t		size = 1;
		int32_t		height = 0;
		uint64_t	op = (unsigned char) s->op[i];
		uint64_t	h = mix(s->kind[i] * UINT64_C(0x100) + op, 0);
		uint64_t	shape = mix(matchClass(s->kind[i]) * UINT64_C(0x100) + op, 0);

		tick(&steps);
		if (i > 0 && kindIsLeaf((NodeKind) s->kind[i]))
			h = mix(h, textHash(viewText(v, s->id[i])));
		for (int32_t c = s->childStart[i]; c < s->childStart[i + 1]; c++)
		{
			int32_t		ch = s->child[c];

			size += s->size[ch];
			height = Max(height, s->height[ch]);
			h = mix(h, s->hash[ch]);
			shape = mix(shape, s->shape[ch]);
		}
		s->size[i] = size;
		s->height[i] = height + 1;
		s->hash[i] = mix(h, (uint64_t) (s->childStart[i + 1] - s->childStart[i]));
		s->shape[i] = mix(shape, (uint64_t) (s->childStart[i + 1] - s->childStart[i]));
	}
	pfree(stack);
	pfree(kids);
}

static inline int32_t
childCount(const DiffSide *s, int32_t i)
{
	return s->childStart[i + 1] - s->childStart[i];
}

static inline bool
isLeaf(const DiffSide *s, int32_t i)
{
	return i > 0 && kindIsLeaf((NodeKind) s->kind[i]);
}

static inline const char *
sideText(const DiffSide *s, int32_t i)
{
	return viewText(s->view, s->id[i]);
}

/* ----------------------------------------------------------------
 * The matching
 * ----------------------------------------------------------------
 */
typedef struct Matcher
{
	TreeDiff   *diff;
	const DiffMemory *memory;
	int32_t    *anchor;			/* old side: the partner, or the best candidate */
	int32_t    *common;			/* old side: nodes below shared with the anchor */
	bool	   *block;			/* new side: matched as part of an identical subtree */
	/* scratch for one node's children */
	int32_t    *seq;
	int32_t    *tails;
	int32_t    *prev;
	bool	   *inRun;
	int64_t    *votes;
	int32_t		scratchRoom;
	uint32_t	steps;
} Matcher;

static void
scratchFor(Matcher *m, int32_t n)
{
	if (n <= m->scratchRoom)
		return;

	int32_t		room = Max(n, 2 * m->scratchRoom);

	if (m->seq)
	{
		pfree(m->seq);
		pfree(m->tails);
		pfree(m->prev);
		pfree(m->inRun);
		pfree(m->votes);
	}
	m->seq = (int32_t *) diffAlloc(m->memory, room, sizeof(int32_t));
	m->tails = (int32_t *) diffAlloc(m->memory, room, sizeof(int32_t));
	m->prev = (int32_t *) diffAlloc(m->memory, room, sizeof(int32_t));
	m->inRun = (bool *) diffAlloc(m->memory, room, sizeof(bool));
	m->votes = (int64_t *) diffAlloc(m->memory, room, sizeof(int64_t));
	m->scratchRoom = room;
}

/*
 * Marks in m->inRun the longest strictly increasing run of seq[0 .. n - 1]
 * (values -1 take no part), the earliest such run where there are several.
 */
static void
longestRun(Matcher *m, int32_t n)
{
	int32_t		len = 0;

	for (int32_t i = 0; i < n; i++)
	{
		m->inRun[i] = false;
		tick(&m->steps);
		if (m->seq[i] < 0)
			continue;

		int32_t		lo = 0,
					hi = len;

		while (lo < hi)
		{
			int32_t		mid = (lo + hi) / 2;

			if (m->seq[m->tails[mid]] < m->seq[i])
				lo = mid + 1;
			else
				hi = mid;
		}
		m->prev[i] = lo > 0 ? m->tails[lo - 1] : -1;
		m->tails[lo] = i;
		if (lo == len)
			len++;
	}
	for (int32_t i = len > 0 ? m->tails[len - 1] : -1; i >= 0; i = m->prev[i])
		m->inRun[i] = true;
}

/* the two subtrees are the same: kinds, operators, texts and shapes */
static bool
sameSubtree(const DiffSide *a, int32_t x, const DiffSide *b, int32_t y, uint32_t *steps)
{
	if (a->size[x] != b->size[y])
		return false;
	for (int32_t k = 0; k < a->size[x]; k++)
	{
		int32_t		p = x + k,
					q = y + k;

		tick(steps);
		if (a->kind[p] != b->kind[q] || a->op[p] != b->op[q] || a->size[p] != b->size[q]
			|| childCount(a, p) != childCount(b, q))
			return false;
		if (isLeaf(a, p) && strcmp(sideText(a, p), sideText(b, q)) != 0)
			return false;
	}
	return true;
}

/* matches the identical subtrees at x and y, node by node */
static void
matchBlock(Matcher *m, int32_t x, int32_t y)
{
	DiffSide   *o = &m->diff->old,
			   *n = &m->diff->cur;

	for (int32_t k = 0; k < o->size[x]; k++)
	{
		o->match[x + k] = y + k;
		n->match[y + k] = x + k;
		m->anchor[x + k] = y + k;
		m->common[x + k] = o->size[x + k];
		m->block[y + k] = true;
	}
}

static void
matchPair(Matcher *m, int32_t x, int32_t y, int32_t shared)
{
	m->diff->old.match[x] = y;
	m->diff->cur.match[y] = x;
	m->anchor[x] = y;
	m->common[x] = shared + 1;
}

typedef struct HashEntry
{
	uint64_t	hash;
	int32_t		height;
	int32_t		node;			/* old: the node; new: -1 - the node */
} HashEntry;

/* 1. identical subtrees of height 2 or more, unique among the unmatched, tallest first */
static void
matchTopDown(Matcher *m)
{
	DiffSide   *o = &m->diff->old,
			   *n = &m->diff->cur;
	size_t		count = 0;

	for (int32_t i = 1; i < o->count; i++)
		count += o->height[i] >= 2;
	for (int32_t i = 1; i < n->count; i++)
		count += n->height[i] >= 2;

	HashEntry  *e = (HashEntry *) diffAlloc(m->memory, count, sizeof(HashEntry));
	size_t		k = 0;

	for (int32_t i = 1; i < o->count; i++)
		if (o->height[i] >= 2)
			e[k++] = {o->hash[i], o->height[i], i};
	for (int32_t i = 1; i < n->count; i++)
		if (n->height[i] >= 2)
			e[k++] = {n->hash[i], n->height[i], -1 - i};
	diffReserve(m->memory, count * sizeof(HashEntry));	/* the sort's buffer */
	interruptibleSort(e, count, [](const HashEntry &a, const HashEntry &b) {
		if (a.height != b.height)
			return a.height > b.height;
		if (a.hash != b.hash)
			return a.hash < b.hash;
		return a.node > b.node;
	});

	for (size_t g = 0; g < count;)
	{
		size_t		end = g;
		int32_t		oldOne = -1,
					newOne = -1,
					olds = 0,
					news = 0;

		while (end < count && e[end].hash == e[g].hash && e[end].height == e[g].height)
		{
			int32_t		node = e[end].node;

			tick(&m->steps);
			if (node >= 0 && o->match[node] < 0)
				olds++, oldOne = node;
			else if (node < 0 && n->match[-1 - node] < 0)
				news++, newOne = -1 - node;
			end++;
		}
		if (olds == 1 && news == 1 && sameSubtree(o, oldOne, n, newOne, &m->steps))
			matchBlock(m, oldOne, newOne);
		g = end;
	}
	pfree(e);
}

/* how many of the first nodes of two subtrees of one shape are the same below */
constexpr int32_t alikeNodes = 16;

static int
alike(const DiffSide *o, int32_t x, const DiffSide *n, int32_t y)
{
	int32_t		k = Min(Min(o->size[x], n->size[y]), alikeNodes);
	int			same = 0;

	for (int32_t i = 0; i < k; i++)
		same += o->hash[x + i] == n->hash[y + i];
	return same;
}

/*
 * Whether the old x and the new y may be paired by an alignment, and how
 * well: the same subtree; the same shape (the more alike, the better); a
 * leaf of the same kind; a function of the same name; another interior
 * node of the same kind with the same kind of first child.  0: not at all.
 */
static int
pairWeight(const DiffSide *o, int32_t x, const DiffSide *n, int32_t y)
{
	if (matchClass(o->kind[x]) != matchClass(n->kind[y]) || o->match[x] >= 0 || n->match[y] >= 0)
		return 0;
	if (o->hash[x] == n->hash[y])
		return 4 * alikeNodes;
	if (o->shape[x] == n->shape[y])
		return 2 * alikeNodes + alike(o, x, n, y);
	if (isLeaf(o, x))
		return alikeNodes;
	if (childCount(o, x) == 0 || childCount(n, y) == 0)
		return 0;

	const int32_t *a = o->child + o->childStart[x];
	const int32_t *b = n->child + n->childStart[y];

	if (o->kind[x] == KIND_FNDEF)
		return childCount(o, x) > 1 && childCount(n, y) > 1 && o->kind[a[1]] == KIND_ID &&
			n->kind[b[1]] == KIND_ID && strcmp(sideText(o, a[1]), sideText(n, b[1])) == 0
			? alikeNodes / 2 : 0;
	return o->kind[a[0]] == n->kind[b[0]] ? alikeNodes / 2 : 0;
}

typedef struct PairStack
{
	int32_t    *items;			/* old, new, old, new, ... */
	int32_t		top;
	int32_t		room;
} PairStack;

static void
pairPush(Matcher *m, PairStack *ps, int32_t x, int32_t y)
{
	if (ps->top + 2 > ps->room)
	{
		int32_t		room = Max(64, 2 * ps->room);
		int32_t    *items = (int32_t *) diffAlloc(m->memory, room, sizeof(int32_t));

		if (ps->items)
		{
			memcpy(items, ps->items, sizeof(int32_t) * ps->top);
			pfree(ps->items);
		}
		ps->items = items;
		ps->room = room;
	}
	ps->items[ps->top++] = x;
	ps->items[ps->top++] = y;
}

/* pairs x and y found by an alignment, and goes on below them */
static void
alignPair(Matcher *m, PairStack *ps, int32_t x, int32_t y)
{
	const DiffSide *o = &m->diff->old,
			   *n = &m->diff->cur;

	if (o->hash[x] == n->hash[y] && sameSubtree(o, x, n, y, &m->steps))
		matchBlock(m, x, y);
	else
	{
		matchPair(m, x, y, 0);
		if (childCount(o, x) > 0 && childCount(n, y) > 0)
			pairPush(m, ps, x, y);
	}
}

/*
 * Aligns one gap: the old nodes a[0 .. na - 1] with the new b[0 .. nb - 1],
 * optimally when small enough, else in order.
 */
static void
alignGap(Matcher *m, PairStack *ps, const int32_t *a, int32_t na, const int32_t *b, int32_t nb)
{
	const DiffSide *o = &m->diff->old,
			   *n = &m->diff->cur;

	if (na == 0 || nb == 0)
		return;
	if ((int64_t) na * nb <= diffAlignCells)
	{
		const int32_t w = nb + 1;
		int32_t    *t = (int32_t *) diffAlloc(m->memory, (size_t) (na + 1) * w, sizeof(int32_t));

		for (int32_t j = 0; j <= nb; j++)
			t[j] = 0;
		for (int32_t i = 1; i <= na; i++)
		{
			t[i * w] = 0;
			for (int32_t j = 1; j <= nb; j++)
			{
				int			p = pairWeight(o, a[i - 1], n, b[j - 1]);
				int32_t		best = Max(t[(i - 1) * w + j], t[i * w + j - 1]);

				tick(&m->steps);
				if (p > 0)
					best = Max(best, t[(i - 1) * w + j - 1] + p);
				t[i * w + j] = best;
			}
		}
		for (int32_t i = na, j = nb; i > 0 && j > 0;)
		{
			int			p = pairWeight(o, a[i - 1], n, b[j - 1]);

			if (p > 0 && t[i * w + j] == t[(i - 1) * w + j - 1] + p)
			{
				alignPair(m, ps, a[i - 1], b[j - 1]);
				i--, j--;
			}
			else if (t[i * w + j] == t[(i - 1) * w + j])
				i--;
			else
				j--;
		}
		pfree(t);
		return;
	}

	/* in order: each old node with the next new one of its kind a few places on */
	constexpr int32_t window = 4;

	for (int32_t i = 0, j = 0; i < na && j < nb; i++)
	{
		tick(&m->steps);
		for (int32_t k = j; k < nb && k < j + window; k++)
			if (pairWeight(o, a[i], n, b[k]) > 0)
			{
				alignPair(m, ps, a[i], b[k]);
				j = k + 1;
				break;
			}
	}
}

/* 3. aligns the children of the matched pair x, y and of every pair it makes */
static void
alignBelow(Matcher *m, int32_t x, int32_t y)
{
	const DiffSide *o = &m->diff->old,
			   *n = &m->diff->cur;
	PairStack	ps = {nullptr, 0, 0};

	pairPush(m, &ps, x, y);
	while (ps.top > 0)
	{
		int32_t		py = ps.items[--ps.top];
		int32_t		px = ps.items[--ps.top];
		int32_t		k1 = childCount(o, px),
					k2 = childCount(n, py);
		const int32_t *c1 = o->child + o->childStart[px];
		const int32_t *c2 = n->child + n->childStart[py];

		scratchFor(m, k1 + 1);
		for (int32_t i = 0; i < k1; i++)
		{
			int32_t		p = o->match[c1[i]];

			m->seq[i] = p >= 0 && n->parent[p] == py ? n->place[p] : -1;
		}
		longestRun(m, k1);

		/* the gaps between the children matched in order; the gaps' nodes */
		int32_t    *ga = (int32_t *) diffAlloc(m->memory, k1 + 1, sizeof(int32_t));
		int32_t    *gb = (int32_t *) diffAlloc(m->memory, k2 + 1, sizeof(int32_t));
		int32_t		i0 = 0,
					j0 = 0;

		for (int32_t i = 0; i <= k1; i++)
		{
			if (i < k1 && !m->inRun[i])
				continue;

			int32_t		j = i < k1 ? m->seq[i] : k2;
			int32_t		na = 0,
						nb = 0;

			for (int32_t a = i0; a < i; a++)
				if (o->match[c1[a]] < 0)
					ga[na++] = c1[a];
			for (int32_t b = j0; b < j; b++)
				if (n->match[c2[b]] < 0)
					gb[nb++] = c2[b];
			alignGap(m, &ps, ga, na, gb, nb);
			i0 = i + 1;
			j0 = j + 1;
		}
		pfree(ga);
		pfree(gb);
	}
	if (ps.items)
		pfree(ps.items);
}

/* 2. bottom up: containers whose children's partners mostly hang under one node */
static void
matchBottomUp(Matcher *m)
{
	DiffSide   *o = &m->diff->old,
			   *n = &m->diff->cur;

	for (int32_t t = o->count - 1; t > 0; t--)
	{
		int32_t		k = childCount(o, t);

		tick(&m->steps);
		if (o->match[t] >= 0 || k == 0)
			continue;

		const int32_t *c = o->child + o->childStart[t];
		int32_t		votes = 0;

		scratchFor(m, k);
		for (int32_t i = 0; i < k; i++)
		{
			int32_t		a = m->anchor[c[i]];
			int32_t		p = a >= 0 ? n->parent[a] : -1;

			if (p > 0 && n->kind[p] == o->kind[t] && n->match[p] < 0 && m->common[c[i]] > 0)
				m->votes[votes++] = (int64_t) p << 32 | (uint32_t) m->common[c[i]];
		}
		std::sort(m->votes, m->votes + votes);

		int32_t		best = -1;
		int64_t		bestShared = 0;

		for (int32_t v = 0; v < votes;)
		{
			int32_t		p = (int32_t) (m->votes[v] >> 32);
			int64_t		shared = 0;

			for (; v < votes && (int32_t) (m->votes[v] >> 32) == p; v++)
				shared += (uint32_t) m->votes[v];
			if (shared > bestShared)
				best = p, bestShared = shared;
		}
		if (best < 0)
		{
			m->anchor[t] = -1;
			m->common[t] = 0;
			continue;
		}

		int64_t		below = (int64_t) o->size[t] - 1 + n->size[best] - 1;

		/* dice = 2 shared / below, at least one half */
		if (4 * bestShared >= below)
		{
			matchPair(m, t, best, (int32_t) Min(bestShared, (int64_t) o->size[t]));
			alignBelow(m, t, best);
		}
		else
		{
			m->anchor[t] = best;
			m->common[t] = (int32_t) bestShared;
		}
	}
}

/* ----------------------------------------------------------------
 * The edit script
 * ----------------------------------------------------------------
 */
static void
addStep(TreeDiff *d, const DiffMemory *memory, DiffAction action, bool whole, int32_t oldNode,
		int32_t newNode)
{
	if (d->stepCount == d->stepRoom)
	{
		int32_t		room = Max(64, 2 * d->stepRoom);
		DiffStep   *steps = (DiffStep *) diffAlloc(memory, room, sizeof(DiffStep));

		if (d->steps)
		{
			memcpy(steps, d->steps, sizeof(DiffStep) * d->stepCount);
			pfree(d->steps);
		}
		d->steps = steps;
		d->stepRoom = room;
	}
	d->steps[d->stepCount++] = {action, whole, oldNode, newNode};
}

/* below[i]: a node under i is matched */
static bool *
matchedBelow(const DiffSide *s, const DiffMemory *memory, uint32_t *steps)
{
	bool	   *below = (bool *) diffAlloc(memory, s->count, sizeof(bool));

	for (int32_t i = s->count - 1; i >= 0; i--)
	{
		bool		any = false;

		tick(steps);
		for (int32_t c = s->childStart[i]; c < s->childStart[i + 1] && !any; c++)
			any = s->match[s->child[c]] >= 0 || below[s->child[c]];
		below[i] = any;
	}
	return below;
}

static void
makeScript(Matcher *m)
{
	TreeDiff   *d = m->diff;
	const DiffSide *o = &d->old,
			   *n = &d->cur;
	bool	   *inOrder = (bool *) diffAlloc(m->memory, n->count, sizeof(bool));

	/* the matched children that stay: under their parent's partner, in the longest run in order */
	for (int32_t y = 0; y < n->count; y++)
	{
		int32_t		k = childCount(n, y);
		const int32_t *c = n->child + n->childStart[y];

		tick(&m->steps);
		if (k == 0)
			continue;
		scratchFor(m, k);
		for (int32_t i = 0; i < k; i++)
		{
			int32_t		w = n->match[c[i]];

			m->seq[i] = w >= 0 && n->match[y] >= 0 && o->parent[w] == n->match[y] ? o->place[w] : -1;
		}
		longestRun(m, k);
		for (int32_t i = 0; i < k; i++)
			inOrder[c[i]] = m->inRun[i];
	}

	/* the new tree breadth first: insert, update, move */
	bool	   *newBelow = matchedBelow(n, m->memory, &m->steps);
	int32_t    *queue = (int32_t *) diffAlloc(m->memory, n->count, sizeof(int32_t));
	int32_t		head = 0,
				tail = 0;

	for (int32_t c = n->childStart[0]; c < n->childStart[1]; c++)
		queue[tail++] = n->child[c];
	while (head < tail)
	{
		int32_t		x = queue[head++];
		int32_t		w = n->match[x];
		bool		down = true;

		tick(&m->steps);
		if (w < 0)
		{
			down = newBelow[x];
			addStep(d, m->memory, DIFF_INSERT, !down, -1, x);
		}
		else
		{
			if (o->op[w] != n->op[x] || o->kind[w] != n->kind[x] ||
				(isLeaf(n, x) && strcmp(sideText(o, w), sideText(n, x)) != 0))
				addStep(d, m->memory, DIFF_UPDATE, false, w, x);
			if (!inOrder[x])
				addStep(d, m->memory, DIFF_MOVE, false, w, x);
			down = !m->block[x];
		}
		if (down)
			for (int32_t c = n->childStart[x]; c < n->childStart[x + 1]; c++)
				queue[tail++] = n->child[c];
	}
	pfree(queue);
	pfree(newBelow);
	pfree(inOrder);

	/* the old tree's unmatched nodes, each after the nodes below it */
	bool	   *oldBelow = matchedBelow(o, m->memory, &m->steps);
	int32_t    *gone = (int32_t *) diffAlloc(m->memory, o->count, sizeof(int32_t));
	int32_t		goneCount = 0;

	for (int32_t t = 1; t < o->count;)
	{
		tick(&m->steps);
		if (o->match[t] < 0 && !oldBelow[t])
		{
			gone[goneCount++] = t;
			t += o->size[t];
			continue;
		}
		if (o->match[t] < 0)
			gone[goneCount++] = -1 - t;
		t++;
	}
	for (int32_t g = goneCount - 1; g >= 0; g--)
	{
		int32_t		t = gone[g] >= 0 ? gone[g] : -1 - gone[g];

		addStep(d, m->memory, DIFF_DELETE, gone[g] >= 0, t, -1);
	}
	pfree(gone);
	pfree(oldBelow);
}

void
treeDiff(TreeDiff *diff, const TreeView *oldView, const TreeView *newView,
		 const DiffMemory *memory, bool script)
{
	Matcher		m = {};

	*diff = {};
	sideBuild(&diff->old, oldView, memory);
	sideBuild(&diff->cur, newView, memory);

	m.diff = diff;
	m.memory = memory;
	m.anchor = (int32_t *) diffAlloc(memory, diff->old.count, sizeof(int32_t));
	m.common = (int32_t *) diffAlloc(memory, diff->old.count, sizeof(int32_t));
	m.block = (bool *) diffAlloc(memory, diff->cur.count, sizeof(bool));
	for (int32_t i = 0; i < diff->old.count; i++)
	{
		m.anchor[i] = -1;
		m.common[i] = 0;
	}
	memset(m.block, 0, diff->cur.count * sizeof(bool));

	/* the roots above the forests are each other's */
	diff->old.match[0] = 0;
	diff->cur.match[0] = 0;
	m.anchor[0] = 0;

	matchTopDown(&m);
	matchBottomUp(&m);
	alignBelow(&m, 0, 0);
	if (script)
		makeScript(&m);
}

int32_t
diffStepNodes(const TreeDiff *diff, const DiffStep *step)
{
	bool		fromNew = step->action == DIFF_INSERT;
	const DiffSide *s = fromNew ? &diff->cur : &diff->old;
	int32_t		node = fromNew ? step->newNode : step->oldNode;
	int32_t		link = (step->action == DIFF_MOVE ? diff->cur.item[step->newNode] : s->item[node]) ? 1 : 0;

	switch (step->action)
	{
		case DIFF_UPDATE:
			return 1;
		case DIFF_MOVE:
			return s->view->descendants[s->id[node]] + 1 + link;
		default:
			return (step->whole ? s->view->descendants[s->id[node]] + 1 : 1) + link;
	}
}
