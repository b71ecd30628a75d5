/*
 * reserve.h
 *    A memory reserve: address space a backend keeps for one large,
 *    short-lived structure at a time (the cycle's node store), whose pages
 *    are made resident ahead of their first use on another core, and kept
 *    for the next user once one is done with them.
 *
 * A backend's first large parse grows its memory by the store's size, and
 * the kernel makes every new 4 KB page on its first touch: some 18,000 page
 * faults for the 5 million nodes of a dense 10 MB program, a third of that
 * parse's time, which a later parse, reusing freed memory, does not pay.
 * A reserve is one mapping of address space whose pages cost nothing until
 * they are touched; a thread of the backend's own
 * makes the pages just ahead of the carving resident (MADV_POPULATE_WRITE)
 * while the user goes on, so the faults are taken on another core.  The
 * thread calls nothing but madvise, blocks every signal and reads or writes
 * no memory: populating a page that is already in use changes nothing.  A
 * backend in which it cannot start, or whose kernel lacks the call, goes
 * without, and its user takes the faults itself.
 *
 * Plain data and free functions, called outside the parser's loop (once per
 * block of the store).  None raises an ERROR.
 */
#ifndef QUARVEL_RESERVE_H
#define QUARVEL_RESERVE_H

#include <cstddef>

typedef struct MemoryReserve
{
	char	   *base;			/* the mapping, null before its first use */
	size_t		size;			/* its bytes */
	size_t		committed;		/* bytes from base that are writable */
	size_t		asked;			/* bytes from base asked to be resident */
	size_t		resident;		/* bytes from base resident when last given back */
	size_t		keep;			/* at most this many stay resident between users */
	bool		taken;			/* a user holds it */
	bool		stepped;		/* made writable in steps (reserve.cpp) */
} MemoryReserve;

/* A reserve of size bytes (mapped on first use), keeping keep bytes between users */
#define MEMORY_RESERVE(size, keep) {nullptr, (size), 0, 0, 0, (keep), false, false}

/*
 * The reserve's first byte for a new user, or null when another user holds
 * it or it cannot be mapped.
 */
extern char *reserveTake(MemoryReserve *reserve);

/*
 * The user is about to carve up to end (within the reserve's size): true
 * when those bytes are writable, with the pages a little past end asked to
 * be made resident; false when no more can be committed (the user goes on
 * elsewhere).
 */
extern bool reserveGrow(MemoryReserve *reserve, char *end);

/*
 * The user has carved up to end and will carve no more: the pages made
 * resident past it go back, so that what the user holds is what it took.
 */
extern void reserveSettle(MemoryReserve *reserve, char *end);

/* The user is done: the reserve waits for the next, its first keep bytes resident. */
extern void reserveGive(MemoryReserve *reserve);

#endif							/* QUARVEL_RESERVE_H */
