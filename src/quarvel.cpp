/*
 * quarvel.cpp
 *    Registration with the server, the module state kept from call to call,
 *    and the three SQL-callable functions genLexerStream, parse and extract.
 *
 * A cycle is: genLexerStream once per piece of source text, parse once,
 * then extract until its row set is complete.  The module is
 *   idle        no text stream, no nodes
 *   collecting  lexerStream open, no nodes
 *   parsed      no text stream, head set (extract may have delivered some rows)
 *
 * Everything here is plain data and free functions: the server's error
 * handling jumps with longjmp, so no frame in this module holds an object
 * with a destructor.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include "postgres.h"

#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(genLexerStream);
PG_FUNCTION_INFO_V1(parse);
PG_FUNCTION_INFO_V1(extract);
}

#include "node.h"

/* The text stream: open exactly in the collecting state. */
static FILE *lexerStream;
static char *bp;				/* its buffer, as the stream last stored it */
static size_t size;				/* the length of the text in bp */

/* ----------------------------------------------------------------
 * Node storage
 *
 * The nodes of one parse run, with the texts of their leaves, live in an
 * arena: a memory context of its own under TopMemoryContext, carved into
 * records and texts from large blocks.  The arena of the node list at head
 * is the current one.  Dropping the list (a complete row set, or a new text)
 * marks the arena dropped; it is deleted once no extract call site is still
 * walking its nodes.
 * ----------------------------------------------------------------
 */
typedef struct NodeArena
{
	MemoryContext context;		/* holds this record and everything below */
	char	   *recordNext;		/* free space for node records */
	char	   *recordEnd;
	char	   *textNext;		/* free space for leaf texts */
	char	   *textEnd;
	size_t		blockSize;		/* size of the next block, doubling */
	int			walkers;		/* extract call sites reading these nodes */
	bool		dropped;		/* no longer reachable from head */
} NodeArena;

static constexpr size_t firstBlockSize = 4096;
static constexpr size_t lastBlockSize = 1024 * 1024;

static NodeArena *arena;		/* the arena of the node list, or null */

static NodeArena *
arenaCreate(void)
{
	MemoryContext context = AllocSetContextCreate(TopMemoryContext,
												  "quarvel nodes",
												  ALLOCSET_DEFAULT_SIZES);
	NodeArena  *a = (NodeArena *) MemoryContextAllocZero(context, sizeof(NodeArena));

	a->context = context;
	a->blockSize = firstBlockSize;
	return a;
}

static void
arenaReleaseIfUnused(NodeArena *a)
{
	if (a->dropped && a->walkers == 0)
		MemoryContextDelete(a->context);
}

/* Drop the node list: the module no longer reaches any node. */
static void
dropNodes(void)
{
	NodeArena  *a = arena;

	head = nullptr;
	pt = nullptr;
	arena = nullptr;
	if (a)
	{
		a->dropped = true;
		arenaReleaseIfUnused(a);
	}
}

static char *
arenaBlock(NodeArena *a, size_t *length)
{
	size_t		n = a->blockSize;

	if (a->blockSize < lastBlockSize)
		a->blockSize *= 2;
	*length = n;
	return (char *) MemoryContextAlloc(a->context, n);
}

Tuple *
nodeRecord(void)
{
	NodeArena  *a = arena;

	if ((size_t) (a->recordEnd - a->recordNext) < sizeof(Tuple))
	{
		size_t		n;

		a->recordNext = arenaBlock(a, &n);
		a->recordEnd = a->recordNext + n / sizeof(Tuple) * sizeof(Tuple);
	}
	Tuple	   *t = (Tuple *) a->recordNext;

	a->recordNext += sizeof(Tuple);
	return t;
}

const char *
nodeText(const char *text, size_t length)
{
	NodeArena  *a = arena;
	char	   *copy;

	if ((size_t) (a->textEnd - a->textNext) > length)
	{
		copy = a->textNext;
		a->textNext += length + 1;
	}
	else if (length >= a->blockSize / 4)
	{
		/* a long token gets a chunk of its own; the block stays in use */
		copy = (char *) MemoryContextAllocHuge(a->context, length + 1);
	}
	else
	{
		size_t		n;

		copy = arenaBlock(a, &n);
		a->textNext = copy + length + 1;
		a->textEnd = copy + n;
	}
	memcpy(copy, text, length);
	copy[length] = '\0';
	return copy;
}

/* ----------------------------------------------------------------
 * genLexerStream(piece text, passthrough anycompatible) -> anycompatible
 *
 * Appends the piece and one blank to the source text, opening a new text
 * if none is being collected, and returns its second argument.
 * ----------------------------------------------------------------
 */

/* Checks, once per call site, that argument 2 is of a variable-length type. */
static void
checkPassthroughType(FunctionCallInfo fcinfo)
{
	if (fcinfo->flinfo->fn_extra)
		return;

	Oid			type = get_fn_expr_argtype(fcinfo->flinfo, 1);

	if (!OidIsValid(type))
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("could not determine the type of the second argument of genLexerStream")));
	if (get_typlen(type) != -1)
		ereport(ERROR,
				(errcode(ERRCODE_DATATYPE_MISMATCH),
				 errmsg("the second argument of genLexerStream must be of a variable-length type"),
				 errdetail("Type %s has a fixed length.", format_type_be(type))));
	fcinfo->flinfo->fn_extra = MemoryContextAlloc(fcinfo->flinfo->fn_mcxt, 1);
}

extern "C" PGDLLEXPORT Datum
genLexerStream(PG_FUNCTION_ARGS)
{
	checkPassthroughType(fcinfo);

	text	   *piece = PG_GETARG_TEXT_PP(0);
	const char *data = VARDATA_ANY(piece);
	size_t		length = VARSIZE_ANY_EXHDR(piece);
	FILE	   *stream = lexerStream;
	bool		fresh = stream == nullptr;
	off_t		mark = 0;

	if (fresh)
	{
		stream = open_memstream(&bp, &size);
		if (!stream)
			ereport(ERROR,
					(errcode(ERRCODE_OUT_OF_MEMORY),
					 errmsg("out of memory"),
					 errdetail("Could not open a new source text.")));
	}
	else
		mark = ftello(stream);

	if (fwrite(data, 1, length, stream) != length || putc(' ', stream) == EOF)
	{
		/* leave the text exactly as it was before this call */
		if (fresh)
		{
			fclose(stream);
			free(bp);
			bp = nullptr;
			size = 0;
		}
		else
		{
			clearerr(stream);
			fseeko(stream, mark, SEEK_SET);
		}
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("out of memory"),
				 errdetail("Could not append %zu bytes to the source text.", length + 1)));
	}

	if (fresh)
	{
		/* a new text starts a new cycle: nodes still waiting are dropped */
		dropNodes();
		lexerStream = stream;
	}

	PG_RETURN_DATUM(PointerGetDatum(PG_DETOAST_DATUM(PG_GETARG_DATUM(1))));
}

/* ----------------------------------------------------------------
 * parse() -> cstring
 *
 * Closes the text with ".", echoes it to standard output, and runs the
 * scanner and the parser over it.  "OK" when the program was accepted,
 * "FAILED" when it was rejected or when no text is being collected.
 * ----------------------------------------------------------------
 */

static void
echoText(const char *text, size_t length)
{
	constexpr size_t block = 64 * 1024;

	for (size_t done = 0; done < length;)
	{
		size_t		n = length - done < block ? length - done : block;

		CHECK_FOR_INTERRUPTS();
		fwrite(text + done, 1, n, stdout);
		done += n;
	}
}

extern "C" PGDLLEXPORT Datum
parse(PG_FUNCTION_ARGS)
{
	if (!lexerStream)
		PG_RETURN_CSTRING(pstrdup("FAILED"));

	FILE	   *stream = lexerStream;
	off_t		textEnd = ftello(stream);
	NodeArena  *runArena = arenaCreate();
	int			result;

	if (putc('.', stream) == EOF || fflush(stream) != 0)
	{
		clearerr(stream);
		fseeko(stream, textEnd, SEEK_SET);
		MemoryContextDelete(runArena->context);
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("out of memory"),
				 errdetail("Could not close the source text.")));
	}

	arena = runArena;
	PG_TRY();
	{
		echoText(bp, size);
		lexerinit(bp, size);
		result = yyparse();
		lexerfinish();
		fflush(stdout);
	}
	PG_CATCH();
	{
		/*
		 * Back to collecting, as before the call: the run's nodes go, and
		 * the text loses its "." again.
		 */
		fflush(stdout);
		dropNodes();
		fseeko(stream, textEnd, SEEK_SET);
		PG_RE_THROW();
	}
	PG_END_TRY();

	fclose(stream);
	free(bp);
	bp = nullptr;
	lexerStream = nullptr;

	/* a run that made no node leaves nothing to deliver */
	if (!head)
		dropNodes();

	PG_RETURN_CSTRING(pstrdup(result == 0 ? "OK" : "FAILED"));
}

/* ----------------------------------------------------------------
 * extract() -> SETOF (id, version, refversion, op, content, nodename,
 *                     nextsibling, parent)
 *
 * Delivers the node list one row per call, newest node first, down to the
 * run's first node.  head follows the walk, so a row set the server stops
 * reading early starts again at the node of its last row.  When the set is
 * complete the node list is dropped and the module is idle.
 * ----------------------------------------------------------------
 */

static constexpr int rowColumns = 8;
static constexpr int textCut = 253;	/* longest content or nodename delivered */

/*
 * The text values of the nodenames met so far, by the address of the name:
 * a node's nodename is a string constant of the module, so a walk meets only
 * a handful of them.  Open addressing on the address; once the table is
 * nearly full, further names are built per row.
 */
static constexpr int nameSlots = 64;
static constexpr int nameCacheLimit = 48;

typedef struct Walk
{
	Tuple	   *next;			/* the node of the next row */
	NodeArena  *nodes;			/* the arena it lives in */
	bool		ownColumnTypes; /* result declared with the extension's types */
	Datum		leafOp;			/* 'a' and '-' as char(1) values */
	Datum		interiorOp;
	Datum		interiorText;	/* "--" as text */
	MemoryContextCallback ended;
	MemoryContext context;		/* the call site's, for the cached names */
	int			nameCount;
	const char *names[nameSlots];
	Datum		nameValues[nameSlots];
	/* a row's content and an uncached nodename, rebuilt for every row */
	alignas(int32) char contentValue[VARHDRSZ + textCut];
	alignas(int32) char nameValue[VARHDRSZ + textCut];
	/* the header of every row: see formRow */
	bool		formRows;
	alignas(MAXIMUM_ALIGNOF) char rowHeader[MAXALIGN(SizeofHeapTupleHeader)];
} Walk;

/*
 * The call site's row set is over (complete, abandoned or failed): called by
 * the server when the call site's memory goes.
 */
extern "C" {
static void
walkEnded(void *arg)
{
	NodeArena  *a = ((Walk *) arg)->nodes;

	a->walkers--;
	arenaReleaseIfUnused(a);
}
}

/*
 * formRow writes op, content and nodename with 1-byte headers, as
 * heap_form_tuple does for columns that may hold them in short form: not for
 * a row type whose columns are set to plain storage.
 */
static bool
takesShortTexts(TupleDesc desc)
{
	for (int i = 3; i <= 5; i++)
		if (TupleDescAttr(desc, i)->attstorage == TYPSTORAGE_PLAIN)
			return false;
	return true;
}

static bool
hasOwnColumnTypes(TupleDesc desc)
{
	static constexpr Oid types[rowColumns] = {
		INT4OID, INT4OID, INT4OID, BPCHAROID, TEXTOID, TEXTOID, INT4OID, INT4OID
	};

	for (int i = 0; i < rowColumns; i++)
	{
		Form_pg_attribute att = TupleDescAttr(desc, i);

		if (att->atttypid != types[i])
			return false;
		if (att->atttypid == BPCHAROID ? (att->atttypmod != -1 && att->atttypmod != VARHDRSZ + 1)
			: att->atttypmod != -1)
			return false;
	}
	return true;
}

/*
 * Writes s, cut at textCut bytes, as a text value into buffer (room for
 * VARHDRSZ + textCut bytes): with the 1-byte header a tuple stores anyway,
 * when it fits.
 */
static Datum
textInto(char *buffer, const char *s)
{
	size_t		n = strnlen(s, textCut);

	if (n + VARHDRSZ_SHORT <= VARATT_SHORT_MAX)
	{
		SET_VARSIZE_SHORT(buffer, n + VARHDRSZ_SHORT);
		memcpy(buffer + VARHDRSZ_SHORT, s, n);
	}
	else
	{
		SET_VARSIZE(buffer, n + VARHDRSZ);
		memcpy(buffer + VARHDRSZ, s, n);
	}
	return PointerGetDatum(buffer);
}

static Datum
nodenameValue(Walk *walk, const char *name)
{
	uintptr_t	key = (uintptr_t) name;
	int			slot = (int) ((key >> 3) ^ (key >> 9)) & (nameSlots - 1);

	while (walk->names[slot])
	{
		if (walk->names[slot] == name)
			return walk->nameValues[slot];
		slot = (slot + 1) & (nameSlots - 1);
	}
	if (walk->nameCount >= nameCacheLimit)
		return textInto(walk->nameValue, name);

	char	   *value = (char *) MemoryContextAlloc(walk->context, VARHDRSZ + strnlen(name, textCut));

	walk->names[slot] = name;
	walk->nameValues[slot] = textInto(value, name);
	walk->nameCount++;
	return walk->nameValues[slot];
}

/*
 * The row of a node in the layout heap_form_tuple gives the declared result
 * when every text fits a 1-byte header (no alignment before it): three int4,
 * op, content and nodename packed, then nextsibling and parent aligned.  The
 * datum is the tuple alone, as HeapTupleGetDatum would return it, under the
 * header of a row that heap_form_tuple made at the start of the walk.  Null
 * when a text is too long for the short form.
 */
static Datum
formRow(const Walk *walk, const Tuple *node, const char *content, Datum nodename)
{
	size_t		contentLength = strnlen(content, textCut);
	const char *name = DatumGetPointer(nodename);

	if (!walk->formRows || contentLength + VARHDRSZ_SHORT > VARATT_SHORT_MAX
		|| !VARATT_IS_SHORT(name))
		return (Datum) 0;

	constexpr size_t headerSize = sizeof(walk->rowHeader);
	size_t		nameSize = VARSIZE_SHORT(name);
	size_t		textsEnd = 3 * sizeof(int32) + (VARHDRSZ_SHORT + 1)
		+ VARHDRSZ_SHORT + contentLength + nameSize;
	size_t		linksAt = INTALIGN(textsEnd);
	size_t		length = headerSize + linksAt + 2 * sizeof(int32);
	HeapTupleHeader tuple = (HeapTupleHeader) palloc0(length);
	char	   *data = (char *) tuple + headerSize;
	int32		head[3] = {node->id, node->version, node->refversion};
	int32		links[2] = {node->nextsibling, node->parent};

	memcpy(tuple, walk->rowHeader, headerSize);
	HeapTupleHeaderSetDatumLength(tuple, length);

	memcpy(data, head, sizeof(head));
	data += sizeof(head);
	SET_VARSIZE_SHORT(data, VARHDRSZ_SHORT + 1);
	data[VARHDRSZ_SHORT] = node->op;
	data += VARHDRSZ_SHORT + 1;
	SET_VARSIZE_SHORT(data, VARHDRSZ_SHORT + contentLength);
	memcpy(data + VARHDRSZ_SHORT, content, contentLength);
	data += VARHDRSZ_SHORT + contentLength;
	memcpy(data, name, nameSize);
	memcpy((char *) tuple + headerSize + linksAt, links, sizeof(links));
	return HeapTupleHeaderGetDatum(tuple);
}

/*
 * The row of a node, from Datums.  Only ints and values held by the walk go
 * in: heap_form_tuple copies them, so nothing is allocated per row but the
 * tuple itself.
 */
static Datum
rowFromDatums(FuncCallContext *funcctx, Walk *walk, const Tuple *node)
{
	Datum		values[rowColumns];
	bool		nulls[rowColumns] = {false};
	char		op[VARHDRSZ_SHORT + 1];
	Datum		nodename = nodenameValue(walk, node->nodename);
	Datum		row = formRow(walk, node, node->content, nodename);

	if (row)
		return row;

	values[0] = Int32GetDatum(node->id);
	values[1] = Int32GetDatum(node->version);
	values[2] = Int32GetDatum(node->refversion);
	if (node->op == 'a')
		values[3] = walk->leafOp;
	else if (node->op == '-')
		values[3] = walk->interiorOp;
	else
	{
		SET_VARSIZE_SHORT(op, sizeof(op));
		op[VARHDRSZ_SHORT] = node->op;
		values[3] = PointerGetDatum(op);
	}
	values[4] = node->content == interiorContent ? walk->interiorText
		: textInto(walk->contentValue, node->content);
	values[5] = nodename;
	values[6] = Int32GetDatum(node->nextsibling);
	values[7] = Int32GetDatum(node->parent);

	return HeapTupleGetDatum(heap_form_tuple(funcctx->tuple_desc, values, nulls));
}

/* Any other declaration: each value goes through its column's input function. */
static Datum
rowFromStrings(FuncCallContext *funcctx, const Tuple *node)
{
	static constexpr int bufferSize[rowColumns] = {16, 16, 16, 2, 255, 255, 16, 16};
	char	  **values = (char **) MemoryContextAlloc(CurrentMemoryContext,
													  rowColumns * sizeof(char *));

	for (int i = 0; i < rowColumns; i++)
		values[i] = (char *) MemoryContextAlloc(CurrentMemoryContext, bufferSize[i]);
	snprintf(values[0], 16, "%d", node->id);
	snprintf(values[1], 16, "%d", node->version);
	snprintf(values[2], 16, "%d", node->refversion);
	snprintf(values[3], 2, "%c", node->op);
	snprintf(values[4], textCut + 1, "%s", node->content);
	snprintf(values[5], textCut + 1, "%s", node->nodename);
	snprintf(values[6], 16, "%d", node->nextsibling);
	snprintf(values[7], 16, "%d", node->parent);

	HeapTuple	row = BuildTupleFromCStrings(funcctx->attinmeta, values);

	for (int i = 0; i < rowColumns; i++)
		pfree(values[i]);
	pfree(values);
	return HeapTupleGetDatum(row);
}

extern "C" PGDLLEXPORT Datum
extract(PG_FUNCTION_ARGS)
{
	FuncCallContext *funcctx;

	if (SRF_IS_FIRSTCALL())
	{
		funcctx = SRF_FIRSTCALL_INIT();

		MemoryContext previous = MemoryContextSwitchTo(funcctx->multi_call_memory_ctx);
		TupleDesc	desc;

		if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
			ereport(ERROR,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("crash in Firstcall")));
		if (desc->natts != rowColumns)
			ereport(ERROR,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("crash in Firstcall"),
					 errdetail("The declared result has %d columns, but a node row has %d.",
							   desc->natts, rowColumns)));
		bool		ownColumnTypes = hasOwnColumnTypes(desc);

		/* the input functions are needed only to build rows from strings */
		if (ownColumnTypes)
			funcctx->tuple_desc = BlessTupleDesc(desc);
		else
			funcctx->attinmeta = TupleDescGetAttInMetadata(desc);
		MemoryContextSwitchTo(previous);

		if (!head)
			ereport(ERROR,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("head is NULL")));

		Walk	   *walk = (Walk *) MemoryContextAllocZero(funcctx->multi_call_memory_ctx,
														   sizeof(Walk));

		walk->next = head;
		walk->nodes = arena;
		walk->ownColumnTypes = ownColumnTypes;
		walk->context = funcctx->multi_call_memory_ctx;
		if (ownColumnTypes)
		{
			previous = MemoryContextSwitchTo(funcctx->multi_call_memory_ctx);
			walk->leafOp = PointerGetDatum(cstring_to_text_with_len("a", 1));
			walk->interiorOp = PointerGetDatum(cstring_to_text_with_len("-", 1));
			walk->interiorText = PointerGetDatum(cstring_to_text(interiorContent));

			/* a sample row, for the header that formRow gives every row */
			Datum		values[rowColumns] = {0, 0, 0, walk->leafOp, walk->interiorText,
			walk->interiorText, 0, 0};
			bool		nulls[rowColumns] = {false};
			HeapTuple	sample = heap_form_tuple(funcctx->tuple_desc, values, nulls);

			walk->formRows = sample->t_data->t_hoff == sizeof(walk->rowHeader)
				&& takesShortTexts(funcctx->tuple_desc)
				&& !HeapTupleHasNulls(sample);
			memcpy(walk->rowHeader, sample->t_data, sizeof(walk->rowHeader));
			heap_freetuple(sample);
			MemoryContextSwitchTo(previous);
		}
		walk->ended.func = walkEnded;
		walk->ended.arg = walk;
		arena->walkers++;
		MemoryContextRegisterResetCallback(funcctx->multi_call_memory_ctx, &walk->ended);

		/* the rows run from head down to the run's first node, id 0 */
		funcctx->max_calls = (uint64) head->id + 1;
		funcctx->user_fctx = walk;
	}

	funcctx = SRF_PERCALL_SETUP();

	Walk	   *walk = (Walk *) funcctx->user_fctx;
	/* a walk over nodes the module has dropped since leaves its state alone */
	bool		current = walk->nodes == arena;
	Tuple	   *node = walk->next;

	if (funcctx->call_cntr >= funcctx->max_calls || node == nullptr)
	{
		if (current)
			dropNodes();
		SRF_RETURN_DONE(funcctx);
	}

	if (current)
		head = node;
	walk->next = node->nextTuple;

	Datum		row = walk->ownColumnTypes ? rowFromDatums(funcctx, walk, node)
		: rowFromStrings(funcctx, node);

	SRF_RETURN_NEXT(funcctx, row);
}
