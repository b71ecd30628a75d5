/*
 * reserve.cpp
 *    Memory reserves and the thread that makes their pages resident ahead
 *    of their use (reserve.h).
 *
 * A reserve is mapped writable without a commit charge (MAP_NORESERVE), so
 * that it costs no memory until its pages are touched; where the kernel
 * charges such a mapping anyway (vm.overcommit_memory 2) it is mapped
 * without access instead and made writable a commitStep at a time.  Between users it keeps its first keep
 * bytes resident, as a heap keeps memory freed by one parse for the next;
 * the rest is mapped anew without access, which gives back its pages and
 * its charge.  Huge pages were measured and left out: on this class of
 * virtual machine a free 2 MB page goes back to the host two seconds after
 * it is freed, and its first touch then costs five times as much as 512
 * small pages made by the thread.
 */
#include <cerrno>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "reserve.h"

static constexpr size_t commitStep = 8 * 1024 * 1024;
/* how far past the carving the pages are asked for, and the step of asking */
static constexpr size_t populateAhead = 8 * 1024 * 1024;
static constexpr size_t populateStep = 256 * 1024;

static inline size_t
roundUp(size_t n, size_t unit)
{
	return (n + unit - 1) / unit * unit;
}

/* ----------------------------------------------------------------
 * The populating thread: makes [from, to) resident when asked, a step at a
 * time, and says when it is between steps with nothing left.
 * ----------------------------------------------------------------
 */
namespace
{

typedef struct Populator
{
	pthread_mutex_t lock;
	pthread_cond_t wake;		/* a range to populate */
	pthread_cond_t idle;		/* a step is over */
	char	   *from;			/* what is left to populate */
	char	   *to;
	bool		busy;			/* in madvise now */
	bool		waiting;		/* waiting for a range */
	bool		started;
	bool		unavailable;	/* no thread, or no MADV_POPULATE_WRITE */
} Populator;

}								/* namespace */

static Populator populator = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER,
	PTHREAD_COND_INITIALIZER, nullptr, nullptr, false, false, false, false};

static void *
populatorMain(void *)
{
	Populator  *p = &populator;

	pthread_mutex_lock(&p->lock);
	for (;;)
	{
		while (p->from >= p->to)
		{
			p->waiting = true;
			pthread_cond_wait(&p->wake, &p->lock);
			p->waiting = false;
		}

		char	   *at = p->from;
		size_t		n = (size_t) (p->to - at) < populateStep ? (size_t) (p->to - at) : populateStep;

		p->from = at + n;
		p->busy = true;
		pthread_mutex_unlock(&p->lock);
		bool		unknown = madvise(at, n, MADV_POPULATE_WRITE) != 0 && errno == EINVAL;

		pthread_mutex_lock(&p->lock);
		p->busy = false;
		if (unknown)
		{
			/* a kernel without the call (before 5.14): nothing to do, ever */
			p->unavailable = true;
			p->from = p->to = nullptr;
		}
		pthread_cond_broadcast(&p->idle);
	}
	return nullptr;
}

static bool
populatorStart(void)
{
	Populator  *p = &populator;
	pthread_attr_t attr;
	pthread_t	thread;
	sigset_t	all,
				previous;

	bool		created = false;

	/* tried once a backend */
	p->started = true;
	if (pthread_attr_init(&attr) == 0)
	{
		(void) pthread_attr_setstacksize(&attr, 64 * 1024);
		(void) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
		/* the thread starts with every signal blocked: they are the backend's */
		sigfillset(&all);
		pthread_sigmask(SIG_SETMASK, &all, &previous);
		created = pthread_create(&thread, &attr, populatorMain, nullptr) == 0;
		pthread_sigmask(SIG_SETMASK, &previous, nullptr);
		pthread_attr_destroy(&attr);
	}
	if (!created)
	{
		pthread_mutex_lock(&p->lock);
		p->unavailable = true;
		pthread_mutex_unlock(&p->lock);
	}
	return created;
}

/* Pages [from, to) wanted resident soon; a range that does not go on from
 * the one asked before replaces it. */
static void
populate(char *from, char *to)
{
	Populator  *p = &populator;

	if (from >= to || (!p->started && !populatorStart()))
		return;
	pthread_mutex_lock(&p->lock);
	if (p->unavailable)
	{
		pthread_mutex_unlock(&p->lock);
		return;
	}
	if (from != p->to || p->from >= p->to)
		p->from = from;
	p->to = to;
	if (p->waiting)
		pthread_cond_signal(&p->wake);
	pthread_mutex_unlock(&p->lock);
}

/* Nothing more to populate, and no step under way (before pages go back) */
static void
populateStop(void)
{
	Populator  *p = &populator;

	if (!p->started)
		return;
	pthread_mutex_lock(&p->lock);
	p->from = p->to = nullptr;
	while (p->busy)
		pthread_cond_wait(&p->idle, &p->lock);
	pthread_mutex_unlock(&p->lock);
}

/* ----------------------------------------------------------------
 * Reserves
 * ----------------------------------------------------------------
 */
/*
 * Whether the kernel charges a private writable mapping at once, even one
 * mapped MAP_NORESERVE (vm.overcommit_memory 2): then a reserve is made
 * writable in steps, which while a parse runs takes the address space's
 * lock for writing (and so may wait for the populating thread).
 */
static bool
strictOvercommit(void)
{
	char		mode = '0';
	int			fd = open("/proc/sys/vm/overcommit_memory", O_RDONLY | O_CLOEXEC);

	if (fd >= 0)
	{
		if (read(fd, &mode, 1) != 1)
			mode = '0';
		close(fd);
	}
	return mode == '2';
}

char *
reserveTake(MemoryReserve *reserve)
{
	if (reserve->taken)
		return nullptr;
	if (!reserve->base)
	{
		/* writable at once where the kernel charges nothing for it */
		bool		stepped = strictOvercommit();
		void	   *mapped = mmap(nullptr, reserve->size, stepped ? PROT_NONE : PROT_READ | PROT_WRITE,
								  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);

		if (mapped == MAP_FAILED)
			return nullptr;
		reserve->base = (char *) mapped;
		reserve->stepped = stepped;
		reserve->committed = stepped ? 0 : reserve->size;
	}
	reserve->taken = true;
	reserve->asked = reserve->resident;
	return reserve->base;
}

bool
reserveGrow(MemoryReserve *reserve, char *end)
{
	size_t		used = (size_t) (end - reserve->base);

	if (used > reserve->size)
		return false;
	if (used > reserve->committed)
	{
		size_t		to = roundUp(used + populateAhead, commitStep);

		if (to > reserve->size)
			to = reserve->size;
		if (mprotect(reserve->base + reserve->committed, to - reserve->committed,
					 PROT_READ | PROT_WRITE) != 0)
			return false;
		reserve->committed = to;
	}
	/* asked again once the carving is half way into what was asked */
	if (used + populateAhead / 2 > reserve->asked)
	{
		size_t		to = used + populateAhead;

		if (to > reserve->committed)
			to = reserve->committed;
		populate(reserve->base + (reserve->asked > used ? reserve->asked : used), reserve->base + to);
		if (to > reserve->asked)
			reserve->asked = to;
	}
	return true;
}

void
reserveSettle(MemoryReserve *reserve, char *end)
{
	size_t		page = (size_t) sysconf(_SC_PAGESIZE);
	size_t		used = roundUp((size_t) (end - reserve->base), page);
	/* what the user before left resident stays */
	size_t		keepFrom = used > reserve->resident ? used : reserve->resident;

	populateStop();
	if (reserve->asked > keepFrom)
		(void) madvise(reserve->base + keepFrom, reserve->asked - keepFrom, MADV_DONTNEED);
	reserve->asked = keepFrom;
}

void
reserveGive(MemoryReserve *reserve)
{
	size_t		keep = roundUp(reserve->keep, commitStep);

	populateStop();
	if (!reserve->stepped)
	{
		if (reserve->asked > keep)
			(void) madvise(reserve->base + keep, reserve->asked - keep, MADV_DONTNEED);
	}
	else if (reserve->committed > keep)
	{
		/* mapped anew without access: the pages and their charge go back */
		if (mmap(reserve->base + keep, reserve->committed - keep, PROT_NONE,
				 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) != MAP_FAILED)
			reserve->committed = keep;
		else
			(void) madvise(reserve->base + keep, reserve->committed - keep, MADV_DONTNEED);
	}
	reserve->resident = reserve->asked < keep ? reserve->asked : keep;
	reserve->taken = false;
}
