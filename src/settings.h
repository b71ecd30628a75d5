/*
 * settings.h
 *    The module's settings (quarvel.*), defined when the module is loaded.
 */
#ifndef QUARVEL_SETTINGS_H
#define QUARVEL_SETTINGS_H

/* quarvel.max_text_size: the longest source text the cycle collects, in bytes */
extern int	maxTextSize;

/*
 * quarvel.match_memory: the memory in kB that matching a pattern may take
 * (the matcher's state and the matches of the node being tried); -1, the
 * default, four times work_mem
 */
extern int	matchMemory;

/* quarvel.echo: whether parse writes to the server's standard output and error */
extern bool echoOutput;

/*
 * quarvel.debug_fail_after: for tests of what an error leaves behind, the
 * memory request of a node store (its creation counts as the first) that
 * fails with an ERROR instead; 0, the default, never
 */
extern int	debugFailAfter;

/*
 * For tests of the size limits' errors, each lower than the built-in limit
 * when not 0 (the default): quarvel.debug_max_nodes, the nodes a node store
 * holds (counted in blocks of 4096: the limit is the next multiple of
 * 4096); quarvel.debug_max_text_blocks, the blocks of a store's leaf texts;
 * quarvel.debug_max_row_size, the bytes of a row the module lays out
 * itself (rows.cpp)
 */
extern int	debugMaxNodes;
extern int	debugMaxTextBlocks;
extern int	debugMaxRowSize;

/*
 * quarvel.debug_stored_runs: for tests that compare the two, the functions
 * that can do without a node store (parse_fingerprint, parse_functions,
 * parse_matches, format_program) build one and read its tree view instead
 */
extern bool debugStoredRuns;

/*
 * quarvel.similarity_threshold: the similarity two shingle arrays must reach
 * for a %~ b to hold (shingles.cpp)
 */
extern double similarityThreshold;

/*
 * quarvel.max_shingles: the most values a shingle array may hold, for the
 * similarity functions, the operators and the index's keys (shingles.cpp)
 */
extern int	maxShingles;

/*
 * quarvel.diff_memory: the memory in kB that parse_diff and parse_mapping
 * may take, their two trees included (treediff.cpp)
 */
extern int	diffMemory;

#endif							/* QUARVEL_SETTINGS_H */
