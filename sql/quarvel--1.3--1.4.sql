-- complain if script is sourced in psql, rather than via ALTER EXTENSION
\echo Use "ALTER EXTENSION quarvel UPDATE TO '1.4'" to load this file. \quit

-- Diagnostics: every problem of a program at once, each with a stable rule
-- id.  Like the functions of 1.1 it keeps no state and writes nothing to the
-- server's standard output or error.

-- One row per problem of source, in source order (the error parse_check
-- names first): its severity (error or warning), its rule (syntax, nesting,
-- undefined-name, unused-variable, unused-parameter, duplicate-declaration,
-- duplicate-function, division-by-zero), a message, the line and column
-- (1-based, in bytes) of its first and last byte, and for a syntax error the
-- kinds of the tokens that could have stood there (as parse_tokens names
-- them, in byte order).  No rows for a program without problems.
CREATE FUNCTION parse_diagnostics(source pg_catalog.text)
RETURNS TABLE (n integer, severity pg_catalog.text, rule pg_catalog.text,
               message pg_catalog.text,
               start_line integer, start_col integer, end_line integer, end_col integer,
               expected pg_catalog.text[])
AS 'MODULE_PATHNAME', 'parse_diagnostics'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE ROWS 10;
