-- complain if script is sourced in psql, rather than via CREATE EXTENSION
\echo Use "CREATE EXTENSION quarvel" to load this file. \quit

-- Appends a piece of source text and a blank; returns the second argument.
CREATE FUNCTION genLexerStream(piece text, passthrough anycompatible)
RETURNS anycompatible
AS 'MODULE_PATHNAME', 'genLexerStream'
LANGUAGE C STRICT VOLATILE;

-- Parses the collected text: 'OK' when the program is accepted, else 'FAILED'.
CREATE FUNCTION parse()
RETURNS cstring
AS 'MODULE_PATHNAME', 'parse'
LANGUAGE C VOLATILE;

-- The syntax tree of the last parse, one row per node, newest first.
-- EXTRACT is a keyword: call it as "extract"() or schema-qualified.
CREATE FUNCTION "extract"()
RETURNS TABLE (id integer, version integer, refversion integer, op char(1),
               content text, nodename text, nextsibling integer, parent integer)
AS 'MODULE_PATHNAME', 'extract'
LANGUAGE C VOLATILE ROWS 1000;

-- The functions of one program text: they keep no state, write nothing to
-- the server's standard output or error, and leave the cycle alone.

-- The tree of a program, one row per node as "extract" delivers them after
-- genLexerStream(source, '') and parse(), with each node's depth and the
-- line and column (1-based, in bytes) of its first and last byte.
CREATE FUNCTION parse_tree(source text)
RETURNS TABLE (id integer, version integer, refversion integer, op char(1),
               content text, nodename text, nextsibling integer, parent integer,
               depth integer, start_line integer, start_col integer,
               end_line integer, end_col integer)
AS 'MODULE_PATHNAME', 'parse_tree'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE ROWS 1000;

-- Null when the program is accepted, else why and where it was rejected.
CREATE FUNCTION parse_check(source text)
RETURNS text
AS 'MODULE_PATHNAME', 'parse_check'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

-- The tree of a program as a nested jsonb document.
CREATE FUNCTION parse_tree_json(source text)
RETURNS jsonb
AS 'MODULE_PATHNAME', 'parse_tree_json'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
