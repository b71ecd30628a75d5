/*
 * similarity.cpp
 *    The SQL functions over shingles: parse_shingles, shingle_similarity,
 *    parse_similarity, the threshold operator %~ (shingle_similarity_op) and
 *    parse_shingles_recovered.
 */
#include "rows.h"
#include "settings.h"
#include "shingles.h"
#include "trees.h"

extern "C" {
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "utils/memutils.h"

PG_FUNCTION_INFO_V1(parse_shingles);
PG_FUNCTION_INFO_V1(shingle_similarity);
PG_FUNCTION_INFO_V1(parse_similarity);
PG_FUNCTION_INFO_V1(shingle_similarity_op);
PG_FUNCTION_INFO_V1(parse_shingles_recovered);
}

/* ----------------------------------------------------------------
 * parse_shingles(source text, template text DEFAULT NULL) -> integer[]
 * ----------------------------------------------------------------
 */
extern "C" PGDLLEXPORT Datum
parse_shingles(PG_FUNCTION_ARGS)
{
	// A null source gives null, but a null template only means that nothing is removed, so nulls
	// are tested here one by one: a strict function would return null for either.
	if (PG_ARGISNULL(0))
		PG_RETURN_NULL();

	text	   *source = PG_GETARG_TEXT_PP(0);
	// The token sequences, hashes and shingle sets built below go to a context of their own, so
	// that one delete frees them together.
	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel shingles",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	Shingles	s;
	ArrayType  *result = nullptr;

	checkResultType(fcinfo, INT4ARRAYOID, "parse_shingles(text, text)");
	if (sourceShingles(source, false, &s))
	{
		if (PG_NARGS() > 1 && !PG_ARGISNULL(1))
		{
			text	   *templ = PG_GETARG_TEXT_PP(1);
			Shingles	t;

			// The template gives all its k-grams, not the winnowed ones: which k-gram a window
			// keeps depends on its neighbours, so the source may keep one that winnowing would
			// drop from the template. A template function of 10 tokens thus removes up to 7
			// values.
			if (!sourceShingles(templ, true, &t))
			{
				FrontRun	run;
				int32_t		line,
							col;

				runProgram(&run, VARDATA_ANY(templ), VARSIZE_ANY_EXHDR(templ), nullptr);
				ereport(ERROR,
						(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						 errmsg("the template is not an accepted program"),
						 errdetail("%s", rejection(&run, VARDATA_ANY(templ),
												   VARSIZE_ANY_EXHDR(templ), &line, &col))));
			}
			shinglesRemove(&s, &t);
		}
		// Counted after the removal, so shingles shared with the template do not use up the limit.
		checkShingleCount(s.count);
		// The array has to outlive callContext, so it is made in the caller's context, and before
		// the delete, since s.items still lies in the old one.
		MemoryContextSwitchTo(previous);
		result = shinglesArray(&s);
	}
	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	// Null means a rejected source; an accepted one whose shingles were all removed gives an empty
	// array.
	if (!result)
		PG_RETURN_NULL();
	PG_RETURN_ARRAYTYPE_P(result);
}

/* ----------------------------------------------------------------
 * shingle_similarity(a integer[], b integer[]) -> real, and the operator
 * ----------------------------------------------------------------
 */
static float4
arraysSimilarity(FunctionCallInfo fcinfo)
{
	ArrayType  *a = PG_GETARG_ARRAYTYPE_P(0);
	ArrayType  *b = PG_GETARG_ARRAYTYPE_P(1);
	Shingles	sa,
				sb;

	// sa and sb may point straight into the arrays' own data, which is copied only when it has to
	// be sorted. Two empty arrays have similarity 0, not 1.
	arrayShingles(a, &sa);
	arrayShingles(b, &sb);
	return jaccard(&sa, &sb);
}

extern "C" PGDLLEXPORT Datum
shingle_similarity(PG_FUNCTION_ARGS)
{
	PG_RETURN_FLOAT4(arraysSimilarity(fcinfo));
}

/* a %~ b: the similarity reaches quarvel.similarity_threshold */
extern "C" PGDLLEXPORT Datum
shingle_similarity_op(PG_FUNCTION_ARGS)
{
	// The threshold is rounded to float4 as the similarity is: 7 common values of 10 give
	// 0.69999999 in float4, which would miss a double 0.7.
	PG_RETURN_BOOL(arraysSimilarity(fcinfo) >= (float4) similarityThreshold);
}

/* parse_similarity(a text, b text) -> real: null when either is rejected */
extern "C" PGDLLEXPORT Datum
parse_similarity(PG_FUNCTION_ARGS)
{
	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel shingles",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	Shingles	sa,
				sb;
	// A rejected first program leaves the second unparsed and sb unset, so jaccard runs only when
	// both are accepted.
	bool		accepted = sourceShingles(PG_GETARG_TEXT_PP(0), false, &sa) &&
		sourceShingles(PG_GETARG_TEXT_PP(1), false, &sb);
	float4		similarity = accepted ? jaccard(&sa, &sb) : 0.0f;

	MemoryContextSwitchTo(previous);
	MemoryContextDelete(callContext);
	if (!accepted)
		PG_RETURN_NULL();
	PG_RETURN_FLOAT4(similarity);
}

/* ----------------------------------------------------------------
 * parse_shingles_recovered(source text) -> integer[]: parse_shingles' for
 * an accepted program; for a rejected one, the shingles of the definitions
 * its recovering parse completed with no error in them
 * ----------------------------------------------------------------
 */
extern "C" PGDLLEXPORT Datum
parse_shingles_recovered(PG_FUNCTION_ARGS)
{
	text	   *source = PG_GETARG_TEXT_PP(0);
	MemoryContext callContext = AllocSetContextCreate(CurrentMemoryContext, "quarvel shingles",
													  ALLOCSET_DEFAULT_SIZES);
	MemoryContext previous = MemoryContextSwitchTo(callContext);
	Normalised	p;
	Shingles	s;
	ArrayType  *result;

	checkResultType(fcinfo, INT4ARRAYOID, "parse_shingles_recovered(text)");
	// A rejection leaves p unset, and normaliseRecovered then fills it. With no tokens in p the
	// result is an empty array, not null.
	if (!normaliseSource(VARDATA_ANY(source), VARSIZE_ANY_EXHDR(source), &p))
		normaliseRecovered(VARDATA_ANY(source), VARSIZE_ANY_EXHDR(source), &p);
	shinglesOf(&p, false, &s);
	checkShingleCount(s.count);
	MemoryContextSwitchTo(previous);
	result = shinglesArray(&s);
	MemoryContextDelete(callContext);
	PG_RETURN_ARRAYTYPE_P(result);
}

