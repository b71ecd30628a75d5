-- complain if script is sourced in psql, rather than via CREATE EXTENSION
\echo Use "CREATE EXTENSION quarvel" to load this file. \quit

-- Appends a piece of source text and a blank; returns the second argument.
CREATE FUNCTION genLexerStream(piece pg_catalog.text, passthrough pg_catalog.anycompatible)
RETURNS pg_catalog.anycompatible
AS 'MODULE_PATHNAME', 'genLexerStream'
LANGUAGE C STRICT VOLATILE;

-- Parses the collected text: 'OK' when the program is accepted, else 'FAILED'.
CREATE FUNCTION parse()
RETURNS pg_catalog.cstring
AS 'MODULE_PATHNAME', 'parse'
LANGUAGE C VOLATILE;

-- The syntax tree of the last parse, one row per node, newest first.
-- EXTRACT is a keyword: call it as "extract"() or schema-qualified.
CREATE FUNCTION "extract"()
RETURNS TABLE (id integer, version integer, refversion integer, op char(1),
               content pg_catalog.text, nodename pg_catalog.text, nextsibling integer,
               parent integer)
AS 'MODULE_PATHNAME', 'extract'
LANGUAGE C VOLATILE ROWS 1000;
