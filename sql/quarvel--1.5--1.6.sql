-- complain if script is sourced in psql, rather than via ALTER EXTENSION
\echo Use "ALTER EXTENSION quarvel UPDATE TO '1.6'" to load this file. \quit

-- Every object below is named with its schema (@extschema@ or pg_catalog),
-- so that no object a user planted on the search_path can run in place of
-- the one meant while a superuser creates or updates the extension.
