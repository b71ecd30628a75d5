/*
 * programtext.h
 *    Program text in and out (programtext.cpp: the SQL functions
 *    parse_tokens, format_program, parse_fingerprint, parse_functions): the
 *    canonical layout of a program's tree (layout.cpp) and the fingerprint
 *    of a tree's shape (fingerprint.cpp).  Both read the tree through the
 *    forest of a run (trees.h), children in source order.
 */
#ifndef QUARVEL_PROGRAMTEXT_H
#define QUARVEL_PROGRAMTEXT_H

#include "trees.h"

extern "C" {
#include "lib/stringinfo.h"
}

/* Child i of node n in the forest, -1 when it has no such child. */
static inline int32_t
treeKid(const Forest *f, int32_t n, int32_t i)
{
	if (n < 0 || n >= f->count || i < 0 || i >= f->kidStart[n + 1] - f->kidStart[n])
		return -1;
	return f->kids[f->kidStart[n] + i];
}

static inline int32_t
treeKidCount(const Forest *f, int32_t n)
{
	return n < 0 || n >= f->count ? 0 : f->kidStart[n + 1] - f->kidStart[n];
}

/* The kind of node n, or KIND_COUNT for no node. */
static inline NodeKind
treeKind(const NodeStore *store, int32_t n)
{
	return n < 0 || n >= store->count ? KIND_COUNT : nodeKind(storeNode(store, n));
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
extern void layoutProgram(StringInfo out, const NodeStore *store, const Forest *f, int32_t root);

/* ----------------------------------------------------------------
 * Fingerprints (fingerprint.cpp)
 * ----------------------------------------------------------------
 */
constexpr int fingerprintBytes = 16;	/* of the SHA-256 digest */
constexpr int fingerprintDigits = 2 * fingerprintBytes;

/*
 * The fingerprint of the subtree at root as fingerprintDigits lower-case
 * hexadecimal digits and a terminating zero (fingerprint.cpp says what is
 * hashed).
 */
extern void treeFingerprint(const NodeStore *store, const Forest *f, int32_t root,
							char hex[fingerprintDigits + 1]);

#endif							/* QUARVEL_PROGRAMTEXT_H */
