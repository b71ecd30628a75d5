/*
 * rows.cpp
 *    Forming the rows of nodes, for "extract" and for parse_tree.
 */
#include <cstdio>
#include <cstring>

#include "rows.h"

extern "C" {
#include "catalog/pg_type.h"
#include "utils/builtins.h"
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

void
rowValuesInit(RowValues *rv)
{
	rv->leafOp = PointerGetDatum(cstring_to_text_with_len("a", 1));
	rv->interiorOp = PointerGetDatum(cstring_to_text_with_len("-", 1));
	rv->interiorContent = PointerGetDatum(cstring_to_text("--"));
	for (int k = 0; k < KIND_COUNT; k++)
		rv->names[k] = PointerGetDatum(cstring_to_text(kindNames[k]));
}

void
nodeRowValues(RowValues *rv, const Tuple *node, int32_t id, Datum *values, bool *nulls)
{
	NodeKind	kind = nodeKind(node);
	bool		leaf = kindIsLeaf(kind);

	values[0] = Int32GetDatum(id);
	values[1] = Int32GetDatum(-1);
	values[2] = Int32GetDatum(-1);
	values[3] = leaf ? rv->leafOp : rv->interiorOp;
	values[4] = leaf ? textInto(rv->content, node->content) : rv->interiorContent;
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

	if (desc->natts < nodeColumns)
		return false;
	for (int i = 0; i < nodeColumns; i++)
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

HeapTuple
nodeRowFromStrings(AttInMetadata *attinmeta, const Tuple *node, int32_t id)
{
	static constexpr int bufferSize[nodeColumns] = {16, 16, 16, 2, 255, 255, 16, 16};
	char	  **values = (char **) palloc(nodeColumns * sizeof(char *));
	NodeKind	kind = nodeKind(node);

	for (int i = 0; i < nodeColumns; i++)
		values[i] = (char *) palloc(bufferSize[i]);
	snprintf(values[0], 16, "%d", id);
	snprintf(values[1], 16, "%d", -1);
	snprintf(values[2], 16, "%d", -1);
	snprintf(values[3], 2, "%c", kindIsLeaf(kind) ? 'a' : '-');
	snprintf(values[4], textCut + 1, "%s", node->content);
	snprintf(values[5], textCut + 1, "%s", kindNames[kind]);
	snprintf(values[6], 16, "%d", node->nextsibling);
	snprintf(values[7], 16, "%d", node->parent);

	HeapTuple	row = BuildTupleFromCStrings(attinmeta, values);

	for (int i = 0; i < nodeColumns; i++)
		pfree(values[i]);
	pfree(values);
	return row;
}
