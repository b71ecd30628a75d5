/*
 * rows.h
 *    The values of a node's row, shared by "extract" and parse_tree: the
 *    eight columns id, version, refversion, op, content, nodename,
 *    nextsibling and parent.
 */
#ifndef QUARVEL_ROWS_H
#define QUARVEL_ROWS_H

#include "frontend.h"

extern "C" {
#include "access/htup_details.h"
#include "access/tupdesc.h"
#include "funcapi.h"
}

constexpr int nodeColumns = 8;
constexpr int textCut = 253;	/* longest content or nodename delivered */

/*
 * The values every row shares, made once per row set: op, the nodenames and
 * "--", and a buffer for the content of the row being formed.
 */
typedef struct RowValues
{
	Datum		leafOp;			/* 'a' and '-' as char(1) */
	Datum		interiorOp;
	Datum		interiorContent;	/* "--" as text */
	Datum		names[KIND_COUNT];	/* the nodenames as text */
	alignas(int32) char content[VARHDRSZ + textCut];
} RowValues;

/* Makes the shared values in the current memory context. */
extern void rowValuesInit(RowValues *rv);

/*
 * Fills values[0..7] (and nulls) with the row of node id.  The content may
 * point into rv: the values are good until the next call.
 */
extern void nodeRowValues(RowValues *rv, const NodeStore *store, int32_t id,
						  Datum *values, bool *nulls);

/* The result row type is the eight node columns of the extension's types. */
extern bool hasNodeColumnTypes(TupleDesc desc);

/*
 * Forms rows of one row type into a buffer of its own, laid out exactly as
 * heap_form_tuple lays them out, when every column is an int4 or a packable
 * varlena (text, char(n)), the null bitmap of a row with nulls written as
 * heap_form_tuple writes it: one pass over the columns
 * with their kinds noted once, instead of heap_form_tuple's two generic
 * passes and its allocation per row.  Any other row is formed by
 * heap_form_tuple.  A row is good until the next call.
 */
typedef struct RowFormer
{
	TupleDesc	desc;
	bool		direct;			/* the row type allows forming rows here */
	bool	   *varlena;		/* each column: a varlena, or else an int4 */
	bool		sampled;		/* infomask taken from a row the server formed */
	uint16		infomask;
	char	   *buffer;			/* HeapTupleHeader and data */
	size_t		size;
	HeapTupleData tuple;
} RowFormer;

extern void rowFormerInit(RowFormer *former, TupleDesc desc);
extern HeapTuple rowForm(RowFormer *former, Datum *values, bool *nulls);

/* A node row of any other declared row type, through its input functions. */
extern HeapTuple nodeRowFromStrings(AttInMetadata *attinmeta, const NodeStore *store, int32_t id);

/* ----------------------------------------------------------------
 * Declarations checked against what a function returns
 *
 * A C function trusts nothing of its SQL declaration: one that declares
 * other columns, or another type, than the function forms gets an ERROR
 * (42P13) naming what was expected, never a row read with the wrong layout.
 * ----------------------------------------------------------------
 */
typedef struct ResultColumn
{
	const char *name;
	Oid			type;			/* bpchar: char(1) or unsized */
} ResultColumn;

/*
 * desc must hold, in order, the first n of columns[], where n is one of
 * counts[0 .. nCounts - 1] (versions that added columns at the end).
 * function names the SQL function in the message.  Returns n.
 */
extern int	checkResultColumns(TupleDesc desc, const ResultColumn *columns,
							   const int *counts, int nCounts, const char *function);

/*
 * The declared result of a function that returns one value is type.
 * Checked once per call site: it marks fn_extra, so it serves functions
 * that keep nothing else there.
 */
extern void checkResultTypeSlow(FunctionCallInfo fcinfo, Oid type, const char *function);

static inline void
checkResultType(FunctionCallInfo fcinfo, Oid type, const char *function)
{
	if (fcinfo->flinfo->fn_extra == nullptr)
		checkResultTypeSlow(fcinfo, type, function);
}

#endif							/* QUARVEL_ROWS_H */
