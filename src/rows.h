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
extern void nodeRowValues(RowValues *rv, const Tuple *node, int32_t id,
						  Datum *values, bool *nulls);

/* The result row type is the eight node columns of the extension's types. */
extern bool hasNodeColumnTypes(TupleDesc desc);

/* A node row of any other declared row type, through its input functions. */
extern HeapTuple nodeRowFromStrings(AttInMetadata *attinmeta, const Tuple *node, int32_t id);

#endif							/* QUARVEL_ROWS_H */
