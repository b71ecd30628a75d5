/*
 * nodestore.cpp
 *    The node store: node records in blocks of a fixed number of nodes,
 *    leaf texts in doubling blocks, and the table of text slots that the
 *    records name their texts by, all in one memory context per store.
 *
 * Plain data and free functions: an error may jump out of any of them (out
 * of memory), and the store stays consistent up to its last complete node.
 * Compiled inside frontend.cpp, with the scanner and the parser, so that
 * making a node is put into the parser's loop; the steps taken once per
 * block are kept out of it.
 */
#include <cstring>


#include "frontend.h"
#include "reserve.h"
#include "settings.h"

extern "C" {
#include "utils/memutils.h"
}

/*
 * The text of interior nodes, "--" after the byte of their kind: one for
 * each kind, shared by every interior node of that kind.
 */
namespace
{

typedef struct InteriorText
{
	char		bytes[4];
} InteriorText;

}								/* namespace */

static constexpr InteriorText
interiorText(int kind)
{
	return {{(char) kind, '-', '-', '\0'}};
}

/* ... and after them the two texts of a binary expr, by its operator */
static constexpr InteriorText interiorTexts[firstLeafKind + 2] = {
	interiorText(0), interiorText(1), interiorText(2), interiorText(3),
	interiorText(4), interiorText(5), interiorText(6), interiorText(7),
	interiorText(8), interiorText(9), interiorText(10),
	interiorText(KIND_EXPR), interiorText(KIND_EXPR)
};
static_assert(firstLeafKind == 11, "one interior text for every interior kind");
static_assert(operatorStarRef == firstLeafKind * sizeof(InteriorText) + 1 &&
			  operatorSlashRef == operatorStarRef + sizeof(InteriorText),
			  "the operators' texts follow the kinds'");

/* Room in a new store's table of text slots; slot 0 holds the interior texts */
static constexpr uint32_t firstTextSlots = 16;

static constexpr TextRef
interiorRef(NodeKind kind)
{
	return {(uint32_t) (kind * sizeof(InteriorText) + 1)};
}

static constexpr size_t firstTextBlock = 4096;
static constexpr size_t lastTextBlock = 1024 * 1024;
static_assert(lastTextBlock == (size_t) textSlotMask + 1, "a text block fills at most one slot");

/*
 * Node blocks, their spans and text blocks are each a chunk of the store's
 * context, from the backend's own heap: the memory one parse gives back is
 * what the next one takes, without a page fault.
 */
static constexpr size_t nodeBlockBytes = nodeBlockNodes * sizeof(Tuple);

/* A memory request of the store is due: fails here when a test asks for it. */
static inline void
storeRequest(int *countdown)
{
	if (unlikely(*countdown > 0) && --*countdown == 0)
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("out of memory"),
				 errdetail("Failure injected by quarvel.debug_fail_after.")));
}

static inline void *
storeAlloc(NodeStore *store, size_t bytes)
{
	storeRequest(&store->failCountdown);
	return MemoryContextAllocHuge(store->context, bytes);
}

/* ----------------------------------------------------------------
 * The store reserve
 *
 * A store that may (storeUseReserve, the cycle's) takes its blocks past its
 * first reserveAfterBlocks node blocks from the backend's store reserve
 * (reserve.h), carved in order, while no other store holds it: a large
 * parse then finds its pages made ready on another core, in a fresh
 * backend as in one that parsed before.  Small stores, such as the
 * cycle's usual programs, never take it.  A store that outgrows it, or
 * that cannot take it, goes on in its context.
 * ----------------------------------------------------------------
 */
static constexpr uint32_t reserveAfterBlocks = 4;
static constexpr size_t reserveTextLength = 256 * 1024;

static MemoryReserve storeReserve = MEMORY_RESERVE((size_t) 1 << 30, (size_t) 128 << 20);

/* The store is deleted: the reserve waits for the next */
extern "C" {
static void
reserveReleased(void *)
{
	reserveGive(&storeReserve);
}
}

static void storeTakeReserve(NodeStore *store);

void
storeUseReserve(NodeStore *store, size_t textLength)
{
	store->mayReserve = true;
	/* a long text: the reserve now, its first pages made ready while the caller goes on */
	if (textLength >= reserveTextLength)
	{
		storeTakeReserve(store);
		if (store->reserveNext)
			(void) reserveGrow(&storeReserve, store->reserveNext);
	}
}

void
storeSettle(NodeStore *store)
{
	if (store->reserveHeld)
		reserveSettle(&storeReserve, store->reserveNext);
}

/* A store reaching its reserve phase takes the reserve if it can */
static void
storeTakeReserve(NodeStore *store)
{
	MemoryContextCallback *released = (MemoryContextCallback *)
		MemoryContextAlloc(store->context, sizeof(MemoryContextCallback));
	char	   *base = reserveTake(&storeReserve);

	store->mayReserve = false;
	if (!base)
		return;
	released->func = reserveReleased;
	released->arg = nullptr;
	MemoryContextRegisterResetCallback(store->context, released);
	store->reserveHeld = true;
	store->reserveNext = base;
	store->reserveEnd = base + storeReserve.size;
}

/*
 * Room for a block of the store: carved from the reserve while it holds it
 * and the reserve has room, else from its context.  The reserve's blocks
 * start at multiples of 16 bytes, as the context's chunks do.
 */
static void *
storeBlock(NodeStore *store, size_t bytes)
{
	storeRequest(&store->failCountdown);
	if (store->reserveNext)
	{
		size_t		need = (bytes + 15) & ~(size_t) 15;

		if (need <= (size_t) (store->reserveEnd - store->reserveNext) &&
			reserveGrow(&storeReserve, store->reserveNext + need))
		{
			char	   *block = store->reserveNext;

			store->reserveNext += need;
			return block;
		}
		/* full: the context from here on, the reserve held until the store goes */
		store->reserveEnd = store->reserveNext;
	}
	return MemoryContextAllocHuge(store->context, bytes);
}

NodeStore *
storeCreate(MemoryContext parent, const char *name, bool positions)
{
	/* name is a string constant of the callers */
	int			countdown = debugFailAfter;

	storeRequest(&countdown);

	MemoryContext context = AllocSetContextCreateInternal(parent, name, ALLOCSET_DEFAULT_SIZES);
	NodeStore  *store = (NodeStore *) MemoryContextAllocZero(context, sizeof(NodeStore));

	store->context = context;
	store->failCountdown = countdown;
	store->positions = positions;
	store->textBlockSize = firstTextBlock;
	store->textSlots = (const char **) storeAlloc(store, firstTextSlots * sizeof(const char *));
	store->textSlots[0] = interiorTexts[0].bytes;
	store->textSlotCount = 1;
	store->textSlotRoom = firstTextSlots;
	return store;
}

/* A slot for a text block of the store; its TextRef at the block's first byte */
static uint32_t
storeTakeSlot(NodeStore *store, const char *block)
{
	uint32_t	s = store->textSlotCount;
	uint32_t	most = debugMaxTextBlocks > 0 ? Min((uint32_t) debugMaxTextBlocks, textSlotCount - 1)
		: textSlotCount - 1;

	/* slot 0 holds the interior nodes' texts */
	if (s > most)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("too many leaf texts"),
				 errdetail("The texts of the program take more than %u blocks.", most)));
	if (s == store->textSlotRoom)
	{
		store->textSlots = (const char **) repalloc(store->textSlots,
													2 * s * sizeof(const char *));
		store->textSlotRoom = 2 * s;
	}
	store->textSlots[s] = block;
	store->textSlotCount = s + 1;
	return s << textSlotShift;
}

/* Room for the nodes of one more block (once per nodeBlockNodes nodes). */
static __attribute__((noinline)) void
storeAddBlock(NodeStore *store)
{
	if (debugMaxNodes > 0 && (int64_t) store->blockCount * nodeBlockNodes >= debugMaxNodes)
		storeTooManyNodes();
	if (store->blockCount == store->blockSlots)
	{
		uint32_t	slots = store->blockSlots ? store->blockSlots * 2 : 16;
		size_t		bytes = slots * sizeof(Tuple *);
		Tuple	  **blocks = (Tuple **) storeAlloc(store, bytes);
		Span	  **spans = store->positions ? (Span **) storeAlloc(store, bytes) : nullptr;

		if (store->blockCount)
		{
			memcpy(blocks, store->blocks, store->blockCount * sizeof(Tuple *));
			pfree(store->blocks);
			if (spans)
			{
				memcpy(spans, store->spans, store->blockCount * sizeof(Span *));
				pfree(store->spans);
			}
		}
		store->blocks = blocks;
		store->spans = spans;
		store->blockSlots = slots;
	}
	/* a large store goes on in the reserve */
	if (store->mayReserve && !store->reserveHeld && store->blockCount == reserveAfterBlocks)
		storeTakeReserve(store);

	/* both blocks are in place before the count says so */
	Tuple	   *block = (Tuple *) storeBlock(store, nodeBlockBytes);

	if (store->positions)
	{
		Span	   *spans = (Span *) storeBlock(store, nodeBlockNodes * sizeof(Span));

		store->spans[store->blockCount] = spans;
	}
	store->blocks[store->blockCount++] = block;
}

/*
 * A copy of a leaf's text, after the byte of its kind.  A token goes into
 * the current text block when it fits, else into a new one (the next size
 * up that holds it); only a token longer than half the largest block gets a
 * chunk of its own.  So a block of the largest size is left only when it
 * holds more than half its bytes, every slot but the first few holds at
 * least half a megabyte of texts, and a store's slots run out only past some
 * 2 GB of its leaf texts.
 */
static __attribute__((noinline)) char *
storeTextRoom(NodeStore *store, size_t need, uint32_t *refp)
{
	char	   *copy;
	uint32_t	ref;

	if (need > lastTextBlock / 2)
	{
		/* a long token: a chunk of its own, and the block stays in use */
		copy = (char *) storeAlloc(store, need);
		ref = storeTakeSlot(store, copy);
	}
	else
	{
		size_t		n = store->textBlockSize;

		while (n < need)
			n *= 2;
		copy = (char *) storeBlock(store, n);
		ref = storeTakeSlot(store, copy);
		store->textBlockSize = n < lastTextBlock ? n * 2 : n;
		store->textBlock = copy;
		store->textBlockRef = ref;
		store->textNext = copy + need;
		store->textEnd = copy + n;
	}
	*refp = ref;
	return copy;
}

static inline TextRef
storeText(NodeStore *store, NodeKind kind, const char *text, size_t length)
{
	size_t		need = length + 2;
	char	   *copy;
	uint32_t	ref;

	if (likely((size_t) (store->textEnd - store->textNext) >= need))
	{
		copy = store->textNext;
		store->textNext += need;
		ref = store->textBlockRef + (uint32_t) (copy - store->textBlock);
	}
	else
		copy = storeTextRoom(store, need, &ref);
	copy[0] = (char) kind;
	memcpy(copy + 1, text, length);
	copy[length + 1] = '\0';
	return {ref + 1};
}

/* ----------------------------------------------------------------
 * What runs without a store keep (frontend.h)
 * ----------------------------------------------------------------
 */
void
shapeGrow(ShapeCodes *shape)
{
	/* a view of the codes counts its nodes in int32, as a store does */
	if (shape->room >= (size_t) maxNodeCount)
		storeTooManyNodes();

	size_t		room = shape->room ? Min(2 * shape->room, (size_t) maxNodeCount) : 4096;

	shape->codes = (uint8_t *) (shape->codes ? repalloc_huge(shape->codes, room)
								: palloc_extended(room, MCXT_ALLOC_HUGE));
	if (shape->viewParts)
	{
		shape->descendants = (int32_t *) (shape->descendants
										  ? repalloc_huge(shape->descendants, sizeof(int32_t) * room)
										  : palloc_extended(sizeof(int32_t) * room, MCXT_ALLOC_HUGE));
		shape->fields = (uint8_t *) (shape->fields ? repalloc_huge(shape->fields, room)
									 : palloc_extended(room, MCXT_ALLOC_HUGE));
		shape->spans = (Span *) (shape->spans ? repalloc_huge(shape->spans, sizeof(Span) * room)
								 : palloc_extended(sizeof(Span) * room, MCXT_ALLOC_HUGE));
	}
	shape->room = room;
}

void
sinkGrow(FunctionSink *sink)
{
	int32_t		n = sink->room ? 2 * sink->room : 256;

	if (sink->room > INT32_MAX / 2)
		storeTooManyNodes();
	sink->codes = (uint8_t *) (sink->codes ? repalloc_huge(sink->codes, n)
							   : palloc_extended(n, MCXT_ALLOC_HUGE));
	sink->spans = (Span *) (sink->spans ? repalloc_huge(sink->spans, sizeof(Span) * n)
							: palloc_extended(sizeof(Span) * n, MCXT_ALLOC_HUGE));
	sink->room = n;
}

void
sinkFound(FunctionSink *sink)
{
	sink->found(sink->arg, sink->codes, sink->spans, sink->count);
	/* the next definition starts after this one */
	sink->count = 0;
}

void
storeTooManyNodes(void)
{
	int64_t		most = maxNodeCount;

	/* a lowered limit is the next multiple of a block (storeAddBlock) */
	if (debugMaxNodes > 0)
		most = Min(most, ((int64_t) debugMaxNodes + nodeBlockNodes - 1) / nodeBlockNodes * nodeBlockNodes);
	ereport(ERROR,
			(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
			 errmsg("program has too many nodes"),
			 errdetail("A program's tree holds at most %lld nodes.", (long long) most)));
}

void
storeTuple(NodeStore *store, int32_t id, NodeKind kind, const char *text, size_t length,
		   int32_t parent, const Span &span)
{
	if (unlikely((id & (nodeBlockNodes - 1)) == 0))
		storeAddBlock(store);

	TextRef		content = text ? storeText(store, kind, text, length) : interiorRef(kind);
	Tuple	   *node = storeNode(store, id);

	node->parent = parent;
	node->nextsibling = -1;
	node->content = content;
	if (store->positions)
		*storeSpan(store, id) = span;
	store->count = id + 1;
}
