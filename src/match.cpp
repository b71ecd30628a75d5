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
 * match.  Quantified elements are possessive: they take every candidate
 * that fits (? the first) and give nothing back, each node they take with
 * its first way of fitting.  Elements that capture nothing only need one
 * way, so the search stops at the first.
 *
 * Different ways may bind the same nodes; a match counts once.  The ways of
 * one root node are kept as records (its captures' nodes, each capture in
 * source order) in a hash set as they are found, so that a duplicate costs
 * no memory; when the root is done its matches are sorted into source order
 * of their captures and handed on, and the next root starts empty.  All of
 * the matcher's memory comes from its own context, and every array grows
 * through one function that refuses to pass quarvel.match_memory.
 */
#include <cstring>

#include "search.h"
#include "settings.h"

extern "C" {
#include "common/hashfn.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
}

namespace
{

typedef struct Matcher
{
	const Pattern *pattern;
	const TreeView *view;
	const char *source;			/* a view without a store: its leaves' texts */
	Oid			collation;
	bool		first;			/* stop at the first match */
	MemoryContext context;		/* everything below */
	MemoryContext scratch;		/* a predicate's passing needs, reset after each check;
								 * made at the first */
	size_t		limit;			/* bytes context may hold */
	int32_t    *order;			/* the nodes in preorder */
	int32_t    *rank;			/* each node's place in order */
	int32_t		root;			/* the node the pattern's root is tried at */
	/* captures bound so far */
	int		   *trailCapture;
	int32_t    *trailNode;
	int64_t		trailTop;
	int64_t		trailRoom;
	/* the captures of a quantified element's way, kept while the trail unwinds */
	int		   *keepCapture;
	int32_t    *keepNode;
	int64_t		keepCount;
	int64_t		keepRoom;
	/*
	 * The matches of root found so far, each once: records of captureCount +
	 * 1 capture starts and then the nodes (as Match's arrays), one after
	 * another in records; found[i] is where the i-th starts; slots, a hash
	 * set of found's indexes + 1 (0 empty), slotOf[i] the slot of the i-th.
	 */
	int32_t    *records;
	int64_t		recordsUsed;
	int64_t		recordsRoom;
	int64_t    *found;
	int64_t    *slotOf;
	int64_t		foundCount;
	int64_t		foundRoom;
	int64_t		slotOfRoom;
	int32_t    *slots;
	int64_t		slotCount;		/* a power of 2, at least twice foundCount */
	/* #eq?/#not-eq? between two captures: the nodes of one, by their texts' hash */
	int32_t    *texts;
	int64_t		textsRoom;
	MatchSink	sink;
	void	   *sinkArg;
	int64_t		emitted;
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

}								/* namespace */

static bool matchPattern(Matcher *m, const PatNode *pat, int32_t node, const Cont *cont);
static bool matchElements(Matcher *m, const PatNode *pat, int element, int32_t node,
						  int32_t cursor, const Cont *cont);

/* ----------------------------------------------------------------
 * Memory and interrupts
 * ----------------------------------------------------------------
 */

/* Called in every loop whose length a pattern or a program sets */
static inline void
tick(Matcher *m)
{
	if ((++m->steps & 1023) == 0)
		CHECK_FOR_INTERRUPTS();
}

static void
memoryLimit(const Matcher *m) pg_attribute_noreturn();

static void
memoryLimit(const Matcher *m)
{
	ereport(ERROR,
			(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
			 errmsg("pattern matching needs more memory than quarvel.match_memory allows"),
			 errdetail("The matcher's state and the matches of one node may take %zu kB.",
					   m->limit / 1024),
			 errhint("A superuser may raise quarvel.match_memory; a pattern whose captures stand under fewer \"...\" has fewer matches at each node.")));
	pg_unreachable();
}

/*
 * array, of *room elements of size bytes, grown to hold at least need
 * (doubled, at the least), in the matcher's context and within its limit.
 */
static void *
grow(Matcher *m, void *array, size_t size, int64_t *room, int64_t need)
{
	if (need <= *room)
		return array;

	int64_t		newRoom = Max(Max(*room * 2, need), (int64_t) 16);
	size_t		oldBytes = array ? size * (size_t) *room : 0;
	size_t		newBytes = size * (size_t) newRoom;

	if (MemoryContextMemAllocated(m->context, true) - oldBytes + newBytes > m->limit)
		memoryLimit(m);
	*room = newRoom;
	return array ? repalloc_huge(array, newBytes) : MemoryContextAllocHuge(m->context, newBytes);
}

/* quarvel.match_memory in bytes: -1 means four times work_mem */
static size_t
matchLimit()
{
	return (size_t) (matchMemory < 0 ? 4 * (size_t) work_mem : (size_t) matchMemory) * 1024;
}

/* ----------------------------------------------------------------
 * The trail
 * ----------------------------------------------------------------
 */
static void
trailPush(Matcher *m, int capture, int32_t node)
{
	if (m->trailTop == m->trailRoom)
	{
		if (m->trailTop >= PG_INT32_MAX)
			memoryLimit(m);

		int64_t		room = m->trailRoom;

		m->trailCapture = (int *) grow(m, m->trailCapture, sizeof(int), &room, m->trailTop + 1);
		m->trailNode = (int32_t *) grow(m, m->trailNode, sizeof(int32_t), &m->trailRoom,
										m->trailTop + 1);
	}
	m->trailCapture[m->trailTop] = capture;
	m->trailNode[m->trailTop++] = node;
}

/* ----------------------------------------------------------------
 * Predicates
 * ----------------------------------------------------------------
 */
/* A node's text (a leaf's token, "--" for an interior node) and its length */
static inline const char *
textOf(const Matcher *m, int32_t node, size_t *length)
{
	return viewLeafText(m->view, m->source, node, length);
}

static bool
sameContent(const Matcher *m, int32_t a, const char *text, int32_t length)
{
	size_t		n;
	const char *content = textOf(m, a, &n);

	return n == (size_t) length && memcmp(content, text, n) == 0;
}

static bool
sameText(const Matcher *m, int32_t a, int32_t b)
{
	size_t		na,
				nb;
	const char *ta = textOf(m, a, &na);
	const char *tb = textOf(m, b, &nb);

	return na == nb && memcmp(ta, tb, na) == 0;
}

static bool
predicateHolds(Matcher *m, const Predicate *pr, int32_t node)
{
	switch (pr->kind)
	{
		case PRED_EQ:
			return sameContent(m, node, pr->text, pr->textLength);
		case PRED_NOT_EQ:
			return !sameContent(m, node, pr->text, pr->textLength);
		case PRED_OPERATOR:
			return viewOperator(m->view, node) == pr->text[0];
		case PRED_MATCH:
			{
				if (m->scratch == nullptr)
					m->scratch = AllocSetContextCreate(m->context, "quarvel match predicate",
													   ALLOCSET_SMALL_SIZES);

				MemoryContext previous = MemoryContextSwitchTo(m->scratch);
				size_t		n;
				const char *bytes = textOf(m, node, &n);
				text	   *content = cstring_to_text_with_len(bytes, (int) n);
				bool		holds = DatumGetBool(DirectFunctionCall2Coll(textregexeq, m->collation,
																		 PointerGetDatum(content),
																		 PointerGetDatum(pr->regex)));

				MemoryContextSwitchTo(previous);
				MemoryContextReset(m->scratch);
				return holds;
			}
	}
	return false;
}

/*
 * #eq? @a @b: every node of a has the content of every node of b, that is,
 * all of them one content; #not-eq? @a @b: no content of a is one of b,
 * found through a hash set of b's.  Linear in the captures' sizes.
 */
static bool
capturesCompare(Matcher *m, const Predicate *pr)
{
	int32_t		one = -1;
	int64_t		nb = 0;

	for (int64_t i = 0; i < m->trailTop; i++)
		if (m->trailCapture[i] == pr->otherCapture)
			nb++;
	if (nb == 0)
		return true;
	if (pr->kind == PRED_EQ)
	{
		bool		any = false;

		for (int64_t i = 0; i < m->trailTop; i++)
		{
			tick(m);
			if (m->trailCapture[i] != pr->capture)
				continue;
			any = true;
			break;
		}
		if (!any)
			return true;
		for (int64_t i = 0; i < m->trailTop; i++)
		{
			tick(m);
			if (m->trailCapture[i] != pr->capture && m->trailCapture[i] != pr->otherCapture)
				continue;

			if (one < 0)
				one = m->trailNode[i];
			else if (!sameText(m, one, m->trailNode[i]))
				return false;
		}
		return true;
	}

	int64_t		slots = 8;

	while (slots < 2 * nb)
		slots *= 2;
	m->texts = (int32_t *) grow(m, m->texts, sizeof(int32_t), &m->textsRoom, slots);
	memset(m->texts, 0xff, sizeof(int32_t) * slots);
	for (int pass = 0; pass < 2; pass++)
		for (int64_t i = 0; i < m->trailTop; i++)
		{
			tick(m);
			if (m->trailCapture[i] != (pass == 0 ? pr->otherCapture : pr->capture))
				continue;

			int32_t		node = m->trailNode[i];
			size_t		n;
			const char *content = textOf(m, node, &n);
			int64_t		s = hash_bytes((const unsigned char *) content, (int) n) & (slots - 1);

			while (m->texts[s] >= 0 && !sameText(m, m->texts[s], node))
				s = (s + 1) & (slots - 1);
			if (pass == 0)
				m->texts[s] = node;
			else if (m->texts[s] >= 0)
				return false;
		}
	return true;
}

/* Each predicate holds for every node of its captures (of every pair, for two) */
static bool
predicatesHold(Matcher *m)
{
	const Pattern *pat = m->pattern;

	for (int i = 0; i < pat->predicateCount; i++)
	{
		const Predicate *pr = &pat->predicates[i];

		if (pr->otherCapture >= 0)
		{
			if (!capturesCompare(m, pr))
				return false;
			continue;
		}
		for (int64_t a = 0; a < m->trailTop; a++)
		{
			tick(m);
			if (m->trailCapture[a] == pr->capture && !predicateHolds(m, pr, m->trailNode[a]))
				return false;
		}
	}
	return true;
}

/* ----------------------------------------------------------------
 * The matches of a root
 * ----------------------------------------------------------------
 */
static int
rankCompare(const void *a, const void *b, void *arg)
{
	Matcher    *m = (Matcher *) arg;
	int32_t		x = m->rank[*(const int32_t *) a],
				y = m->rank[*(const int32_t *) b];

	tick(m);
	return x < y ? -1 : x > y;
}

/* The order of one root's matches: each capture's nodes' places in turn */
static int
recordCompare(const void *a, const void *b, void *arg)
{
	Matcher    *m = (Matcher *) arg;
	const int	captures = m->pattern->captureCount;
	const int32_t *x = m->records + *(const int64_t *) a;
	const int32_t *y = m->records + *(const int64_t *) b;

	tick(m);
	for (int c = 0; c < captures; c++)
	{
		int32_t		nx = x[c + 1] - x[c],
					ny = y[c + 1] - y[c];

		for (int32_t i = 0; i < nx && i < ny; i++)
		{
			int32_t		rx = m->rank[x[captures + 1 + x[c] + i]],
						ry = m->rank[y[captures + 1 + y[c] + i]];

			if (rx != ry)
				return rx < ry ? -1 : 1;
		}
		if (nx != ny)
			return nx < ny ? -1 : 1;
	}
	return 0;
}

static int64_t
recordLength(const Matcher *m, const int32_t *record)
{
	const int	captures = m->pattern->captureCount;

	return captures + 1 + record[captures];
}

static void
handOn(Matcher *m, const int32_t *record)
{
	Match		match;

	match.node = m->root;
	match.captureStart = (int32_t *) record;
	match.nodes = (int32_t *) record + m->pattern->captureCount + 1;
	m->emitted++;
	if (m->sink)
		m->sink(m->sinkArg, &match);
}

/* Adds the record at the end of records to the root's set, unless it is there */
static void
keepRecord(Matcher *m, int64_t at)
{
	const int32_t *record = m->records + at;
	int64_t		length = recordLength(m, record);
	uint32_t	hash = hash_bytes((const unsigned char *) record, (int) (sizeof(int32_t) * length));
	int64_t		mask = m->slotCount - 1;
	int64_t		s;

	for (s = hash & mask; m->slots[s]; s = (s + 1) & mask)
	{
		const int32_t *other = m->records + m->found[m->slots[s] - 1];

		tick(m);
		if (recordLength(m, other) == length
			&& memcmp(other, record, sizeof(int32_t) * length) == 0)
			return;
	}
	if (m->foundCount >= PG_INT32_MAX - 1)
		memoryLimit(m);
	m->found = (int64_t *) grow(m, m->found, sizeof(int64_t), &m->foundRoom, m->foundCount + 1);
	m->slotOf = (int64_t *) grow(m, m->slotOf, sizeof(int64_t), &m->slotOfRoom, m->foundCount + 1);
	m->found[m->foundCount] = at;
	m->slotOf[m->foundCount] = s;
	m->slots[s] = (int32_t) ++m->foundCount;
	m->recordsUsed = at + length;
	if (2 * m->foundCount > m->slotCount)
	{
		int64_t		count = m->slotCount * 2;
		int64_t		room = 0;
		int32_t    *slots = (int32_t *) grow(m, nullptr, sizeof(int32_t), &room, count);

		memset(slots, 0, sizeof(int32_t) * count);
		pfree(m->slots);
		m->slots = slots;
		m->slotCount = count;
		mask = count - 1;
		for (int64_t i = 0; i < m->foundCount; i++)
		{
			const int32_t *r = m->records + m->found[i];

			tick(m);
			for (s = hash_bytes((const unsigned char *) r, (int) (sizeof(int32_t) * recordLength(m, r))) & mask;
				 slots[s]; s = (s + 1) & mask)
				;
			slots[s] = (int32_t) (i + 1);
			m->slotOf[i] = s;
		}
	}
}

/* The matches of the root in order, handed on; the set left empty */
static void
rootDone(Matcher *m)
{
	if (m->foundCount > 1)
		qsort_arg(m->found, m->foundCount, sizeof(int64_t), recordCompare, m);
	for (int64_t i = 0; i < m->foundCount; i++)
	{
		tick(m);
		handOn(m, m->records + m->found[i]);
		m->slots[m->slotOf[i]] = 0;
	}
	m->foundCount = 0;
	m->recordsUsed = 0;
}

/*
 * The way that reached the end as a record at the end of records: per
 * capture its nodes, in source order; handed on at once when one match is
 * enough, else kept in the root's set.
 */
static void
emitMatch(Matcher *m)
{
	const int	captures = m->pattern->captureCount;
	int64_t		at = m->recordsUsed;

	m->records = (int32_t *) grow(m, m->records, sizeof(int32_t), &m->recordsRoom,
								  at + captures + 1 + m->trailTop);

	int32_t    *start = m->records + at;
	int32_t    *nodes = start + captures + 1;

	memset(start, 0, sizeof(int32_t) * (captures + 1));
	for (int64_t i = 0; i < m->trailTop; i++)
		start[m->trailCapture[i] + 1]++;
	for (int c = 0; c < captures; c++)
		start[c + 1] += start[c];

	/* placed through the room after the record, then the starts put back */
	for (int64_t i = 0; i < m->trailTop; i++)
		nodes[start[m->trailCapture[i]]++] = m->trailNode[i];
	for (int c = captures; c > 0; c--)
		start[c] = start[c - 1];
	start[0] = 0;

	/* a capture's nodes in source order (they mostly come so) */
	for (int c = 0; c < captures && m->rank; c++)
	{
		int32_t    *from = nodes + start[c];
		int32_t		n = start[c + 1] - start[c];
		bool		sorted = true;

		for (int32_t i = 1; i < n && sorted; i++)
			sorted = m->rank[from[i - 1]] < m->rank[from[i]];
		if (!sorted)
			qsort_arg(from, n, sizeof(int32_t), rankCompare, m);
	}

	if (m->first)
	{
		handOn(m, start);
		m->stopped = true;
	}
	else
		keepRecord(m, at);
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
				int64_t		from = cont->node,
							n = m->trailTop - from;

				if (n > m->keepRoom)
				{
					int64_t		room = m->keepRoom;

					m->keepCapture = (int *) grow(m, m->keepCapture, sizeof(int), &room, n);
					m->keepNode = (int32_t *) grow(m, m->keepNode, sizeof(int32_t), &m->keepRoom, n);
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
			return m->first;
	}
	return false;
}

/* ----------------------------------------------------------------
 * Patterns
 * ----------------------------------------------------------------
 */
static bool
nodeFits(const Matcher *m, const PatNode *pat, int32_t node)
{
	NodeKind	kind = viewKind(m->view, node);

	if (!pat->anyKind && kind != pat->kind)
		return false;
	if (pat->text)
	{
		if (!kindIsLeaf(kind) || !sameContent(m, node, pat->text, pat->textLength))
			return false;
	}
	for (int i = 0; i < pat->childCount; i++)
	{
		const PatChild *c = &pat->children[i];

		if (!c->absent)
			continue;

		int32_t		kids[viewMostChildren + 1];
		int			count = viewChildren(m->view, node, kids);

		for (int k = 0; k < count; k++)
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
	tick(m);

	int64_t		mark = m->trailTop;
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
	Cont		keep = {CONT_KEEP, nullptr, 0, (int32_t) m->trailTop, 0, nullptr};

	if (!matchPattern(m, pat, node, &keep))
		return false;

	int64_t		n = m->keepCount;

	for (int64_t i = 0; i < n; i++)
		trailPush(m, m->keepCapture[i], m->keepNode[i]);
	return true;
}

/*
 * The candidates of an element: node's children from cursor, or its
 * descendants (in preorder, or as the id range of a plain tree); list null:
 * the ids from .. to - 1 themselves.
 */
namespace
{

typedef struct Candidates
{
	const int32_t *list;
	int32_t		from;
	int32_t		to;
} Candidates;

}								/* namespace */

static Candidates
candidatesOf(const Matcher *m, const PatChild *c, int32_t node, int32_t cursor,
			 int32_t buffer[viewMostChildren + 1])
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
		cand.list = buffer;
		cand.to = viewChildren(m->view, node, buffer);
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
	int32_t		buffer[viewMostChildren + 1];
	Candidates	cand = candidatesOf(m, c, node, cursor, buffer);
	Cont		rest = {CONT_ELEMENTS, pat, element + 1, node, cursor, cont};
	static const Cont exists = {CONT_EXISTS, nullptr, 0, 0, 0, nullptr};

	if (c->quant == QUANT_ONE)
	{
		bool		any = c->pattern->capturing;

		for (int32_t i = cand.from; i < cand.to; i++)
		{
			int32_t		kid = cand.list ? cand.list[i] : i;

			tick(m);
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
	int64_t		mark = m->trailTop;
	int32_t		taken = 0;
	int32_t		last = -1;

	for (int32_t i = cand.from; i < cand.to; i++)
	{
		int32_t		kid = cand.list ? cand.list[i] : i;

		tick(m);
		if (kid < 0 || (c->field && m->view->field[kid] != c->field)
			|| !kindMayFit(m, c->pattern, kid))
			continue;

		int64_t		before = m->trailTop;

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

/*
 * The letters of the root pattern's kind, each in every byte of a word,
 * for the look at eight codes at once (rootMayBeAmong); none (0) where the
 * root may be any node or a kind has more than three letters
 */
typedef struct RootLetters
{
	uint64_t	spread[3];
	int			count;
} RootLetters;

static RootLetters
rootLetters(const PatNode *root)
{
	RootLetters r = {};

	if (root->alternation || root->anyKind)
		return r;
	for (int letter = 0; letter <= shapeLetterMask; letter++)
		if (letterKinds.kind[letter] == root->kind)
		{
			if (r.count == 3)
				return RootLetters{};
			r.spread[r.count++] = UINT64_C(0x0101010101010101) * (uint64_t) letter;
		}
	return r;
}

/*
 * Whether one of the eight codes at code may be of the root's kind: a byte
 * of the letters' word equal to one of them is a zero byte of their
 * difference, which the borrow of the subtraction finds (a byte above a
 * zero one may be found too: the codes are then looked at one by one)
 */
static inline bool
rootMayBeAmong(const uint8_t *code, const RootLetters &r)
{
	uint64_t	x;
	uint64_t	found = 0;

	memcpy(&x, code, sizeof x);
	x &= UINT64_C(0x0101010101010101) * shapeLetterMask;
	for (int k = 0; k < r.count; k++)
	{
		uint64_t	y = x ^ r.spread[k];

		found |= (y - UINT64_C(0x0101010101010101)) & ~y & UINT64_C(0x8080808080808080);
	}
	return found != 0;
}

int64_t
matchTree(const Pattern *pattern, const TreeView *view, const char *source, Oid collation,
		  bool first, MatchSink sink, void *sinkArg)
{
	Matcher		m = {};
	const int32_t n = view->count;
	static const Cont found = {CONT_FOUND, nullptr, 0, 0, 0, nullptr};

	m.pattern = pattern;
	m.view = view;
	m.source = source;
	m.collation = collation;
	m.first = first;
	m.sink = sink;
	m.sinkArg = sinkArg;
	m.limit = matchLimit();
	m.context = AllocSetContextCreate(CurrentMemoryContext, "quarvel match state",
									  ALLOCSET_DEFAULT_SIZES);

	int64_t		room = 0;

	/* the paired arrays grow to the same room */
	m.trailCapture = (int *) grow(&m, nullptr, sizeof(int), &room, 64);
	m.trailNode = (int32_t *) grow(&m, nullptr, sizeof(int32_t), &m.trailRoom, 64);
	room = 0;
	m.keepCapture = (int *) grow(&m, nullptr, sizeof(int), &room, 64);
	m.keepNode = (int32_t *) grow(&m, nullptr, sizeof(int32_t), &m.keepRoom, 64);
	m.slots = (int32_t *) grow(&m, nullptr, sizeof(int32_t), &m.slotCount, 16);
	memset(m.slots, 0, sizeof(int32_t) * m.slotCount);

	/*
	 * Whether there is a match, in a plain tree without children lists: the
	 * nodes in id order, descendants as id ranges
	 */
	bool		rootFits[256];

	for (int c = 0; c < 256; c++)
		rootFits[c] = pattern->root->alternation || pattern->root->anyKind
			|| codeKind((uint8_t) c) == pattern->root->kind;
	if (first && view->preorder == nullptr)
	{
		const uint8_t *code = view->code;
		RootLetters letters = rootLetters(pattern->root);

		for (int32_t id = 0; id < n && !m.stopped; id++)
		{
			/* most nodes are passed over by their code alone, eight at a time where none fits */
			if (!rootFits[code[id]])
			{
				if ((id & 65535) == 0)
					CHECK_FOR_INTERRUPTS();
				while (letters.count > 0 && n - id > 8 && !rootMayBeAmong(code + id + 1, letters))
				{
					id += 8;
					if ((id & 65535) < 8)
						CHECK_FOR_INTERRUPTS();
				}
				continue;
			}
			tick(&m);
			m.root = id;
			m.trailTop = 0;
			matchPattern(&m, pattern->root, id, &found);
		}
		MemoryContextDelete(m.context);
		return m.emitted;
	}

	/* preorder: each root, then each node before its children, in order */
	m.order = view->preorder;
	m.rank = view->rank;

	/* source order: the roots in preorder, each root's matches sorted */
	for (int32_t i = 0; i < n && !m.stopped; i++)
	{
		tick(&m);
		m.root = m.order[i];
		if (!rootFits[view->code[m.root]])
			continue;
		m.trailTop = 0;
		matchPattern(&m, pattern->root, m.root, &found);
		rootDone(&m);
	}
	MemoryContextDelete(m.context);
	return m.emitted;
}
