/*
 * fingerprint.cpp
 *    The fingerprint of a tree's shape.
 *
 * The subtree is written out as a text, node by node in source order (a
 * node before its children, children in sibling order): each node is its
 * letter, then its children, then ")".  The letters:
 *
 *     START S   fndeflst L   fndef F   type T   varDecl V   stmtLst B
 *     stmt s    fnCall C     const K   loopStmt O
 *     expr E (a name, a call or a constant), M (x * y), D (x / y)
 *     INT i     void v       FLOAT f   ID n     INTCONST d  STRCONST q
 *
 * Leaves carry no text: every name is "n)", every constant "d)" or "q)".
 * So «int f(int x;) { g(1); return x; };» is written
 *
 *     SLFTi))n)VTi))n))BsCn)Kd)))))En)))))
 *
 * and the fingerprint is the first 16 bytes of the SHA-256 digest of that
 * text's bytes, in 32 lower-case hexadecimal digits.  It depends on nothing
 * but the nodenames, the operators and the links between the nodes: not on
 * node ids, the platform or its byte order, so it stays the same across
 * versions.  Two programs that differ only in names, constants of the same
 * kind (INTCONST or STRCONST), blanks and stray bytes have the same
 * fingerprint; any other change of the tree gives
 * another (but for a collision of the hash, some 2^-128 for a pair).
 */
#include <cstring>

#include "programtext.h"

extern "C" {
#include "common/cryptohash.h"
#include "common/sha2.h"
#include "miscadmin.h"
}

/*
 * The letter of each nodename, by the letters of the view's codes (in the
 * order of NodeKind, then the two binary exprs; a leftover, which no
 * reduced subtree holds, has its leaf's).  These letters are the
 * fingerprint's definition: a version that adds a kind gives it a letter
 * of its own and changes none of these.
 */
const char	fingerprintLetters[shapeLetterMask + 2] = "SLFTVBsCKEOivfndqMDivfndq???????";
static_assert(sizeof fingerprintLetters == shapeLetterMask + 2, "a letter for every code");
static_assert(shapeStar == 17 && leftoverLetter == 19, "the letters in the order above");

static void
hashFailed(pg_cryptohash_ctx *ctx)
{
	ereport(ERROR,
			(errcode(ERRCODE_INTERNAL_ERROR),
			 errmsg("could not compute a fingerprint: %s", pg_cryptohash_error(ctx))));
}

/*
 * The subtree's text is written from a mirrored walk, which meets it from
 * its end: a node's ")" as it enters the node, its letter as it leaves it
 * (fingerprintStep).  So the text is written backwards from its last byte,
 * two bytes a node of the subtree, and hashed a megabyte at a time.
 */
static constexpr size_t hashStep = 1024 * 1024;

void
fingerprintStart(FingerprintText *t, ViewWalk *walk, int32_t root)
{
	const TreeView *v = walk->view;
	int32_t		nodes = root < 0 || root >= v->count ? 0
		: v->whole && root == v->count - 1 ? v->count
		: viewWalkMirrored(walk, root, [](int32_t, uint8_t, bool, int32_t, int) {});

	t->length = 2 * (size_t) nodes;
	t->text = (char *) palloc_extended(t->length + 1, MCXT_ALLOC_HUGE);
	t->at = t->text + t->length;
}

void
fingerprintFinish(FingerprintText *t, char hex[fingerprintDigits + 1])
{
	static const char digits[] = "0123456789abcdef";
	uint8		digest[PG_SHA256_DIGEST_LENGTH];
	pg_cryptohash_ctx *ctx = pg_cryptohash_create(PG_SHA256);

	Assert(t->at == t->text);
	if (ctx == nullptr)
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("out of memory")));
	if (pg_cryptohash_init(ctx) < 0)
		hashFailed(ctx);
	for (size_t from = 0; from < t->length; from += hashStep)
	{
		CHECK_FOR_INTERRUPTS();
		if (pg_cryptohash_update(ctx, (const uint8 *) t->text + from,
								 Min(hashStep, t->length - from)) < 0)
			hashFailed(ctx);
	}
	if (pg_cryptohash_final(ctx, digest, sizeof digest) < 0)
		hashFailed(ctx);
	pg_cryptohash_free(ctx);
	pfree(t->text);

	for (int i = 0; i < fingerprintBytes; i++)
	{
		hex[2 * i] = digits[digest[i] >> 4];
		hex[2 * i + 1] = digits[digest[i] & 15];
	}
	hex[fingerprintDigits] = '\0';
}

void
treeFingerprint(ViewWalk *walk, int32_t root, char hex[fingerprintDigits + 1])
{
	treeFingerprintWith(walk, root, hex, [](int32_t, uint8_t, bool, int32_t, int) {});
}
