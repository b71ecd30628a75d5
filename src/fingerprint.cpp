/*
 * fingerprint.cpp
 *    The fingerprint of a tree's shape.
 *
 * The subtree is written out as a text, node by node in source order (a
 * node before its children, children in sibling order):
 *
 *     "(" nodename [operator] children ")"
 *
 * where nodename is the row's nodename ("fndef", "ID", "INTCONST", ...) and
 * a binary expr adds its operator, "*" or "/", right after its name.  Leaves
 * carry no text: a name is "(ID)", a constant "(INTCONST)" or "(STRCONST)",
 * and the type keywords are their nodenames "(INT)", "(void)", "(FLOAT)".  So
 * «int f(int x;) { g(1); return x; };» is written
 *
 *     (START(fndeflst(fndef(type(INT))(ID)(varDecl(type(INT))(ID))
 *       (stmtLst(stmt(fnCall(ID)(const(INTCONST)))))(expr(ID)))))
 *
 * (on one line, without blanks), and the fingerprint is the first 16 bytes
 * of the SHA-256 digest of that text's bytes, in 32 lower-case hexadecimal
 * digits.  It depends on nothing but the nodenames, the operators and the
 * links between the nodes: not on node ids, the platform or its byte order,
 * so it stays the same across versions.  Two programs that differ only in
 * names, constants, blanks and stray bytes have the same fingerprint.
 */
#include <cstring>

#include "programtext.h"

extern "C" {
#include "common/cryptohash.h"
#include "common/sha2.h"
#include "miscadmin.h"
}

typedef struct HashWriter
{
	pg_cryptohash_ctx *ctx;
	size_t		used;
	uint8		buffer[4096];
} HashWriter;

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
hashPut(HashWriter *w, const char *s, size_t n)
{
	if (w->used + n > sizeof w->buffer)
		hashFlush(w);
	memcpy(w->buffer + w->used, s, n);
	w->used += n;
}

/* "(" nodename [operator], the opening of a node */
static inline void
hashOpen(HashWriter *w, const NodeStore *store, int32_t n)
{
	const Tuple *node = storeNode(store, n);
	const char *name = kindNames[nodeKind(node)];
	char		op = nodeOperator(node);

	hashPut(w, "(", 1);
	hashPut(w, name, strlen(name));
	if (op)
		hashPut(w, &op, 1);
}

void
treeFingerprint(const NodeStore *store, const Forest *f, int32_t root,
				char hex[fingerprintDigits + 1])
{
	static const char digits[] = "0123456789abcdef";
	HashWriter *w = (HashWriter *) palloc(sizeof(HashWriter));
	/* the path from root down: each node and its next child */
	int32_t    *path = (int32_t *) palloc_extended(sizeof(int32_t) * 2 * ((size_t) f->count + 1),
												   MCXT_ALLOC_HUGE);
	int32_t		top = 0;
	uint8		digest[PG_SHA256_DIGEST_LENGTH];
	long		steps = 0;

	w->used = 0;
	w->ctx = pg_cryptohash_create(PG_SHA256);
	if (w->ctx == nullptr)
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("out of memory")));
	if (pg_cryptohash_init(w->ctx) < 0)
		hashFailed(w->ctx);

	if (root >= 0 && root < f->count)
	{
		hashOpen(w, store, root);
		path[0] = root;
		path[1] = 0;
		top = 1;
	}
	while (top > 0)
	{
		int32_t    *at = &path[2 * (top - 1)];
		int32_t		kid = treeKid(f, at[0], at[1]);

		if ((++steps & 4095) == 0)
			CHECK_FOR_INTERRUPTS();
		if (at[1] >= treeKidCount(f, at[0]))
		{
			hashPut(w, ")", 1);
			top--;
			continue;
		}
		at[1]++;
		if (kid < 0)
			continue;
		hashOpen(w, store, kid);
		path[2 * top] = kid;
		path[2 * top + 1] = 0;
		top++;
	}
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
	pfree(path);
	pfree(w);
}
