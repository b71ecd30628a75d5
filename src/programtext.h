/*
 * programtext.h
 *    Program text in and out (programtext.cpp: the SQL functions
 *    parse_tokens, format_program, parse_fingerprint, parse_functions): the
 *    children of a run's nodes in source order, the canonical layout of a
 *    program's tree (layout.cpp) and the fingerprint of a tree's shape
 *    (fingerprint.cpp).
 */
#ifndef QUARVEL_PROGRAMTEXT_H
#define QUARVEL_PROGRAMTEXT_H

#include "trees.h"

extern "C" {
#include "lib/stringinfo.h"
}

/* ----------------------------------------------------------------
 * The children of the nodes a reduction adopted
 *
 * A reduction makes its node after the nodes it adopts and chains them by
 * nextsibling in source order, so a node's children are its first child
 * and the chain from it.  Only a node whose parent has a higher id was
 * adopted: the leftovers of a rejected program name the node made before
 * them, an older one, and are no one's children here.  Every node a
 * reduction made heads a complete subtree, in a rejected program as well.
 * (The forest of trees.h orders any set of links; this index costs two
 * passes over the nodes.)
 * ----------------------------------------------------------------
 */
typedef struct Kids
{
	const NodeStore *store;
	int32_t		count;
	int32_t    *first;			/* each node's first child, or -1 */
} Kids;

/* The index of store's nodes, in the current memory context. */
extern void kidsBuild(Kids *k, const NodeStore *store);

static inline int32_t
kidFirst(const Kids *k, int32_t n)
{
	return n >= 0 && n < k->count ? k->first[n] : -1;
}

/* the child after child c */
static inline int32_t
kidNext(const Kids *k, int32_t c)
{
	int32_t		s = storeNode(k->store, c)->nextsibling;

	return s >= 0 && s < k->count ? s : -1;
}

/* child i of node n, -1 when it has none */
static inline int32_t
kidAt(const Kids *k, int32_t n, int i)
{
	int32_t		c = kidFirst(k, n);

	while (i-- > 0 && c >= 0)
		c = kidNext(k, c);
	return c;
}

/* The kind of node n, or KIND_COUNT for no node. */
static inline NodeKind
kidKind(const Kids *k, int32_t n)
{
	return n < 0 || n >= k->count ? KIND_COUNT : nodeKind(storeNode(k->store, n));
}

/* ----------------------------------------------------------------
 * The canonical layout (layout.cpp)
 * ----------------------------------------------------------------
 */

/*
 * Appends the program whose START node is root, laid out canonically:
 * functions separated by an empty line, one statement a line indented four
 * blanks a level, one blank around "*", "/" and "=", a final newline.
 */
extern void layoutProgram(StringInfo out, const Kids *k, int32_t root);

/* ----------------------------------------------------------------
 * Fingerprints (fingerprint.cpp)
 * ----------------------------------------------------------------
 */
constexpr int fingerprintBytes = 16;	/* of the SHA-256 digest */
constexpr int fingerprintDigits = 2 * fingerprintBytes;

/*
 * The fingerprint of the subtree at root as fingerprintDigits lower-case
 * hexadecimal digits and a terminating zero (fingerprint.cpp says what is
 * hashed).  path has room for the deepest path of the tree (count + 1).
 */
extern void treeFingerprint(const Kids *k, int32_t root, int32_t *path,
							char hex[fingerprintDigits + 1]);

#endif							/* QUARVEL_PROGRAMTEXT_H */
