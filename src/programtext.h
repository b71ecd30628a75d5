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
 * passes over the nodes, and keeps what a walk reads of a node, its next
 * sibling, kind and operator, in arrays of their own.)
 * ----------------------------------------------------------------
 */
typedef struct Kids
{
	const NodeStore *store;
	int32_t		count;
	int32_t    *first;			/* each node's first child, or -1 */
	int32_t    *next;			/* each adopted node's next sibling, or -1 */
	uint8	   *kind;			/* each node's kind, and kindStar or kindSlash */
} Kids;

/* the operator of a binary expr, beside its kind */
constexpr uint8 kindStar = 0x40;
constexpr uint8 kindSlash = 0x80;
constexpr uint8 kindMask = 0x3f;
static_assert(KIND_COUNT <= kindMask, "kinds below the operator bits");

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
	return c >= 0 && c < k->count ? k->next[c] : -1;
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
	return n < 0 || n >= k->count ? KIND_COUNT : (NodeKind) (k->kind[n] & kindMask);
}

/* The operator of node n, '*', '/' or 0 (nodeOperator). */
static inline char
kidOperator(const Kids *k, int32_t n)
{
	uint8		op = n < 0 || n >= k->count ? 0 : k->kind[n] & (kindStar | kindSlash);

	return op == kindStar ? '*' : op == kindSlash ? '/' : 0;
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
