-- complain if script is sourced in psql, rather than via ALTER EXTENSION
\echo Use "ALTER EXTENSION quarvel UPDATE TO '1.3'" to load this file. \quit

-- Program text in and out: the tokens of a text, a program laid out
-- canonically, the fingerprint of a program's shape and a summary of each
-- of its functions.  Like the functions of 1.1 they keep no state and write
-- nothing to the server's standard output or error.

-- Every token the scanner makes of source, in order, numbered from 1, with
-- its kind (the keyword or mark itself, ID, INTCONST, STRCONST, or stray for
-- a character that starts no token), its whole text and the line and column
-- (1-based, in bytes) of its first and last byte.  Any text, accepted or not.
CREATE FUNCTION parse_tokens(source pg_catalog.text)
RETURNS TABLE (n integer, kind pg_catalog.text, text pg_catalog.text, start_line integer,
               start_col integer, end_line integer, end_col integer)
AS 'MODULE_PATHNAME', 'parse_tokens'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE ROWS 1000;

-- The program laid out canonically; null when it is rejected.
CREATE FUNCTION format_program(source pg_catalog.text)
RETURNS pg_catalog.text
AS 'MODULE_PATHNAME', 'format_program'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

-- A hash of the program's shape, names and constants abstracted to their
-- kind: 32 hexadecimal digits, equal for programs that differ only in names,
-- constants and layout; null when the program is rejected.
CREATE FUNCTION parse_fingerprint(source pg_catalog.text)
RETURNS pg_catalog.text
AS 'MODULE_PATHNAME', 'parse_fingerprint'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

-- One row per function definition (those before the error of a rejected
-- program): its name, types, counts, the names it calls, where it lies and
-- its own fingerprint.
CREATE FUNCTION parse_functions(source pg_catalog.text)
RETURNS TABLE (n integer, name pg_catalog.text, type pg_catalog.text,
               parameter_type pg_catalog.text, parameter_name pg_catalog.text,
               statements integer, loops integer, max_loop_depth integer, calls pg_catalog.text[],
               start_line integer, start_col integer, end_line integer, end_col integer,
               fingerprint pg_catalog.text)
AS 'MODULE_PATHNAME', 'parse_functions'
LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE ROWS 10;
