/*
 * rows.cpp
 *    Forming the rows of nodes, for "extract" and for parse_tree.
 */
#include <cstdio>
#include <cstring>

#include "rows.h"
#include "settings.h"

extern "C" {
#include "catalog/pg_type.h"
#include "lib/stringinfo.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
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

	// The one-byte header counts itself in a length of at most 127: 126 bytes of text give 127 and
	// fit, 127 bytes give 128 and take the four-byte header.
	if (n + VARHDRSZ_SHORT <= VARATT_SHORT_MAX)
	{
		SET_VARSIZE_SHORT(buffer, n + VARHDRSZ_SHORT);
		memcpy(buffer + VARHDRSZ_SHORT, s, n);
	}
	else
	{
		// The four-byte header is written as an integer, so buffer must be aligned for int32, as
		// RowValues declares its content array.
		SET_VARSIZE(buffer, n + VARHDRSZ);
		memcpy(buffer + VARHDRSZ, s, n);
	}
	return PointerGetDatum(buffer);
}

void
rowValuesInit(RowValues *rv)
{
	// char(1) and text share one varlena representation, so a text value serves as the op column.
	// These values are pointed to by every later row, so the memory context current here must
	// outlive the row set.
	rv->leafOp = PointerGetDatum(cstring_to_text_with_len("a", 1));
	rv->interiorOp = PointerGetDatum(cstring_to_text_with_len("-", 1));
	rv->interiorContent = PointerGetDatum(cstring_to_text("--"));
	for (int k = 0; k < KIND_COUNT; k++)
		rv->names[k] = PointerGetDatum(cstring_to_text(kindNames[k]));
}

void
nodeRowValues(RowValues *rv, const NodeStore *store, int32_t id, Datum *values, bool *nulls)
{
	const Tuple *node = storeNode(store, id);
	NodeKind	kind = nodeKind(store, node);
	bool		leaf = kindIsLeaf(kind);

	values[0] = Int32GetDatum(id);
	// version and refversion are the constant -1 for every node.
	values[1] = Int32GetDatum(-1);
	values[2] = Int32GetDatum(-1);
	values[3] = leaf ? rv->leafOp : rv->interiorOp;
	values[4] = leaf ? textInto(rv->content, nodeText(store, node)) : rv->interiorContent;
	// Only a leaf's content is written anew, into rv->content; an interior node's row consists of
	// shared values and integers.
	values[5] = rv->names[kind];
	values[6] = Int32GetDatum(node->nextsibling);
	values[7] = Int32GetDatum(node->parent);
	memset(nulls, 0, nodeColumns * sizeof(bool));
}

bool
hasNodeColumnTypes(TupleDesc desc)
{
	static constexpr Oid types[nodeColumns] = {
		INT4OID, INT4OID, INT4OID, BPCHAROID, TEXTOID, TEXTOID, INT4OID, INT4OID
	};

	// Checked before the loop, which reads attributes 0 to 7 without looking at natts again.
	if (desc->natts < nodeColumns)
		return false;
	for (int i = 0; i < nodeColumns; i++)
	{
		Form_pg_attribute att = TupleDescAttr(desc, i);

		if (att->atttypid != types[i])
			return false;
		// A length modifier of char(n) is stored as n + VARHDRSZ, so char(1) has 5 and char(2),
		// with 6, is refused; -1 means no modifier.
		if (att->atttypid == BPCHAROID ? (att->atttypmod != -1 && att->atttypmod != VARHDRSZ + 1)
			: att->atttypmod != -1)
			return false;
	}
	return true;
}

void
rowFormerInit(RowFormer *former, TupleDesc desc)
{
	former->desc = desc;
	former->direct = true;
	former->varlena = (bool *) palloc(sizeof(bool) * (desc->natts + 1));
	// One unsuitable column turns direct off for the whole row type. A four-byte column passes
	// when it is by value, whatever its type, because rowForm just copies its 32 bits. A varlena
	// with plain storage is excluded because the server never shortens its header, while rowForm
	// would.
	for (int i = 0; i < desc->natts; i++)
	{
		Form_pg_attribute att = TupleDescAttr(desc, i);

		former->varlena[i] = att->attlen == -1;
		if (att->attisdropped || att->attalign != TYPALIGN_INT)
			former->direct = false;
		else if (att->attlen == 4 ? !att->attbyval
				 : att->attlen != -1 || att->attstorage == TYPSTORAGE_PLAIN)
			former->direct = false;
	}
	former->sampled = false;
	former->infomask = 0;
	// Eight bytes a column cover an integer and up to 3 bytes of padding; the rest is spare for
	// varlenas. Eight columns, with 8-byte maximum alignment, give 24 + 64 + 1024 = 1112 bytes.
	former->size = MAXALIGN(SizeofHeapTupleHeader + BITMAPLEN(desc->natts)) + 8 * desc->natts + 1024;
	former->buffer = (char *) palloc(former->size);
}

// Two kinds of result come back: a pointer to former->tuple, which the former owns and the caller
// must not free, or a separately allocated tuple from heap_form_tuple when the row type or a value
// does not suit the direct path.
HeapTuple
rowForm(RowFormer *former, Datum *values, bool *nulls)
{
	TupleDesc	desc = former->desc;
	const int	natts = desc->natts;
	const bool *varlena = former->varlena;
	constexpr size_t plainHoff = MAXALIGN(SizeofHeapTupleHeader);

	if (!former->direct)
		return heap_form_tuple(desc, values, nulls);

	/* a row with a null has the null bitmap after the header, as heap_form_tuple lays it */
	bool		hasNull = false;

	for (int i = 0; i < natts; i++)
		hasNull |= nulls[i];

	// The fixed header is 23 bytes. With up to 8 columns the bitmap fits in the byte before offset
	// 24, so nulls change nothing; 9 columns need 2 bytes, and 25 rounds up to 32.
	const size_t hoff = hasNull ? MAXALIGN(SizeofHeapTupleHeader + BITMAPLEN(natts)) : plainHoff;
	char	   *p = former->buffer + hoff;
	// Alignment below is counted from this start of the data, which is itself maximally aligned.
	char	   *data = p;
	bool		varwidth = false;	/* a varlena that is not null */

	for (int i = 0; i < natts; i++)
	{
		if (nulls[i])
			continue;
		// Integers need no room check: the first allocation and each check for a varlena leave 8
		// bytes for every column still to come.
		if (!varlena[i])
		{
			/* int4: aligned to 4 bytes, padding zeroed */
			while ((p - data) & 3)
				*p++ = 0;
			*(int32 *) p = DatumGetInt32(values[i]);
			p += 4;
			continue;
		}

		const char *v = DatumGetPointer(values[i]);
		size_t		n = VARSIZE_ANY(v);

		varwidth = true;

		// Leaving in mid-row is harmless, as only data bytes have been written so far and the next
		// call overwrites them.
		if (!VARATT_IS_SHORT(v) && !VARATT_IS_4B_U(v))
			return heap_form_tuple(desc, values, nulls);	/* compressed, external */
		/* room for this value, its padding and 8 bytes for each column after it */
		if ((size_t) (p - former->buffer) + n + 3 + 8 * (natts - i) > former->size)
		{
			// Kept as an offset because repalloc may move the buffer; p and data are both
			// recomputed from it afterwards.
			size_t		at = p - former->buffer;
			size_t		need = at + n + 3 + 8 * (natts - i);

			/* a row is copied into the row set with palloc: at most 1 GB */
			size_t		most = debugMaxRowSize > 0 ? Min((size_t) debugMaxRowSize, (size_t) MaxAllocSize)
				: (size_t) MaxAllocSize;

			if (need > most)
				ereport(ERROR,
						(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
						 errmsg("result row too long"),
						 errdetail("A row would need %zu bytes; a row holds at most %zu.", need,
								   most)));
			// Doubling spares similar rows another growth: a need of 3000 bytes allocates 6000.
			// The cap cannot fall below need, since need has just been found to be at most
			// MaxAllocSize.
			former->size = Min(2 * need, (size_t) MaxAllocSize);
			former->buffer = (char *) repalloc(former->buffer, former->size);
			p = former->buffer + at;
			data = former->buffer + hoff;
		}
		/* as heap_fill_tuple: short values and those that can be made short unaligned */
		if (VARATT_IS_SHORT(v))
		{
			memcpy(p, v, n);
			p += n;
		}
		else if (VARATT_CAN_MAKE_SHORT(v))
		{
			// The value shrinks by 3 bytes: a 10-byte text held in 14 bytes is stored in 11, one
			// header byte and s - 1 = 10 bytes of text.
			size_t		s = VARATT_CONVERTED_SHORT_SIZE(v);

			SET_VARSIZE_SHORT(p, s);
			memcpy(p + 1, VARDATA(v), s - 1);
			p += s;
		}
		else
		{
			// The padding has to be zero: a reader of the tuple tells it from the first byte of a
			// short value, which is never zero.
			while ((p - data) & 3)
				*p++ = 0;
			memcpy(p, v, n);
			p += n;
		}
	}

	HeapTupleHeader td = (HeapTupleHeader) former->buffer;
	size_t		len = p - former->buffer;

	// Waits for the first row that gets this far; rows handed to heap_form_tuple above leave
	// sampled false and the header unwritten.
	if (!former->sampled)
	{
		/* the header bits the server's former sets whatever the values */
		HeapTuple	sample = heap_form_tuple(desc, values, nulls);

		// The bits masked out depend on the values. Two are set again for each row below, and a
		// row with an external value never reaches this point.
		former->infomask = sample->t_data->t_infomask & ~(HEAP_HASNULL | HEAP_HASVARWIDTH | HEAP_HASEXTERNAL);
		former->sampled = true;
		heap_freetuple(sample);

		/*
		 * The header is the same for every row but for its length: written
		 * once here, it stays in the buffer (a larger buffer takes it along)
		 */
		memset(td, 0, SizeofHeapTupleHeader);
		// Type, typmod and length occupy the space of the transaction fields, which lets the row
		// also be read as a composite datum.
		HeapTupleHeaderSetTypeId(td, desc->tdtypeid);
		HeapTupleHeaderSetTypMod(td, desc->tdtypmod);
		ItemPointerSetInvalid(&td->t_ctid);
		HeapTupleHeaderSetNatts(td, natts);
		ItemPointerSetInvalid(&former->tuple.t_self);
		former->tuple.t_tableOid = InvalidOid;
	}
	/* what differs between a row with nulls and one without */
	td->t_hoff = hoff;
	// Assigned whole, not or-ed in, so that no flag of the previous row survives in the reused
	// header.
	td->t_infomask = former->infomask | (varwidth ? HEAP_HASVARWIDTH : 0)
		| (hasNull ? HEAP_HASNULL : 0);
	// Both branches clear the bytes from the end of the fixed header to hoff, since the buffer
	// still holds what the previous row left there.
	if (hasNull)
	{
		bits8	   *bits = td->t_bits;

		memset(bits, 0, hoff - SizeofHeapTupleHeader);
		// A set bit means the column is not null: of eight columns with only column 2 null, the
		// byte is 0xFB. Column 9 is bit 1 of the second byte.
		for (int i = 0; i < natts; i++)
			if (!nulls[i])
				bits[i >> 3] |= (bits8) (1 << (i & 7));
	}
	else
		memset(td->t_bits, 0, plainHoff - SizeofHeapTupleHeader);
	HeapTupleHeaderSetDatumLength(td, len);
	former->tuple.t_len = (uint32) len;
	former->tuple.t_data = td;
#ifdef QUARVEL_CHECK_ROWS
	/* a build that checks every row against the server's own former */
	HeapTuple	check = heap_form_tuple(desc, values, nulls);

	// Compares padding too, so every gap byte has to be written as zero.
	if (check->t_len != len || memcmp(check->t_data, td, len) != 0)
		elog(ERROR, "row former: row of %u bytes differs from heap_form_tuple's of %u",
			 (unsigned) len, check->t_len);
	heap_freetuple(check);
#endif
	return &former->tuple;
}

HeapTuple
nodeRowFromStrings(AttInMetadata *attinmeta, const NodeStore *store, int32_t id)
{
	// Each size includes the terminating zero: 2 for the single op character, and 255 leaves room
	// for the textCut + 1 = 254 bytes that snprintf may write.
	static constexpr int bufferSize[nodeColumns] = {16, 16, 16, 2, 255, 255, 16, 16};
	char	  **values = (char **) palloc(nodeColumns * sizeof(char *));
	const Tuple *node = storeNode(store, id);
	NodeKind	kind = nodeKind(store, node);

	for (int i = 0; i < nodeColumns; i++)
		values[i] = (char *) palloc(bufferSize[i]);
	snprintf(values[0], 16, "%d", id);
	snprintf(values[1], 16, "%d", -1);
	snprintf(values[2], 16, "%d", -1);
	snprintf(values[3], 2, "%c", kindIsLeaf(kind) ? 'a' : '-');
	snprintf(values[4], textCut + 1, "%s", nodeText(store, node));
	snprintf(values[5], textCut + 1, "%s", kindNames[kind]);
	snprintf(values[6], 16, "%d", node->nextsibling);
	snprintf(values[7], 16, "%d", node->parent);

	// Each string passes through its column's input function, which raises an error if it cannot
	// read it. The tuple holds its own data, so the strings can be freed after this.
	HeapTuple	row = BuildTupleFromCStrings(attinmeta, values);

	for (int i = 0; i < nodeColumns; i++)
		pfree(values[i]);
	pfree(values);
	return row;
}

/* ----------------------------------------------------------------
 * Declarations checked
 * ----------------------------------------------------------------
 */
static bool
columnMatches(Form_pg_attribute att, Oid type)
{
	if (att->attisdropped || att->atttypid != type)
		return false;
	if (type == BPCHAROID)
		return att->atttypmod == -1 || att->atttypmod == VARHDRSZ + 1;
	return att->atttypmod == -1;
}

int
checkResultColumns(TupleDesc desc, const ResultColumn *columns, const int *counts, int nCounts,
				   const char *function)
{
	int			n = -1;
	int			most = 0;

	// Looks for an accepted length equal to the declared one, and notes the longest for the
	// message; n stays -1 when none is equal.
	for (int c = 0; c < nCounts; c++)
	{
		if (desc->natts == counts[c])
			n = counts[c];
		if (counts[c] > most)
			most = counts[c];
	}
	if (n >= 0)
	{
		int			i;

		for (i = 0; i < n; i++)
			if (!columnMatches(TupleDescAttr(desc, i), columns[i].type))
				break;
		// The loop ran to its end without a mismatch. Otherwise control falls through to the same
		// error as a wrong column count.
		if (i == n)
			return n;
	}

	StringInfoData expected;

	initStringInfo(&expected);
	// Optional trailing columns are bracketed: counts of 2 and 3 with columns a, b and c give "a
	// type, b type [, c type]", the bracket opening before column 2 and closing after the last.
	for (int i = 0; i < most; i++)
	{
		for (int c = 0; c < nCounts; c++)
			if (i > 0 && counts[c] == i)
				appendStringInfoString(&expected, " [");
		appendStringInfo(&expected, "%s%s %s", i > 0 ? ", " : "", columns[i].name,
						 columns[i].type == BPCHAROID ? "char(1)" : format_type_be(columns[i].type));
	}
	for (int c = 0; c < nCounts; c++)
		if (counts[c] < most)
			appendStringInfoChar(&expected, ']');
	ereport(ERROR,
			(errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
			 errmsg("declared result of %s does not match what it returns", function),
			 errdetail("It returns the columns (%s).", expected.data)));
	// Not reached, because ereport at ERROR does not return.
	return -1;
}

void
checkResultTypeSlow(FunctionCallInfo fcinfo, Oid type, const char *function)
{
	// Only its address matters, as a non-null mark for fn_extra.
	static const char checked = 0;
	Oid			declared = InvalidOid;

	if (get_call_result_type(fcinfo, &declared, nullptr) != TYPEFUNC_SCALAR || declared != type)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
				 errmsg("declared result of %s does not match what it returns", function),
				 errdetail("It returns %s, not %s.", format_type_be(type),
						   OidIsValid(declared) ? format_type_be(declared) : "a row")));
	// Set only once the check has passed; checkResultType then skips this function for as long as
	// the call site's FmgrInfo lives.
	fcinfo->flinfo->fn_extra = (void *) &checked;
}
