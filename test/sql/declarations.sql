-- What a wrong declaration of a module function, or an error midway through
-- a call, leaves behind: an ERROR naming what was expected, the backend
-- alive, and no memory context of the module outliving its call.
SELECT qv_mark();
SET client_min_messages = warning;
SET quarvel.echo = off;
SELECT pg_backend_pid() AS pid \gset

-- declarations whose result does not match what the function returns
CREATE FUNCTION pt2(text) RETURNS TABLE (id int, op char) AS '$libdir/quarvel', 'parse_tree'
LANGUAGE C STRICT;
CREATE FUNCTION pt_type(text)
RETURNS TABLE (id integer, version integer, refversion integer, op char(1),
               content integer, nodename text, nextsibling integer, parent integer,
               depth integer, start_line integer, start_col integer,
               end_line integer, end_col integer)
AS '$libdir/quarvel', 'parse_tree' LANGUAGE C STRICT;
CREATE FUNCTION pc_int(text) RETURNS integer AS '$libdir/quarvel', 'parse_check' LANGUAGE C STRICT;
CREATE FUNCTION pc_rows(text) RETURNS TABLE (a text, b text)
AS '$libdir/quarvel', 'parse_check' LANGUAGE C STRICT;
CREATE FUNCTION pj_text(text) RETURNS text AS '$libdir/quarvel', 'parse_tree_json' LANGUAGE C STRICT;
CREATE FUNCTION p_text() RETURNS text AS '$libdir/quarvel', 'parse' LANGUAGE C;
CREATE FUNCTION g_int(text, text) RETURNS integer AS '$libdir/quarvel', 'genLexerStream'
LANGUAGE C STRICT;
CREATE FUNCTION x_one() RETURNS TABLE (a integer) AS '$libdir/quarvel', 'extract' LANGUAGE C;

SELECT * FROM pt2('int f(int x;) { g(1); return x; };');
SELECT * FROM pt_type('int f(int x;) { g(1); return x; };');
SELECT pc_int('int f(int x;) { g(1); return x; }');
SELECT * FROM pc_rows('int f(int x;) { g(1); return x; }');
SELECT pj_text('int f(int x;) { g(1); return x; };');
SELECT g_int('int f(int x;) { g(1); return x; };', '');
SELECT p_text();
SELECT genLexerStream('int f(int x;) { g(1); return x; };', ''::text) IS NOT NULL;
SELECT parse();
SELECT * FROM x_one();
-- the declared functions still answer after all that, in the same backend
SELECT count(*) AS rows FROM "extract"();
SELECT pg_backend_pid() = :pid AS same_backend;
DROP FUNCTION pt2(text), pt_type(text), pc_int(text), pc_rows(text), pj_text(text), p_text(),
    g_int(text, text), x_one();

-- An error at each memory request of a node store in turn: in parse_tree,
-- parse_tree_json and the cycle's parse.  None leaves a context of the
-- module behind (the cycle keeps its text, as before the failed parse), and
-- a call without the failure then gives the whole tree.
CREATE FUNCTION qv_fail_each(src text, tries integer, OUT failed integer, OUT leftover bigint)
LANGUAGE plpgsql AS $$
DECLARE
    failed_now boolean;
BEGIN
    failed := 0;
    leftover := 0;
    FOR k IN 1 .. tries LOOP
        FOR what IN 1 .. 3 LOOP
            PERFORM set_config('quarvel.debug_fail_after', k::text, true);
            failed_now := false;
            BEGIN
                IF what = 1 THEN
                    PERFORM count(*) FROM parse_tree(src);
                ELSIF what = 2 THEN
                    PERFORM parse_tree_json(src);
                ELSE
                    PERFORM genLexerStream(src, ''::text);
                    PERFORM parse();
                END IF;
            EXCEPTION WHEN out_of_memory THEN
                failed_now := true;
            END;
            PERFORM set_config('quarvel.debug_fail_after', '0', true);
            IF failed_now THEN
                failed := failed + 1;
                leftover := leftover + (SELECT count(*) FROM pg_backend_memory_contexts
                                        WHERE name LIKE 'quarvel%' AND name <> 'quarvel text');
            END IF;
            IF what = 3 THEN
                -- the text of a failed parse is still collected: parse it now
                PERFORM parse();
                PERFORM count(*) FROM "extract"();
            END IF;
        END LOOP;
    END LOOP;
END $$;

SELECT failed > 30 AS many_failed, leftover
FROM qv_fail_each((SELECT 'int f(int x;) { ' || repeat('g(1); h(''ab''); ', 3000) || 'return x; };'), 20);

-- afterwards everything works as before, and nothing of the module is held
SELECT count(*) AS nodes FROM parse_tree('int f(int x;) { g(1); return x; };');
SELECT qv_tree('int f(int x;) { g(1); return x; };');
SELECT count(*) AS contexts FROM pg_backend_memory_contexts WHERE name LIKE 'quarvel%';
SELECT pg_backend_pid() = :pid AS same_backend;
DROP FUNCTION qv_fail_each(text, integer);

-- the database as this file found it
SELECT * FROM qv_changes();
