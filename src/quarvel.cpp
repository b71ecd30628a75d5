/*
 * quarvel.cpp
 *    Registration with the server: the magic block and the module's
 *    settings.  The SQL functions live in cycle.cpp (the per-connection
 *    cycle) and stateless.cpp (the functions of one program text).
 */
#include <climits>

extern "C" {
#include "postgres.h"

#include "fmgr.h"
#include "utils/guc.h"

// It stands inside extern "C" so that the server's lookup by plain symbol name finds it; a library
// without this block, or with one built for another major version, is refused at load.
PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
}

#include "settings.h"

/* a text is one palloc'd value: at most 1 GB */
constexpr int textSizeCap = 1024 * 1024 * 1024;

// Each initial value from here on equals the boot value passed for the same variable in _PG_init.
// Change both together: registering a setting overwrites the variable with its boot value.
int			maxTextSize = textSizeCap;
bool		echoOutput = true;
int			debugFailAfter = 0;
int			debugMaxNodes = 0;
int			debugMaxTextBlocks = 0;
int			debugMaxRowSize = 0;
// In kilobytes; -1 is also the lower bound given at registration, so no other negative value can
// be set.
int			matchMemory = -1;
bool		debugStoredRuns = false;
double		similarityThreshold = 0.1;
int			maxShingles = 20000;
// In kilobytes, so 1024 * 1024 is 1 GB; the lowest value accepted, 1024, is 1 MB.
int			diffMemory = 1024 * 1024;

// Run by the server when it loads the library. A value given earlier for one of these names, in
// postgresql.conf for example, has been held as a placeholder and is applied when the setting is
// defined.
extern "C" void
_PG_init(void)
{
	// The numbers after the variable are boot value, minimum and maximum. With GUC_UNIT_BYTE a
	// bare number means bytes and '64MB' is stored as 67108864. The three null pointers are the
	// check, assign and show hooks.
	DefineCustomIntVariable("quarvel.max_text_size",
							"The longest source text genLexerStream collects.",
							"An append that would make the text longer fails.",
							&maxTextSize,
							textSizeCap, 1, textSizeCap,
							PGC_SUSET, GUC_UNIT_BYTE,
							nullptr, nullptr, nullptr);
	DefineCustomBoolVariable("quarvel.echo",
							 "Whether parse writes the text and its progress to the server's standard output and error.",
							 "Off: parse writes nothing there; its answers and rows are the same.",
							 &echoOutput,
							 true,
							 PGC_SUSET, 0,
							 nullptr, nullptr, nullptr);
	DefineCustomIntVariable("quarvel.debug_fail_after",
							"For tests: the memory request of a node store that fails with an error.",
							"0: none fails.",
							&debugFailAfter,
							0, 0, INT_MAX,
							PGC_SUSET, GUC_NOT_IN_SAMPLE,
							nullptr, nullptr, nullptr);
	DefineCustomIntVariable("quarvel.debug_max_nodes",
							"For tests: the most nodes a node store holds, in blocks of 4096.",
							"0: the built-in limit.",
							&debugMaxNodes,
							0, 0, INT_MAX,
							PGC_SUSET, GUC_NOT_IN_SAMPLE,
							nullptr, nullptr, nullptr);
	DefineCustomIntVariable("quarvel.debug_max_text_blocks",
							"For tests: the most blocks of leaf texts a node store holds.",
							"0: the built-in limit.",
							&debugMaxTextBlocks,
							0, 0, INT_MAX,
							PGC_SUSET, GUC_NOT_IN_SAMPLE,
							nullptr, nullptr, nullptr);
	// rowForm in rows.cpp compares this limit only when its buffer has to grow, so a row that fits
	// the buffer already allocated is not measured against it.
	DefineCustomIntVariable("quarvel.debug_max_row_size",
							"For tests: the longest row the module lays out itself.",
							"0: the built-in limit.",
							&debugMaxRowSize,
							0, 0, INT_MAX,
							PGC_SUSET, GUC_NOT_IN_SAMPLE | GUC_UNIT_BYTE,
							nullptr, nullptr, nullptr);
	// MAX_KILOBYTES as the upper bound keeps the value times 1024 within the range of size_t.
	DefineCustomIntVariable("quarvel.match_memory",
							"The memory that matching a pattern may take.",
							"The matcher's state and the matches of the node being tried; -1: four times work_mem.",
							&matchMemory,
							-1, -1, MAX_KILOBYTES,
							PGC_SUSET, GUC_UNIT_KB,
							nullptr, nullptr, nullptr);
	DefineCustomBoolVariable("quarvel.debug_stored_runs",
							 "For tests: parse_fingerprint and parse_functions read a tree view of a node store.",
							 "Off: they make no node store; their results are the same.",
							 &debugStoredRuns,
							 false,
							 PGC_SUSET, GUC_NOT_IN_SAMPLE,
							 nullptr, nullptr, nullptr);
	// PGC_USERSET lets any role change this one; the other settings here are PGC_SUSET.
	DefineCustomRealVariable("quarvel.similarity_threshold",
							 "The similarity two shingle arrays must reach for the %~ operator.",
							 "Between 0 and 1; shingle_similarity gives the value compared.",
							 &similarityThreshold,
							 0.1, 0.0, 1.0,
							 PGC_USERSET, 0,
							 nullptr, nullptr, nullptr);
	DefineCustomIntVariable("quarvel.max_shingles",
							"The most values a shingle array may hold.",
							"parse_shingles, shingle_similarity, the operators and the shingle_ops index refuse longer arrays with SQLSTATE 54000.",
							&maxShingles,
							20000, 1, 10000000,
							PGC_SUSET, 0,
							nullptr, nullptr, nullptr);
	DefineCustomIntVariable("quarvel.diff_memory",
							"The memory that diffing two programs may take.",
							"parse_diff and parse_mapping: both trees and the matching.",
							&diffMemory,
							1024 * 1024, 1024, MAX_KILOBYTES,
							PGC_SUSET, GUC_UNIT_KB,
							nullptr, nullptr, nullptr);
	// Must stay after the last definition: it discards placeholders under the prefix that no
	// definition has claimed, with a warning, and makes a later SET of an unknown quarvel name
	// fail.
	MarkGUCPrefixReserved("quarvel");
}
