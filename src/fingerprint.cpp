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

namespace
{

typedef struct HashWriter
{
	pg_cryptohash_ctx *ctx;
	size_t		used;
	uint8		buffer[8192];
} HashWriter;

}								/* namespace */

/*
 * The letter of each nodename (in the order of NodeKind) and of the two
 * binary exprs.  These letters are the fingerprint's definition: a version
 * that adds a kind gives it a letter of its own and changes none of these.
 */
static constexpr char kindLetters[KIND_COUNT + 1] = "SLFTVBsCKEOivfndq";
static_assert(sizeof kindLetters == KIND_COUNT + 1, "a letter for every kind");
static constexpr char starLetter = 'M';
static constexpr char slashLetter = 'D';

static void
hashFailed(pg_cryptohash_ctx *ctx)
{
	ereport(ERROR,
			(errcode(ERRCODE_INTERNAL_ERROR),
			 errmsg("could not compute a fingerprint: %s", pg_cryptohash_error(ctx))));
}

static void
hashFlush(HashWriter *w)
{
	if (w->used > 0 && pg_cryptohash_update(w->ctx, w->buffer, w->used) < 0)
		hashFailed(w->ctx);
	w->used = 0;
}

static inline void
hashByte(HashWriter *w, char c)
{
	if (w->used == sizeof w->buffer)
	{
		hashFlush(w);
		CHECK_FOR_INTERRUPTS();
	}
	w->buffer[w->used++] = (uint8) c;
}

/* a node's letter: its kind's, or its operator's */
static inline char
nodeLetter(const TreeView *v, int32_t n)
{
	uint8		kind = v->kind[n];

	return (kind & viewStar) ? starLetter : (kind & viewSlash) ? slashLetter
		: kindLetters[kind & viewKindMask];
}

/* a shape code's letter (frontend.h) */
static inline char
shapeLetter(uint8_t code)
{
	uint8_t		low = code & shapeLetterMask;

	return low == shapeStar ? starLetter : low == shapeSlash ? slashLetter : kindLetters[low];
}

static HashWriter *
hashStart(void)
{
	HashWriter *w = (HashWriter *) palloc(sizeof(HashWriter));

	w->used = 0;
	w->ctx = pg_cryptohash_create(PG_SHA256);
	if (w->ctx == nullptr)
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("out of memory")));
	if (pg_cryptohash_init(w->ctx) < 0)
		hashFailed(w->ctx);
	return w;
}

static void
hashFinish(HashWriter *w, char hex[fingerprintDigits + 1])
{
	static const char digits[] = "0123456789abcdef";
	uint8		digest[PG_SHA256_DIGEST_LENGTH];

	hashFlush(w);
	if (pg_cryptohash_final(w->ctx, digest, sizeof digest) < 0)
		hashFailed(w->ctx);
	pg_cryptohash_free(w->ctx);

	for (int i = 0; i < fingerprintBytes; i++)
	{
		hex[2 * i] = digits[digest[i] >> 4];
		hex[2 * i + 1] = digits[digest[i] & 15];
	}
	hex[fingerprintDigits] = '\0';
	pfree(w);
}

void
treeFingerprint(ViewWalk *walk, int32_t root, char hex[fingerprintDigits + 1])
{
	HashWriter *w = hashStart();

	/* source order: a node's letter, then its children, then ")" */
	if (root >= 0 && root < walk->view->count)
	{
		viewWalkStart(walk, root, true);
		for (int32_t n; (n = viewStep(walk)) >= 0;)
			hashByte(w, walk->leaving ? ')' : nodeLetter(walk->view, n));
	}
	hashFinish(w, hex);
}

/*
 * The same text from the shapes of a run without a store, whose nodes come
 * in postorder: read backwards they come in preorder with the children
 * from the last to the first, where the text read backwards has each
 * node's ")", then its children, then its letter.  So one pass backwards
 * writes the text reversed, and it is hashed from its end.
 */
static constexpr size_t hashStep = 1024 * 1024;

void
shapeFingerprint(const ShapeCodes *shape, char hex[fingerprintDigits + 1])
{
	HashWriter *w = hashStart();
	size_t		n = shape->count;

	if (n > 0)
	{
		typedef struct Open
		{
			uint8_t		code;
			uint8_t		left;	/* children not yet written */
		} Open;

		char	   *text = (char *) palloc_extended(2 * n, MCXT_ALLOC_HUGE);
		Open	   *open = (Open *) palloc_extended(sizeof(Open) * n, MCXT_ALLOC_HUGE);
		size_t		length = 0,
					top = 0;

		for (size_t i = n; i-- > 0;)
		{
			uint8_t		code = shape->codes[i];
			uint8_t		children = code >> shapeArityShift;

			if ((i & 65535) == 0)
				CHECK_FOR_INTERRUPTS();
			text[length++] = ')';
			if (children > 0)
			{
				open[top++] = {code, children};
				continue;
			}
			text[length++] = shapeLetter(code);
			while (top > 0 && --open[top - 1].left == 0)
				text[length++] = shapeLetter(open[--top].code);
			if (top == 0)
				break;			/* the last node's subtree is complete */
		}
		/* the text the right way round, hashed a megabyte at a time */
		for (size_t i = 0, j = length - 1; i < j; i++, j--)
		{
			char		c = text[i];

			text[i] = text[j];
			text[j] = c;
		}
		for (size_t at = 0; at < length; at += hashStep)
		{
			CHECK_FOR_INTERRUPTS();
			if (pg_cryptohash_update(w->ctx, (const uint8 *) text + at,
									 Min(hashStep, length - at)) < 0)
				hashFailed(w->ctx);
		}
		pfree(text);
		pfree(open);
	}
	hashFinish(w, hex);
}
