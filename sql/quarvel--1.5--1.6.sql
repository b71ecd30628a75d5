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
