/*
 * frontbench.cpp
 *    The front end outside the server, for A/Bs of the scanner and the
 *    parser without a server's noise (bench/front.sh): src/frontend.cpp
 *    compiled with the few server functions it calls stood in for by the C
 *    library's (palloc as malloc, no interrupts, errors abort).
 *
 *    frontbench FILE MODE REPEATS     MODE: scan (the scanner alone, as a
 *                                     check calls it), check (parse_check's
 *                                     run: no store), nodes (a store with
 *                                     positions, as parse_tree makes)
 *
 * Prints the best, median and worst of REPEATS runs in MB/s of the file,
 * each timed by the thread's CPU clock (time the process is not running
 * does not count).  What a run allocated is freed after it, as the server
 * deletes a run's memory, so a repeat reuses the heap as a warm backend
 * does.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "frontend.cpp"

/* what a run allocated and has not freed: freed after the run, as the
 * server deletes the run's memory context */
static std::unordered_set<void *> live;

static void *
track(void *p)
{
	live.insert(p);
	return p;
}

static void
freeAll()
{
	for (void *p : live)
		free(p);
	live.clear();
}

extern "C" {
volatile sig_atomic_t InterruptPending = 0;
MemoryContext CurrentMemoryContext = nullptr;
void ProcessInterrupts(void) {}
#undef vfprintf
#undef vprintf
int pg_fprintf(FILE *f, const char *fmt, ...) { va_list a; va_start(a, fmt); int r = vfprintf(f, fmt, a); va_end(a); return r; }
int pg_printf(const char *fmt, ...) { va_list a; va_start(a, fmt); int r = vprintf(fmt, a); va_end(a); return r; }
void *MemoryContextAlloc(MemoryContext, Size n) { return track(malloc(n)); }
void *MemoryContextAllocHuge(MemoryContext, Size n) { return track(malloc(n)); }
void *MemoryContextAllocExtended(MemoryContext, Size n, int) { return track(malloc(n)); }
void *MemoryContextAllocZero(MemoryContext, Size n) { return track(calloc(1, n)); }
void *palloc_extended(Size n, int) { return track(malloc(n)); }
void *palloc(Size n) { return track(malloc(n)); }
void *palloc0(Size n) { return track(calloc(1, n)); }
void *repalloc_huge(void *p, Size n) { live.erase(p); return track(realloc(p, n)); }
void *repalloc(void *p, Size n) { live.erase(p); return track(realloc(p, n)); }
void pfree(void *p) { live.erase(p); free(p); }
bool errstart(int, const char *) { abort(); }
bool errstart_cold(int, const char *) { abort(); }
void errfinish(const char *, int, const char *) { abort(); }
int errcode(int) { return 0; }
int errmsg(const char *, ...) { return 0; }
int errdetail(const char *, ...) { return 0; }
MemoryContext AllocSetContextCreateInternal(MemoryContext, const char *, Size, Size, Size) { return nullptr; }
}
int debugFailAfter = 0;
int debugMaxNodes = 0;
int debugMaxTextBlocks = 0;

/* the scanner's handle and the check's mode, whatever the build calls them */
template <typename R>
static auto scannerOf(R &run, int) -> decltype((yyscan_t) run.scanner) { return (yyscan_t) run.scanner; }
template <typename R>
static yyscan_t scannerOf(R &run, long) { return (yyscan_t) &run; }
template <typename A, typename B, typename C, typename D>
static D lexMode(int (*)(A, B, C, D));

static double
cpuNow()
{
	struct timespec t;

	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

int
main(int argc, char **argv)
{
	if (argc != 4)
	{
		fprintf(stderr, "usage: %s FILE scan|check|nodes REPEATS\n", argv[0]);
		return 2;
	}
	FILE	   *f = fopen(argv[1], "rb");
	std::string text;
	char		buf[65536];
	size_t		n;

	if (!f)
	{
		perror(argv[1]);
		return 2;
	}
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		text.append(buf, n);
	std::string mode = argv[2];
	int			repeats = atoi(argv[3]);
	std::vector<double> times;
	long		sink = 0;

	for (int r = 0; r < repeats; r++)
	{
		FrontRun	run = {};

		run.text = text.data();
		run.textLength = text.size();
		run.tail = " .";
		run.tailLength = 2;
		run.spanLimit = text.size();
		run.memory = CurrentMemoryContext;

		double		t0 = cpuNow();

		if (mode == "scan")
		{
			YYSTYPE		value;
			YYLTYPE		where(0, UINT32_MAX);

			lexerinit(&run);
			for (int code; (code = yylex(&value, &where, scannerOf(run, 0),
										 (decltype(lexMode(&yylex))) 1)) != 0;)
				sink += code;
			lexerfinish(&run);
		}
		else
		{
			if (mode == "nodes")
				run.store = storeCreate(nullptr, "nodes", true);
			frontParse(&run);
			sink += run.outcome + (run.store ? run.store->count : 0);
		}
		times.push_back(cpuNow() - t0);
		freeAll();
	}
	std::sort(times.begin(), times.end());
	printf("%s %s best %.1f median %.1f worst %.1f MB/s (%ld)\n", argv[1], argv[2],
		   text.size() / times.front() / 1e6, text.size() / times[times.size() / 2] / 1e6,
		   text.size() / times.back() / 1e6, sink);
	return 0;
}
