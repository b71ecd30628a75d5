-- complain if script is sourced in psql, rather than via ALTER EXTENSION
\echo Use "ALTER EXTENSION quarvel UPDATE TO '1.2'" to load this file. \quit

-- Structural search: parse_tree's rows gain each node's descendants, field
-- and operator, parse_tree_json's nodes the same, and parse_match and
-- parse_matches match a pattern against the tree of a program.

-- parse_tree's result gains three columns, which takes a new function: a
-- view or function that uses the old one stops the update here, before
-- anything is changed.  Every built-in is named with its schema; the block
-- keeps its lines, so that its error's CONTEXT names the line it always did.
DO $$
DECLARE
    users pg_catalog.text;
BEGIN
    SELECT pg_catalog.string_agg(DISTINCT CASE WHEN d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_rewrite'::pg_catalog.regclass
                THEN pg_catalog.pg_describe_object('pg_catalog.pg_class'::pg_catalog.regclass, r.ev_class, 0)
                ELSE pg_catalog.pg_describe_object(d.classid, d.objid, 0) END, ', ')
      INTO users
      FROM pg_catalog.pg_depend d LEFT JOIN pg_catalog.pg_rewrite r
        ON d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_rewrite'::pg_catalog.regclass AND r.oid OPERATOR(pg_catalog.=) d.objid
     WHERE d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass
       AND d.refobjid OPERATOR(pg_catalog.=) 'parse_tree(pg_catalog.text)'::pg_catalog.regprocedure
       AND d.deptype OPERATOR(pg_catalog.=) 'n'
       AND d.classid OPERATOR(pg_catalog.=) ANY ('{pg_catalog.pg_rewrite,pg_catalog.pg_proc}'::pg_catalog.regclass[]);
    IF users IS NOT NULL THEN
        RAISE EXCEPTION 'cannot update quarvel to 1.2: % depends on parse_tree(text)', users
            USING ERRCODE = 'dependent_objects_still_exist',
                  HINT = 'parse_tree gains the columns descendants, field and operator: drop '
                         'what depends on it, update, then create it again (name the columns '
                         'it uses instead of t.*).';
    END IF;
END $$;

DROP FUNCTION parse_tree(pg_catalog.text);

-- The tree of a program, one row per node as "extract" delivers them after
-- genLexerStream(source, '') and parse(), with each node's depth, the line
-- and column (1-based, in bytes) of its first and last byte, the number of
-- nodes below it (in an accepted program its subtree is the ids
-- id - descendants .. id), its role in its parent and a binary expr's
-- operator.
CREATE FUNCTION parse_tree(source pg_catalog.text)
RETURNS TABLE (id integer, version integer, refversion integer, op char(1),
               content pg_catalog.text, nodename pg_catalog.text, nextsibling integer,
               parent integer,
               depth integer, start_line integer, start_col integer,
               end_line integer, end_col integer,
               descendants integer, field pg_catalog.text, operator pg_catalog.text)
AS 'MODULE_PATHNAME', 'parse_tree'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE ROWS 1000;

-- The tree of a program as a nested jsonb document; each node names its
-- field, descendants and operator where they are not null.
CREATE OR REPLACE FUNCTION parse_tree_json(source pg_catalog.text)
RETURNS pg_catalog.jsonb
AS 'MODULE_PATHNAME', 'parse_tree_json_fields'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

-- One row per match of pattern in the tree of source, in source order of
-- the matched node, with its captures.
CREATE FUNCTION parse_match(source pg_catalog.text, pattern pg_catalog.text)
RETURNS TABLE (match integer, id integer, nodename pg_catalog.text, content pg_catalog.text,
               start_line integer, start_col integer, end_line integer, end_col integer,
               captures pg_catalog.jsonb)
AS 'MODULE_PATHNAME', 'parse_match'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE ROWS 10;

-- Whether pattern matches somewhere in the tree of source.
CREATE FUNCTION parse_matches(source pg_catalog.text, pattern pg_catalog.text)
RETURNS boolean
AS 'MODULE_PATHNAME', 'parse_matches'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
