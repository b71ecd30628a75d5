-- complain if script is sourced in psql, rather than via ALTER EXTENSION
\echo Use "ALTER EXTENSION quarvel UPDATE TO '1.6'" to load this file. \quit

-- Every built-in object below is named with its schema (pg_catalog.f,
-- OPERATOR(pg_catalog.=), pg_catalog.text), so that no object a user
-- planted in the extension's schema or on the search_path can run in place
-- of the one meant while a superuser creates or updates the extension.  The
-- extension's own objects are named without a schema: the extension is
-- relocatable, so @extschema@ is not replaced in its scripts; the server
-- runs a script with the extension's schema first on the search_path
-- (after pg_catalog), and a definition names its own objects by their
-- exact signature.  No IN (...), NULLIF, IS DISTINCT FROM, LIKE, BETWEEN or
-- CASE x WHEN: they call operators by bare name.

-- What changed between two versions: the edit script from the old tree to
-- the new one, and the matched pairs it was made from.  ROWS: about 10
-- rows and 600 pairs a call on bench/diff.sh's pairs (programs of 2.7 KB);
-- COST, a row's share of a call, in the units the other functions' costs
-- are measured in (bench/cost.sh: about 52,000 a call for either)
CREATE FUNCTION parse_diff(old_source pg_catalog.text, new_source pg_catalog.text)
RETURNS TABLE (n pg_catalog.int4, action pg_catalog.text, nodename pg_catalog.text,
               old_id pg_catalog.int4, new_id pg_catalog.int4,
               new_parent pg_catalog.int4, new_place pg_catalog.int4, nodes pg_catalog.int4,
               old_content pg_catalog.text, new_content pg_catalog.text,
               old_start_line pg_catalog.int4, old_start_col pg_catalog.int4,
               old_end_line pg_catalog.int4, old_end_col pg_catalog.int4,
               new_start_line pg_catalog.int4, new_start_col pg_catalog.int4,
               new_end_line pg_catalog.int4, new_end_col pg_catalog.int4)
AS 'MODULE_PATHNAME', 'parse_diff'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE COST 5200 ROWS 10;

CREATE FUNCTION parse_mapping(old_source pg_catalog.text, new_source pg_catalog.text)
RETURNS TABLE (old_id pg_catalog.int4, new_id pg_catalog.int4)
AS 'MODULE_PATHNAME', 'parse_mapping'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE COST 90 ROWS 600;

-- What a call costs, so that the planner runs a cheap filter before these
-- functions and weighs their calls against a scan or an index.  Measured by
-- bench/cost.sh (bench/RESULTS.md, 2027-01-04): the time of a call over
-- programs of about 2.6 KB (a few functions of a dozen statements) against
-- a call of texteq, the planner's unit (cpu_operator_cost); a set-returning
-- function's cost is a row's, its call's over the ROWS it declares.  A
-- longer program costs more in proportion to its length.
ALTER FUNCTION parse_check(pg_catalog.text) COST 4800;
ALTER FUNCTION parse_matches(pg_catalog.text, pg_catalog.text) COST 6800;
ALTER FUNCTION parse_fingerprint(pg_catalog.text) COST 6000;
ALTER FUNCTION format_program(pg_catalog.text) COST 7800;
ALTER FUNCTION parse_tree_json(pg_catalog.text) COST 52000;
ALTER FUNCTION parse_shingles(pg_catalog.text, pg_catalog.text) COST 7600;
ALTER FUNCTION parse_similarity(pg_catalog.text, pg_catalog.text) COST 14000;
ALTER FUNCTION shingle_similarity(integer[], integer[]) COST 310;
ALTER FUNCTION shingle_similarity_op(integer[], integer[]) COST 340;
ALTER FUNCTION parse_tree(pg_catalog.text) COST 36;
ALTER FUNCTION parse_tokens(pg_catalog.text) COST 18;
ALTER FUNCTION parse_match(pg_catalog.text, pg_catalog.text) COST 1200;
ALTER FUNCTION parse_functions(pg_catalog.text) COST 1000;
ALTER FUNCTION parse_diagnostics(pg_catalog.text) COST 1400;
ALTER FUNCTION similar_fragments(pg_catalog.text, pg_catalog.text) COST 1700;

-- Nearest first: the distance of two shingle arrays, 1 - shingle_similarity
-- (named <~> so as to meet no contrib module's operator on integer[]), and
-- the GiST operator class shingle_gist_ops that serves it in ORDER BY ...
-- LIMIT and the threshold operator %~: a leaf keeps a row's shingles exactly
-- (up to 480 of them; its distance and %~ are exact, never rechecked), and
-- past that, as every inner key, a signature of the values, three bits
-- each (option siglen, bytes, default 1024; one more than half full is
-- folded to half),
-- whose bounds are rechecked, so that an ordered scan gives a sequential
-- scan's order.  The distance does shingle_similarity's work and declares
-- its measured cost.
CREATE FUNCTION shingle_distance(a pg_catalog.int4[], b pg_catalog.int4[])
RETURNS pg_catalog.float4
AS 'MODULE_PATHNAME', 'shingle_distance'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE COST 310;

CREATE OPERATOR <~> (
    LEFTARG = pg_catalog.int4[],
    RIGHTARG = pg_catalog.int4[],
    PROCEDURE = shingle_distance,
    COMMUTATOR = '<~>'
);

CREATE FUNCTION gist_shingles_consistent(pg_catalog.internal, pg_catalog.int4[], pg_catalog.int2,
                                         pg_catalog.oid, pg_catalog.internal)
RETURNS pg_catalog.bool
AS 'MODULE_PATHNAME', 'gist_shingles_consistent'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION gist_shingles_distance(pg_catalog.internal, pg_catalog.int4[], pg_catalog.int2,
                                       pg_catalog.oid, pg_catalog.internal)
RETURNS pg_catalog.float8
AS 'MODULE_PATHNAME', 'gist_shingles_distance'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION gist_shingles_union(pg_catalog.internal, pg_catalog.internal)
RETURNS pg_catalog.int4[]
AS 'MODULE_PATHNAME', 'gist_shingles_union'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION gist_shingles_compress(pg_catalog.internal)
RETURNS pg_catalog.internal
AS 'MODULE_PATHNAME', 'gist_shingles_compress'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION gist_shingles_decompress(pg_catalog.internal)
RETURNS pg_catalog.internal
AS 'MODULE_PATHNAME', 'gist_shingles_decompress'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION gist_shingles_penalty(pg_catalog.internal, pg_catalog.internal, pg_catalog.internal)
RETURNS pg_catalog.internal
AS 'MODULE_PATHNAME', 'gist_shingles_penalty'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION gist_shingles_picksplit(pg_catalog.internal, pg_catalog.internal)
RETURNS pg_catalog.internal
AS 'MODULE_PATHNAME', 'gist_shingles_picksplit'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION gist_shingles_same(pg_catalog.int4[], pg_catalog.int4[], pg_catalog.internal)
RETURNS pg_catalog.internal
AS 'MODULE_PATHNAME', 'gist_shingles_same'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION gist_shingles_options(pg_catalog.internal)
RETURNS pg_catalog.void
AS 'MODULE_PATHNAME', 'gist_shingles_options'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE OPERATOR CLASS shingle_gist_ops
FOR TYPE pg_catalog.int4[] USING gist AS
    OPERATOR 1 %~ (pg_catalog.int4[], pg_catalog.int4[]),
    OPERATOR 2 <~> (pg_catalog.int4[], pg_catalog.int4[]) FOR ORDER BY pg_catalog.float_ops,
    FUNCTION 1 gist_shingles_consistent(pg_catalog.internal, pg_catalog.int4[], pg_catalog.int2,
                                        pg_catalog.oid, pg_catalog.internal),
    FUNCTION 2 gist_shingles_union(pg_catalog.internal, pg_catalog.internal),
    FUNCTION 3 gist_shingles_compress(pg_catalog.internal),
    FUNCTION 4 gist_shingles_decompress(pg_catalog.internal),
    FUNCTION 5 gist_shingles_penalty(pg_catalog.internal, pg_catalog.internal, pg_catalog.internal),
    FUNCTION 6 gist_shingles_picksplit(pg_catalog.internal, pg_catalog.internal),
    FUNCTION 7 gist_shingles_same(pg_catalog.int4[], pg_catalog.int4[], pg_catalog.internal),
    FUNCTION 8 gist_shingles_distance(pg_catalog.internal, pg_catalog.int4[], pg_catalog.int2,
                                      pg_catalog.oid, pg_catalog.internal),
    FUNCTION 10 gist_shingles_options(pg_catalog.internal);

-- Every pair and the clusters in one call, in pgRouting's manner: programs
-- is the SQL of a query returning (id, shingles), an integer id (bigint,
-- integer or smallint) and an integer[]; it runs with the caller's rights,
-- read-only (a statement that writes is refused).  The pairs are those of
-- the self-join a.id < b.id AND a.shingles %~ b.shingles at the threshold
-- (quarvel.similarity_threshold when null), each once, the lesser id first;
-- the clusters are the connected components of those pairs, every program
-- with the least id of its component and the component's size.  COST is a
-- row's share of a call measured in bench/course.pl (20,250 programs, 0.28 s,
-- some 13 million times texteq's 21 ns, over the 1,000 ROWS declared); a
-- call's cost grows with its query's rows.
CREATE FUNCTION similar_pairs(programs pg_catalog.text, threshold pg_catalog.float4 DEFAULT NULL)
RETURNS TABLE (a pg_catalog.int8, b pg_catalog.int8, similarity pg_catalog.float4)
AS 'MODULE_PATHNAME', 'similar_pairs'
LANGUAGE C VOLATILE PARALLEL UNSAFE COST 13000 ROWS 1000;

CREATE FUNCTION similar_clusters(programs pg_catalog.text, threshold pg_catalog.float4 DEFAULT NULL)
RETURNS TABLE (id pg_catalog.int8, cluster pg_catalog.int8, size pg_catalog.int4)
AS 'MODULE_PATHNAME', 'similar_clusters'
LANGUAGE C VOLATILE PARALLEL UNSAFE COST 13000 ROWS 1000;

-- The costs below are parse_diagnostics(text)'s measured one (1400 a row of
-- its ROWS 10, bench/cost.sh): the same parse and rules, the fingerprints'
-- hashing beside them.
--
-- Problems with a fingerprint each (an identity that edits elsewhere in the
-- program leave alone), and 1.6's rules: stray-character, and a division
-- by a divisor that is zero through its constants.  parse_diagnostics(text)
-- keeps 1.4's declaration and every value it gave, so that tables filled
-- from its rows (INSERT ... SELECT d.*), triggers and functions over it
-- keep working across the update; this form is the current one.
CREATE FUNCTION parse_diagnostics(source pg_catalog.text, fingerprints pg_catalog.bool)
RETURNS TABLE (n pg_catalog.int4, severity pg_catalog.text, rule pg_catalog.text,
               message pg_catalog.text, start_line pg_catalog.int4, start_col pg_catalog.int4,
               end_line pg_catalog.int4, end_col pg_catalog.int4, expected pg_catalog.text[],
               fingerprint pg_catalog.text)
AS 'MODULE_PATHNAME', 'parse_diagnostics'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE COST 1600 ROWS 10;

-- The fixes of a program's problems, and the program with them applied: a
-- mark inserted where it is the one the parser could take (safe), an unused
-- variable's declaration removed (unsafe).  A fix replaces the bytes from
-- its start up to its end (an insertion: start and end alike); the fixes
-- of a text never overlap.
CREATE FUNCTION parse_fixes(source pg_catalog.text)
RETURNS TABLE (n pg_catalog.int4, rule pg_catalog.text, start_line pg_catalog.int4,
               start_col pg_catalog.int4, end_line pg_catalog.int4, end_col pg_catalog.int4,
               replacement pg_catalog.text, safe pg_catalog.bool)
AS 'MODULE_PATHNAME', 'parse_fixes'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE COST 2800 ROWS 5;

CREATE FUNCTION apply_fixes(source pg_catalog.text, unsafe pg_catalog.bool DEFAULT false)
RETURNS pg_catalog.text
AS 'MODULE_PATHNAME', 'apply_fixes'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE COST 14000;

-- Typos included: the shingles of an accepted program as parse_shingles
-- gives them, and of a rejected one those of the definitions its
-- recovering parse (the diagnostics' parse) completed with no error in
-- them, so that a copy with one character deleted is still found;
-- parse_shingles keeps null for a rejected program.  COST as
-- parse_similarity's (two parses at most; not measured on its own).
CREATE FUNCTION parse_shingles_recovered(source pg_catalog.text)
RETURNS pg_catalog.int4[]
AS 'MODULE_PATHNAME', 'parse_shingles_recovered'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE COST 14000;
