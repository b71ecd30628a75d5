-- complain if script is sourced in psql, rather than via ALTER EXTENSION
\echo Use "ALTER EXTENSION quarvel UPDATE TO '1.5'" to load this file. \quit

-- Which programs are alike: the shingles of a program (winnowed hashes of
-- its normalised token sequence), their similarity, an operator that holds
-- when the similarity reaches quarvel.similarity_threshold with a GIN
-- operator class that serves it, and the runs two programs share.  Like the
-- functions of 1.1 they keep no state and write nothing to the server's
-- standard output or error.

-- The shingles of source, sorted and distinct, less those that also occur
-- in template; null when source is rejected.  Not STRICT, so that template
-- may be null; a null source gives null.
CREATE FUNCTION parse_shingles(source pg_catalog.text, template pg_catalog.text DEFAULT NULL)
RETURNS integer[]
AS 'MODULE_PATHNAME', 'parse_shingles'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

-- |a ∩ b| / |a ∪ b| of two shingle arrays: 1 for two equal non-empty
-- arrays, 0 when either is empty.
CREATE FUNCTION shingle_similarity(a integer[], b integer[])
RETURNS real
AS 'MODULE_PATHNAME', 'shingle_similarity'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

-- The similarity of two programs' shingles; null when either is rejected.
CREATE FUNCTION parse_similarity(a pg_catalog.text, b pg_catalog.text)
RETURNS real
AS 'MODULE_PATHNAME', 'parse_similarity'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

-- a %~ b: shingle_similarity(a, b) >= quarvel.similarity_threshold (STABLE:
-- it reads the setting).
CREATE FUNCTION shingle_similarity_op(integer[], integer[])
RETURNS boolean
AS 'MODULE_PATHNAME', 'shingle_similarity_op'
LANGUAGE C STRICT STABLE PARALLEL SAFE;

CREATE OPERATOR %~ (
    LEFTARG = integer[],
    RIGHTARG = integer[],
    PROCEDURE = shingle_similarity_op,
    COMMUTATOR = '%~',
    RESTRICT = pg_catalog.matchingsel,
    JOIN = pg_catalog.matchingjoinsel
);

-- The GIN operator class for integer[] shingle columns that serves %~ (not
-- the type's default class: array_ops stays that).
CREATE FUNCTION gin_extract_value_shingles(integer[], pg_catalog.internal, pg_catalog.internal)
RETURNS pg_catalog.internal
AS 'MODULE_PATHNAME', 'gin_extract_value_shingles'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION gin_extract_query_shingles(integer[], pg_catalog.internal, pg_catalog.int2,
                                           pg_catalog.internal, pg_catalog.internal,
                                           pg_catalog.internal, pg_catalog.internal)
RETURNS pg_catalog.internal
AS 'MODULE_PATHNAME', 'gin_extract_query_shingles'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION gin_consistent_shingles(pg_catalog.internal, pg_catalog.int2, integer[],
                                        pg_catalog.int4, pg_catalog.internal, pg_catalog.internal,
                                        pg_catalog.internal, pg_catalog.internal)
RETURNS boolean
AS 'MODULE_PATHNAME', 'gin_consistent_shingles'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION gin_triconsistent_shingles(pg_catalog.internal, pg_catalog.int2, integer[],
                                           pg_catalog.int4, pg_catalog.internal,
                                           pg_catalog.internal, pg_catalog.internal)
RETURNS pg_catalog."char"
AS 'MODULE_PATHNAME', 'gin_triconsistent_shingles'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

CREATE OPERATOR CLASS shingle_ops
FOR TYPE integer[] USING gin AS
    OPERATOR 1 %~ (integer[], integer[]),
    FUNCTION 1 pg_catalog.btint4cmp(pg_catalog.int4, pg_catalog.int4),
    FUNCTION 2 gin_extract_value_shingles(integer[], pg_catalog.internal, pg_catalog.internal),
    FUNCTION 3 gin_extract_query_shingles(integer[], pg_catalog.internal, pg_catalog.int2,
                                          pg_catalog.internal, pg_catalog.internal,
                                          pg_catalog.internal, pg_catalog.internal),
    FUNCTION 4 gin_consistent_shingles(pg_catalog.internal, pg_catalog.int2, integer[],
                                       pg_catalog.int4, pg_catalog.internal, pg_catalog.internal,
                                       pg_catalog.internal, pg_catalog.internal),
    FUNCTION 6 gin_triconsistent_shingles(pg_catalog.internal, pg_catalog.int2, integer[],
                                          pg_catalog.int4, pg_catalog.internal,
                                          pg_catalog.internal, pg_catalog.internal),
    STORAGE pg_catalog.int4;

-- The runs of normalised tokens the two programs share, of at least 4
-- tokens, longest first, each stretch of either program in one run at most:
-- the lines each run covers in a and in b and its length in tokens.  No rows
-- when either program is rejected.
CREATE FUNCTION similar_fragments(a pg_catalog.text, b pg_catalog.text)
RETURNS TABLE (a_start_line integer, a_end_line integer, b_start_line integer,
               b_end_line integer, tokens integer)
AS 'MODULE_PATHNAME', 'similar_fragments'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE ROWS 10;
