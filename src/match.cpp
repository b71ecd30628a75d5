/*
 * match.cpp
 *    Matching a compiled pattern (search.h) against the tree of a run.
 *
 * Every node of the tree, in preorder (source order, an outer node before
 * the nodes it holds), is tried against the pattern's root.  The matcher
 * enumerates the ways a pattern fits by backtracking, each step handing
 * the rest of the work on as a continuation (a chain of plain records on
 * the stack); the captures bound so far sit on a trail that each step
 * pops again.  A way that reaches the end and passes the predicates is a
 * match.  Quantified elements are greedy and give nothing back: each node
 * they take contributes its first way of fitting.  Elements that capture
 * nothing only need one way, so the search stops at the first.
 */
#include <cstring>

#include "search.h"

extern "C" {
#include "fmgr.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
}

typedef struct Matcher
{
	const Pattern *pattern;
	const NodeStore *store;
	const TreeView *view;
	Oid			collation;
	bool		first;			/* stop at the first match */
	int32_t    *order;			/* the nodes in preorder */
	int32_t    *rank;			/* each node's place in order */
	int32_t		root;			/* the node the pattern's root is tried at */
	/* captures bound so far */
	int		   *trailCapture;
	int32_t    *trailNode;
	int32_t		trailTop;
	int32_t		trailRoom;
	/* the captures of a quantified element's way, kept while the trail unwinds */
	int		   *keepCapture;
	int32_t    *keepNode;
	int32_t		keepCount;
	int32_t		keepRoom;
	Matches    *out;
	bool		stopped;
	uint32_t	steps;
} Matcher;

/* What is left to do once a pattern has fit */
enum ContKind
{
	CONT_ELEMENTS,				/* the rest of a node pattern's elements */
	CONT_FOUND,					/* the pattern's root fit: check and emit */
	CONT_EXISTS,				/* one way is enough: stop */
	CONT_KEEP					/* the first way: keep its captures, stop */
};

typedef struct Cont
{
	ContKind	kind;
	const PatNode *pat;			/* CONT_ELEMENTS: the node pattern ... */
	int			element;		/* ... its next element */
	int32_t		node;			/* ... the node it is matched at */
	int32_t		cursor;			/* ... the place among its children of the next one to try */
	const struct Cont *next;
} Cont;

static bool matchPattern(Matcher *m, const PatNode *pat, int32_t node, const Cont *cont);
static bool matchElements(Matcher *m, const PatNode *pat, int element, int32_t node,
						  int32_t cursor, const Cont *cont);

/* ----------------------------------------------------------------
 * The trail
 * ----------------------------------------------------------------
 */
static void
trailPush(Matcher *m, int capture, int32_t node)
{
	if (m->trailTop == m->trailRoom)
	{
		m->trailRoom *= 2;
		m->trailCapture = (int *) repalloc_huge(m->trailCapture, sizeof(int) * m->trailRoom);
		m->trailNode = (int32_t *) repalloc_huge(m->trailNode, sizeof(int32_t) * m->trailRoom);
	}
	m->trailCapture[m->trailTop] = capture;
	m->trailNode[m->trailTop++] = node;
}

/* ----------------------------------------------------------------
 * Predicates
 * ----------------------------------------------------------------
 */
static bool
sameContent(const Matcher *m, int32_t a, const char *text, int32_t length)
{
	const char *content = nodeText(m->store, storeNode(m->store, a));

	return strncmp(content, text, length) == 0 && content[length] == '\0';
}

static bool
nodesEqual(const Matcher *m, int32_t a, int32_t b)
{
	return strcmp(nodeText(m->store, storeNode(m->store, a)),
				  nodeText(m->store, storeNode(m->store, b))) == 0;
}

static bool
predicateHolds(const Matcher *m, const Predicate *pr, int32_t node)
{
	const Tuple *t = storeNode(m->store, node);

	switch (pr->kind)
	{
		case PRED_EQ:
			return sameContent(m, node, pr->text, pr->textLength);
		case PRED_NOT_EQ:
			return !sameContent(m, node, pr->text, pr->textLength);
		case PRED_OPERATOR:
			return nodeOperator(t) == pr->text[0];
		case PRED_MATCH:
			{
				text	   *content = cstring_to_text(nodeText(m->store, t));
				bool		holds = DatumGetBool(DirectFunctionCall2Coll(textregexeq, m->collation,
																		 PointerGetDatum(content),
																		 PointerGetDatum(pr->regex)));

				pfree(content);
				return holds;
			}
	}
	return false;
}

/* Each predicate holds for every node of its captures (of every pair, for two) */
static bool
predicatesHold(const Matcher *m)
{
	const Pattern *pat = m->pattern;

	for (int i = 0; i < pat->predicateCount; i++)
	{
		const Predicate *pr = &pat->predicates[i];

		for (int32_t a = 0; a < m->trailTop; a++)
		{
			if (m->trailCapture[a] != pr->capture)
				continue;
			if (pr->otherCapture < 0)
			{
				if (!predicateHolds(m, pr, m->trailNode[a]))
					return false;
				continue;
			}
			for (int32_t b = 0; b < m->trailTop; b++)
				if (m->trailCapture[b] == pr->otherCapture
					&& nodesEqual(m, m->trailNode[a], m->trailNode[b]) != (pr->kind == PRED_EQ))
					return false;
		}
	}
	return true;
}

/* ----------------------------------------------------------------
 * Emitting a match
 * ----------------------------------------------------------------
 */
static void
emitMatch(Matcher *m)
{
	Matches    *out = m->out;
	const int	captures = m->pattern->captureCount;

	if (out->count == out->room)
	{
		out->room *= 2;
		out->items = (Match *) repalloc_huge(out->items, sizeof(Match) * out->room);
	}

	Match	   *match = &out->items[out->count++];

	match->node = m->root;
	match->captureStart = (int32_t *) palloc0(sizeof(int32_t) * (captures + 1));
	match->nodes = (int32_t *) palloc(sizeof(int32_t) * (m->trailTop + 1));
	for (int32_t i = 0; i < m->trailTop; i++)
		match->captureStart[m->trailCapture[i] + 1]++;
	for (int c = 0; c < captures; c++)
		match->captureStart[c + 1] += match->captureStart[c];

	int32_t    *fill = (int32_t *) palloc(sizeof(int32_t) * (captures + 1));

	memcpy(fill, match->captureStart, sizeof(int32_t) * captures);
	for (int32_t i = 0; i < m->trailTop; i++)
		match->nodes[fill[m->trailCapture[i]]++] = m->trailNode[i];
	pfree(fill);

	/* a capture's nodes in source order (insertion sort: arrays are short) */
	for (int c = 0; c < captures && m->rank; c++)
		for (int32_t i = match->captureStart[c] + 1; i < match->captureStart[c + 1]; i++)
			for (int32_t j = i; j > match->captureStart[c]
				 && m->rank[match->nodes[j - 1]] > m->rank[match->nodes[j]]; j--)
			{
				int32_t		t = match->nodes[j];

				match->nodes[j] = match->nodes[j - 1];
				match->nodes[j - 1] = t;
			}
}

static bool
runCont(Matcher *m, const Cont *cont)
{
	switch (cont->kind)
	{
		case CONT_ELEMENTS:
			return matchElements(m, cont->pat, cont->element, cont->node, cont->cursor, cont->next);
		case CONT_EXISTS:
			return true;
		case CONT_KEEP:
			{
				int32_t		from = cont->node,
							n = m->trailTop - from;

				if (n > m->keepRoom)
				{
					m->keepRoom = 2 * n;
					m->keepCapture = (int *) repalloc_huge(m->keepCapture, sizeof(int) * m->keepRoom);
					m->keepNode = (int32_t *) repalloc_huge(m->keepNode, sizeof(int32_t) * m->keepRoom);
				}
				memcpy(m->keepCapture, m->trailCapture + from, sizeof(int) * n);
				memcpy(m->keepNode, m->trailNode + from, sizeof(int32_t) * n);
				m->keepCount = n;
				return true;
			}
		case CONT_FOUND:
			if (!predicatesHold(m))
				return false;
			emitMatch(m);
			if (m->first)
				m->stopped = true;
			return m->first;
	}
	return false;
}

/* ----------------------------------------------------------------
 * Patterns
 * ----------------------------------------------------------------
 */
/*
 * The children of node in order: from the view's lists, or, in a plain tree
 * whose view has none, from the ranges: the last child is node - 1, and
 * each child's previous sibling ends just below its range.
 */
static constexpr int32_t plainKids = 8;	/* a rule gives a node 5 at most, a leftover 1 */

static int32_t
childList(const Matcher *m, int32_t node, int32_t *buffer, const int32_t **list)
{
	const TreeView *s = m->view;
	int32_t		n = 0;

	*list = buffer;
	if (s->first)
	{
		for (int32_t c = s->first[node]; c >= 0; c = s->next[c])
		{
			if (n == plainKids)
				elog(ERROR, "node %d has more than %d children", node, plainKids);
			buffer[n++] = c;
		}
		return n;
	}

	int32_t		low = node - s->descendants[node];

	for (int32_t c = node - 1; c >= low; c -= s->descendants[c] + 1)
	{
		if (n == plainKids)
			elog(ERROR, "node %d has more than %d children", node, plainKids);
		buffer[n++] = c;
	}
	for (int32_t i = 0; i < n / 2; i++)
	{
		int32_t		t = buffer[i];

		buffer[i] = buffer[n - 1 - i];
		buffer[n - 1 - i] = t;
	}
	return n;
}

static bool
nodeFits(const Matcher *m, const PatNode *pat, int32_t node)
{
	NodeKind	kind = viewKind(m->view, node);

	if (!pat->anyKind && kind != pat->kind)
		return false;
	if (pat->text)
	{
		if (!kindIsLeaf(kind))
			return false;

		const char *content = nodeText(m->store, storeNode(m->store, node));

		if (strncmp(content, pat->text, pat->textLength) != 0 || content[pat->textLength] != '\0')
			return false;
	}
	for (int i = 0; i < pat->childCount; i++)
	{
		const PatChild *c = &pat->children[i];

		if (!c->absent)
			continue;

		int32_t		buffer[plainKids];
		const int32_t *kids;
		int32_t		count = childList(m, node, buffer, &kids);

		for (int32_t k = 0; k < count; k++)
			if (m->view->field[kids[k]] == c->field)
				return false;
	}
	return true;
}

/* Whether node may fit pat, by its kind alone (no call for most nodes) */
static inline bool
kindMayFit(const Matcher *m, const PatNode *pat, int32_t node)
{
	return pat->alternation || pat->anyKind || viewKind(m->view, node) == pat->kind;
}

static bool
matchPattern(Matcher *m, const PatNode *pat, int32_t node, const Cont *cont)
{
	check_stack_depth();
	if ((++m->steps & 4095) == 0)
		CHECK_FOR_INTERRUPTS();

	int32_t		mark = m->trailTop;
	bool		done = false;

	for (int i = 0; i < pat->captureCount; i++)
		trailPush(m, pat->captures[i], node);
	if (pat->alternation)
	{
		for (int a = 0; a < pat->altCount && !done; a++)
			done = matchPattern(m, pat->alts[a], node, cont);
	}
	else if (nodeFits(m, pat, node))
		done = matchElements(m, pat, 0, node, 0, cont);
	m->trailTop = mark;
	return done;
}

/*
 * Whether pat fits at node; if so, its first way's captures are left on the
 * trail.
 */
static bool
matchFirstKeeping(Matcher *m, const PatNode *pat, int32_t node)
{
	Cont		keep = {CONT_KEEP, nullptr, 0, m->trailTop, 0, nullptr};

	if (!matchPattern(m, pat, node, &keep))
		return false;

	int32_t		n = m->keepCount;

	for (int32_t i = 0; i < n; i++)
		trailPush(m, m->keepCapture[i], m->keepNode[i]);
	return true;
}

/*
 * The candidates of an element: node's children from cursor, or its
 * descendants (in preorder, or as the id range of a plain tree); list null:
 * the ids from .. to - 1 themselves.
 */
typedef struct Candidates
{
	const int32_t *list;
	int32_t		from;
	int32_t		to;
} Candidates;

static Candidates
candidatesOf(const Matcher *m, const PatChild *c, int32_t node, int32_t cursor, int32_t *buffer)
{
	Candidates	cand;

	if (c->descendant && m->order)
	{
		cand.list = m->order;
		cand.from = m->rank[node] + 1;
		cand.to = m->rank[node] + 1 + m->view->descendants[node];
	}
	else if (c->descendant)
	{
		cand.list = nullptr;
		cand.from = node - m->view->descendants[node];
		cand.to = node;
	}
	else
	{
		cand.to = childList(m, node, buffer, &cand.list);
		cand.from = cursor;
	}
	return cand;
}

static bool
matchElements(Matcher *m, const PatNode *pat, int element, int32_t node, int32_t cursor,
			  const Cont *cont)
{
	for (;;)
	{
		if (element == pat->childCount)
			return runCont(m, cont);
		if (!pat->children[element].absent)
			break;
		element++;				/* !field: checked with the node */
	}

	const PatChild *c = &pat->children[element];
	int32_t		buffer[plainKids];
	Candidates	cand = candidatesOf(m, c, node, cursor, buffer);
	Cont		rest = {CONT_ELEMENTS, pat, element + 1, node, cursor, cont};
	static const Cont exists = {CONT_EXISTS, nullptr, 0, 0, 0, nullptr};

	if (c->quant == QUANT_ONE)
	{
		bool		any = c->pattern->capturing;

		for (int32_t i = cand.from; i < cand.to; i++)
		{
			int32_t		kid = cand.list ? cand.list[i] : i;

			if (kid < 0 || (c->field && m->view->field[kid] != c->field)
				|| !kindMayFit(m, c->pattern, kid))
				continue;
			if (!c->descendant)
				rest.cursor = i + 1;
			if (any)
			{
				if (matchPattern(m, c->pattern, kid, &rest))
					return true;
				if (m->stopped)
					return true;
			}
			else if (matchPattern(m, c->pattern, kid, &exists))
				return matchElements(m, pat, element + 1, node, rest.cursor, cont);
		}
		return false;
	}

	/* quantified: every fitting candidate (? the first), each with its first way */
	int32_t		mark = m->trailTop;
	int32_t		taken = 0;
	int32_t		last = -1;

	for (int32_t i = cand.from; i < cand.to; i++)
	{
		int32_t		kid = cand.list ? cand.list[i] : i;

		if (kid < 0 || (c->field && m->view->field[kid] != c->field)
			|| !kindMayFit(m, c->pattern, kid))
			continue;

		int32_t		before = m->trailTop;

		if (!matchFirstKeeping(m, c->pattern, kid))
		{
			m->trailTop = before;
			continue;
		}
		taken++;
		last = i;
		if (c->quant == QUANT_OPTIONAL)
			break;
	}

	bool		done = false;

	if (taken > 0 || c->quant != QUANT_SOME)
		done = matchElements(m, pat, element + 1, node,
							 c->descendant || last < 0 ? cursor : last + 1, cont);
	m->trailTop = mark;
	return done;
}

/* ----------------------------------------------------------------
 * The whole tree
 * ----------------------------------------------------------------
 */

/* The order of matches: the node's place, then each capture's nodes' places */
static int
matchCompare(const void *a, const void *b, void *arg)
{
	const Match *x = (const Match *) a;
	const Match *y = (const Match *) b;
	const Matcher *m = (const Matcher *) arg;

	if (x->node != y->node)
		return m->rank[x->node] < m->rank[y->node] ? -1 : 1;
	for (int c = 0; c < m->pattern->captureCount; c++)
	{
		int32_t		nx = x->captureStart[c + 1] - x->captureStart[c],
					ny = y->captureStart[c + 1] - y->captureStart[c];

		for (int32_t i = 0; i < nx && i < ny; i++)
		{
			int32_t		rx = m->rank[x->nodes[x->captureStart[c] + i]],
						ry = m->rank[y->nodes[y->captureStart[c] + i]];

			if (rx != ry)
				return rx < ry ? -1 : 1;
		}
		if (nx != ny)
			return nx < ny ? -1 : 1;
	}
	return 0;
}

void
matchTree(const Pattern *pattern, const TreeView *view, Oid collation, bool first, Matches *out)
{
	Matcher		m = {};
	const int32_t n = view->count;

	m.pattern = pattern;
	m.store = view->store;
	m.view = view;
	m.collation = collation;
	m.first = first;
	m.trailRoom = 64;
	m.trailCapture = (int *) palloc(sizeof(int) * m.trailRoom);
	m.trailNode = (int32_t *) palloc(sizeof(int32_t) * m.trailRoom);
	m.keepRoom = 64;
	m.keepCapture = (int *) palloc(sizeof(int) * m.keepRoom);
	m.keepNode = (int32_t *) palloc(sizeof(int32_t) * m.keepRoom);
	m.out = out;
	out->count = 0;
	out->room = 16;
	out->items = (Match *) palloc(sizeof(Match) * out->room);

	static const Cont found = {CONT_FOUND, nullptr, 0, 0, 0, nullptr};

	/*
	 * Whether there is a match, in a plain tree without children lists: the
	 * nodes in id order, descendants as id ranges
	 */
	if (first && view->preorder == nullptr)
	{
		for (int32_t id = 0; id < n && !m.stopped; id++)
		{
			if ((id & 1023) == 0)
				CHECK_FOR_INTERRUPTS();
			if (!kindMayFit(&m, pattern->root, id))
				continue;
			m.root = id;
			m.trailTop = 0;
			matchPattern(&m, pattern->root, id, &found);
		}
		return;
	}

	/* preorder: each root, then each node before its children, in order */
	m.order = view->preorder;
	m.rank = view->rank;

	for (int32_t i = 0; i < n && !m.stopped; i++)
	{
		if ((i & 1023) == 0)
			CHECK_FOR_INTERRUPTS();
		m.root = m.order[i];
		if (!kindMayFit(&m, pattern->root, m.root))
			continue;
		m.trailTop = 0;
		matchPattern(&m, pattern->root, m.root, &found);
	}

	/* source order, each way once */
	if (out->count > 1)
	{
		qsort_arg(out->items, out->count, sizeof(Match), matchCompare, &m);

		int32_t		kept = 1;

		for (int32_t i = 1; i < out->count; i++)
			if (matchCompare(&out->items[kept - 1], &out->items[i], &m) != 0)
				out->items[kept++] = out->items[i];
		out->count = kept;
	}
}
