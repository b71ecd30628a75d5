-- complain if script is sourced in psql, rather than via ALTER EXTENSION
\echo Use "ALTER EXTENSION quarvel UPDATE TO '1.1'" to load this file. \quit

-- The functions of one program text: they keep no state, write nothing to
-- the server's standard output or error, and leave the cycle alone.

-- The tree of a program, one row per node as "extract" delivers them after
-- genLexerStream(source, '') and parse(), with each node's depth and the
-- line and column (1-based, in bytes) of its first and last byte.
CREATE FUNCTION parse_tree(source pg_catalog.text)
RETURNS TABLE (id integer, version integer, refversion integer, op char(1),
               content pg_catalog.text, nodename pg_catalog.text, nextsibling integer,
               parent integer,
               depth integer, start_line integer, start_col integer,
               end_line integer, end_col integer)
AS 'MODULE_PATHNAME', 'parse_tree'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE ROWS 1000;

-- Null when the program is accepted, else why and where it was rejected.
CREATE FUNCTION parse_check(source pg_catalog.text)
RETURNS pg_catalog.text
AS 'MODULE_PATHNAME', 'parse_check'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

-- The tree of a program as a nested jsonb document.
CREATE FUNCTION parse_tree_json(source pg_catalog.text)
RETURNS pg_catalog.jsonb
AS 'MODULE_PATHNAME', 'parse_tree_json'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
