-- Helpers shared by the regression tests: each runs one whole cycle on a
-- source text and renders what extract delivered.

CREATE TYPE qv_node AS (id integer, version integer, refversion integer, op char(1),
                        content text, nodename text, nextsibling integer, parent integer);

-- One cycle: append src as one piece, parse, read every row.
CREATE FUNCTION qv_cycle(src text, OUT result text, OUT nodes qv_node[])
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM genLexerStream(src, ''::text);
    result := parse();
    BEGIN
        SELECT array_agg(ROW(e.id, e.version, e.refversion, e.op, e.content, e.nodename,
                             e.nextsibling, e.parent)::qv_node ORDER BY ord) INTO nodes
        FROM "extract"() WITH ORDINALITY AS e(id, version, refversion, op, content,
                                              nodename, nextsibling, parent, ord);
    EXCEPTION WHEN feature_not_supported THEN
        nodes := '{}';              -- head is NULL: the run made no node
    END;
END $$;

-- The subtree at node n as nested text: interior nodes by name, leaves as
-- name:content.  Children are followed along the nextsibling chain from the
-- one child no sibling points at; a chain that misses a child shows "!".
CREATE FUNCTION qv_render(t qv_node[], n integer) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE
    me qv_node;
    kid integer;
    parts text[] := '{}';
    kids integer;
BEGIN
    SELECT * INTO me FROM unnest(t) u WHERE u.id = n;
    SELECT count(*) INTO kids FROM unnest(t) u WHERE u.parent = n;
    SELECT u.id INTO kid FROM unnest(t) u
    WHERE u.parent = n
      AND NOT EXISTS (SELECT 1 FROM unnest(t) v WHERE v.parent = n AND v.nextsibling = u.id);
    WHILE kid IS NOT NULL AND kid <> -1 AND cardinality(parts) <= kids LOOP
        parts := parts || qv_render(t, kid);
        SELECT u.nextsibling INTO kid FROM unnest(t) u WHERE u.id = kid;
    END LOOP;
    RETURN CASE WHEN me.op = 'a' THEN me.nodename || ':' || me.content ELSE me.nodename END
        || CASE WHEN kids = 0 THEN '' ELSE '(' || array_to_string(parts, ' ') || ')' END
        || CASE WHEN cardinality(parts) <> kids THEN '!' ELSE '' END;
END $$;

-- parse's answer and the tree under the root (the first row).
CREATE FUNCTION qv_tree(src text) RETURNS text
LANGUAGE sql AS $$
    SELECT c.result || ' ' || coalesce(qv_render(c.nodes, c.nodes[1].id), '<no node>')
    FROM qv_cycle(src) c
$$;

-- parse's answer and every node in id order (for rejected programs, whose
-- nodes form no single tree): id, name, and the text of leaves.
CREATE FUNCTION qv_nodes(src text) RETURNS text
LANGUAGE sql AS $$
    SELECT c.result || ' ' || coalesce(
        (SELECT string_agg(u.id || ' ' || u.nodename
                           || CASE WHEN u.op = 'a' THEN ' ' || u.content ELSE '' END,
                           ', ' ORDER BY u.id)
         FROM unnest(c.nodes) u), '<no node>')
    FROM qv_cycle(src) c
$$;

-- parse's answer, the number of rows, and the name of the first row.
CREATE FUNCTION qv_summary(src text) RETURNS text
LANGUAGE sql AS $$
    SELECT c.result || ' ' || cardinality(c.nodes) || ' rows, first '
           || coalesce(c.nodes[1].nodename || ' ' || c.nodes[1].id, '-')
    FROM qv_cycle(src) c
$$;

-- Each row set must be a well-formed tree or a prefix of one: ids fall by
-- one from the first row to 0, and parents and siblings name ids of the run.
CREATE FUNCTION qv_wellformed(t qv_node[]) RETURNS boolean
LANGUAGE sql AS $$
    SELECT bool_and(u.id = t[1].id - (o - 1)
                    AND u.version = -1 AND u.refversion = -1
                    AND (u.parent = -1 OR u.parent BETWEEN 0 AND t[1].id)
                    AND (u.nextsibling = -1 OR u.nextsibling BETWEEN 0 AND t[1].id))
           AND t[cardinality(t)].id = 0
    FROM unnest(t) WITH ORDINALITY AS u(id, version, refversion, op, content,
                                        nodename, nextsibling, parent, o)
$$;

-- The programs at the parser's stack limits, written once: one function of
-- n statements (each followed by sep), n functions, or a return expression
-- of n operands.  4995 statements, 4994 functions and 4995 operands fit;
-- one more does not.
CREATE FUNCTION qv_deep(shape text, n integer, sep text DEFAULT '') RETURNS text
LANGUAGE sql IMMUTABLE STRICT AS $$
    SELECT CASE shape
        WHEN 'statements' THEN 'void f(int x;){' || sep || repeat('g(1);' || sep, n) || 'return 1;};'
        WHEN 'functions' THEN repeat('void f(int x;){g(1);return 1;};', n)
        WHEN 'operands' THEN 'void f(int x;){g(1);return 1' || repeat('*1', n - 1) || ';};'
    END
$$;

-- Every test file leaves the database as it found it, so that the files
-- pass in any order: each starts with SELECT qv_mark() and ends with
-- SELECT * FROM qv_changes(), which lists what differs from the mark (no
-- row: nothing).  What is compared: the schemas, relations, functions and
-- types outside the system's, the extensions with their versions, the roles
-- and the per-database and per-role settings.
CREATE FUNCTION qv_objects() RETURNS SETOF text
LANGUAGE sql STABLE AS $$
    WITH s AS (
        SELECT oid, nspname FROM pg_namespace
        WHERE nspname NOT IN ('pg_catalog', 'information_schema')
          AND nspname !~ '^pg_(toast|temp_|toast_temp_)')
    SELECT 'schema ' || nspname FROM s
    UNION ALL
    SELECT format('relation %s.%s (%s)', s.nspname, c.relname, c.relkind)
    FROM pg_class c JOIN s ON s.oid = c.relnamespace
    UNION ALL
    SELECT format('function %s.%s(%s)', s.nspname, p.proname, pg_get_function_identity_arguments(p.oid))
    FROM pg_proc p JOIN s ON s.oid = p.pronamespace
    UNION ALL
    SELECT format('type %s.%s', s.nspname, t.typname)
    FROM pg_type t JOIN s ON s.oid = t.typnamespace
    WHERE t.typrelid = 0 AND NOT EXISTS (SELECT FROM pg_type e WHERE e.typarray = t.oid)
    UNION ALL
    SELECT format('extension %s %s', extname, extversion) FROM pg_extension
    UNION ALL
    SELECT 'role ' || rolname FROM pg_roles WHERE oid >= 16384
    UNION ALL
    SELECT format('setting %s %s %s', setdatabase, setrole, setconfig) FROM pg_db_role_setting
$$;

CREATE FUNCTION qv_mark() RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    IF to_regclass('pg_temp.qv_start') IS NOT NULL THEN
        DROP TABLE pg_temp.qv_start;
    END IF;
    CREATE TEMP TABLE qv_start AS SELECT o AS object FROM qv_objects() o;
END $$;

CREATE FUNCTION qv_changes() RETURNS TABLE (change text)
LANGUAGE plpgsql AS $$
BEGIN
    RETURN QUERY
    SELECT c FROM (
        (SELECT 'left behind: ' || o FROM qv_objects() o
         EXCEPT SELECT 'left behind: ' || object FROM pg_temp.qv_start)
        UNION ALL
        (SELECT 'gone: ' || object FROM pg_temp.qv_start
         EXCEPT SELECT 'gone: ' || o FROM qv_objects() o)) AS d(c)
    ORDER BY 1;
END $$;
