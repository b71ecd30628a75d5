/*
 * programtext.h
 *    Program text in and out (programtext.cpp: the SQL functions
 *    parse_tokens, format_program, parse_fingerprint, parse_functions): the
 *    canonical layout of a program's tree (layout.cpp) and the fingerprint
 *    of a tree's shape (fingerprint.cpp), both read from its view
 *    (treeview.h).
 */
#ifndef QUARVEL_PROGRAMTEXT_H
#define QUARVEL_PROGRAMTEXT_H

#include "trees.h"

extern "C" {
#include "lib/stringinfo.h"
}

/* ----------------------------------------------------------------
 * The canonical layout (layout.cpp)
 * ----------------------------------------------------------------
 */

/*
 * Appends the program whose START node is root, laid out canonically:
 * functions separated by an empty line, one statement a line indented four
 * blanks a level, one blank around "*", "/" and "=", a final newline.  The
 * view has children lists or descendants; its leaves' texts are read from
 * its store, or through their spans from source, of length bytes (a
 * MODE_VIEW run's view).
 */
extern void layoutProgram(StringInfo out, const TreeView *view, const char *source, size_t length,
						  int32_t root);

/* ----------------------------------------------------------------
 * Fingerprints (fingerprint.cpp)
 * ----------------------------------------------------------------
 */
constexpr int fingerprintBytes = 16;	/* of the SHA-256 digest */
constexpr int fingerprintDigits = 2 * fingerprintBytes;

/*
 * The fingerprint of the subtree at root, as the parser reduced it (no
 * leftovers), as fingerprintDigits lower-case hexadecimal digits and a
 * terminating zero (fingerprint.cpp says what is hashed).  walk is a walk
 * of the view (of a store, or of a run's shape codes), restarted here.
 */
extern void treeFingerprint(ViewWalk *walk, int32_t root, char hex[fingerprintDigits + 1]);

/*
 * The same, with visit(n, code, leaving, parent, place) called at each
 * step of the fingerprint's own mirrored walk (treeview.h): what else a consumer reads
 * from the subtree comes in the same pass.
 */
typedef struct FingerprintText
{
	char	   *text;
	char	   *at;				/* written backwards, down to text */
	size_t		length;
} FingerprintText;

extern const char fingerprintLetters[shapeLetterMask + 2];
extern void fingerprintStart(FingerprintText *t, ViewWalk *walk, int32_t root);
extern void fingerprintFinish(FingerprintText *t, char hex[fingerprintDigits + 1]);

template <typename Visit>
static inline void
treeFingerprintWith(ViewWalk *walk, int32_t root, char hex[fingerprintDigits + 1], Visit &&visit)
{
	FingerprintText t;
	char	   *at;				/* t.at in a register: t is seen elsewhere */

	fingerprintStart(&t, walk, root);
	at = t.at;
	viewWalkMirrored(walk, root, [&](int32_t n, uint8_t code, bool leaving, int32_t parent, int place)
					 __attribute__((always_inline)) {
		*--at = leaving ? fingerprintLetters[code & shapeLetterMask] : ')';
		visit(n, code, leaving, parent, place);
	});
	t.at = at;
	fingerprintFinish(&t, hex);
}

#endif							/* QUARVEL_PROGRAMTEXT_H */
