-- parse_diff and parse_mapping: the rows of each kind of action, positions
-- and contents, a rejected side, the declarations, a declaration of other
-- columns, and the updates to 1.6 from 1.5 and from 1.0.  (The applier
-- that checks the scripts of a table of version pairs: test/t/diff.pl.)
SELECT qv_mark();
SELECT extversion AS found_version FROM pg_extension WHERE extname = 'quarvel' \gset

-- ---------------------------------------------------------------------
-- The rows
-- ---------------------------------------------------------------------
CREATE TABLE df_pair (name text PRIMARY KEY, old text, new text);
INSERT INTO df_pair VALUES
    ('identical', 'int f(int x;) { g(1); return x; };', 'int f(int x;) { g(1); return x; };'),
    ('layout only', 'int f(int x;) { g(1); return x; };', E'int f(int x;)\n{\n    g(1);\n    return x;\n};\n'),
    ('a constant', 'int f(int x;) { g(1); return x; };', 'int f(int x;) { g(2); return x; };'),
    ('a number for a string', 'int f(int x;) { g(1); return x; };', 'int f(int x;) { g(''one''); return x; };'),
    ('a type keyword', 'int f(int x;) { g(1); return x; };', 'void f(int x;) { g(1); return x; };'),
    ('an operator', 'int f(int x;) { g(1); return x * 2; };', 'int f(int x;) { g(1); return x / 2; };'),
    ('a statement inserted', 'int f(int x;) { g(1); return x; };', E'int f(int x;) {\n    g(1);\n    h(2);\n    return x;\n};'),
    ('a statement deleted', 'int f(int x;) { g(1); h(2); return x; };', 'int f(int x;) { g(1); return x; };'),
    ('statements swapped', 'int f(int x;) { g(1); h(2); return x; };', 'int f(int x;) { h(2); g(1); return x; };'),
    ('a statement into a new loop', 'int f(int x;) { g(1); h(2); return x; };', 'int f(int x;) { g(1); loop h(2); end; return x; };'),
    ('a rejected new side', 'int f(int x;) { g(1); return x; };', 'int f(int x;) { g(1) return x; };'),
    -- a loop of more than 253 bytes, stray bytes in it: its text cut at a character's start
    ('a long loop', 'int f(int x;) { g(1); return x; };',
     'int f(int x;) { g(1); loop ' || repeat('é h(2); ', 40) || 'end; return x; };');

SELECT p.name, d.n, d.action, d.nodename, d.old_id, d.new_id, d.new_parent, d.new_place, d.nodes,
       d.old_content, left(d.new_content, 30) AS new_content, octet_length(d.new_content) AS new_bytes,
       d.old_start_line || ':' || d.old_start_col || '-' || d.old_end_line || ':' || d.old_end_col AS old_at,
       d.new_start_line || ':' || d.new_start_col || '-' || d.new_end_line || ':' || d.new_end_col AS new_at
FROM df_pair p, parse_diff(p.old, p.new) d
ORDER BY p.name, d.n;

-- the rows join with parse_tree of each side by id: each row's node has its nodename
SELECT p.name, d.n, o.nodename AS old_node, t.nodename AS new_node
FROM df_pair p
CROSS JOIN LATERAL parse_diff(p.old, p.new) d
LEFT JOIN LATERAL parse_tree(p.old) o ON o.id = d.old_id
LEFT JOIN LATERAL parse_tree(p.new) t ON t.id = d.new_id
WHERE coalesce(o.nodename, d.nodename) <> d.nodename AND d.action <> 'update'
   OR coalesce(t.nodename, d.nodename) <> d.nodename;

-- the mapping of a pair with a statement inserted: every old node, the new
-- statement and its link left out
SELECT m.old_id, m.new_id, t.nodename
FROM df_pair p, parse_mapping(p.old, p.new) m, parse_tree(p.new) t
WHERE p.name = 'a statement inserted' AND t.id = m.new_id
ORDER BY m.old_id;

-- null in, no rows out; an empty text is the empty forest
SELECT count(*) FROM parse_diff(NULL, 'int f(int x;) { g(1); return x; };');
SELECT count(*) FROM parse_mapping('int f(int x;) { g(1); return x; };', NULL);
SELECT n, action, nodename, nodes FROM parse_diff('', 'int f(int x;) { g(1); return x; };');
SELECT n, action, nodename, nodes FROM parse_diff('int f(int x;) { g(1); return x; };', '');

-- the memory setting
SHOW quarvel.diff_memory;

-- a declaration of other columns is refused
CREATE FUNCTION df_bad(text, text) RETURNS TABLE (n integer, action integer)
AS 'quarvel', 'parse_diff' LANGUAGE C STRICT;
SELECT * FROM df_bad('', '');
DROP FUNCTION df_bad;

-- ---------------------------------------------------------------------
-- Declarations, and the updates from 1.5 and from 1.0
-- ---------------------------------------------------------------------
DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION '1.6';
CREATE TABLE df_declared AS
SELECT p.proname, pg_get_function_arguments(p.oid) AS args, pg_get_function_result(p.oid) AS result,
       p.prosrc, p.provolatile, p.proparallel, p.proisstrict, p.proretset, p.procost, p.prorows
FROM pg_proc p JOIN pg_depend d ON d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e'
JOIN pg_extension x ON x.oid = d.refobjid AND x.extname = 'quarvel';
SELECT proname, args, result, provolatile, proparallel, proisstrict, proretset, procost, prorows
FROM df_declared WHERE proname IN ('parse_diff', 'parse_mapping') ORDER BY proname;

DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION '1.5';
SELECT to_regproc('parse_diff') IS NULL AS no_diff_in_15;
ALTER EXTENSION quarvel UPDATE TO '1.6';
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
-- the same declarations as a new install
SELECT p.proname
FROM pg_proc p JOIN pg_depend d ON d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e'
JOIN pg_extension x ON x.oid = d.refobjid AND x.extname = 'quarvel'
WHERE (p.proname, pg_get_function_arguments(p.oid), pg_get_function_result(p.oid), p.prosrc,
       p.provolatile, p.proparallel, p.proisstrict, p.proretset, p.procost, p.prorows)
      NOT IN (SELECT proname, args, result, prosrc, provolatile, proparallel, proisstrict, proretset,
                     procost, prorows FROM df_declared);
SELECT n, action, nodename FROM parse_diff('int f(int x;) { g(1); return x; };', 'int f(int y;) { g(1); return y; };');

DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION '1.0';
ALTER EXTENSION quarvel UPDATE TO '1.6';
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
SELECT p.proname
FROM pg_proc p JOIN pg_depend d ON d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e'
JOIN pg_extension x ON x.oid = d.refobjid AND x.extname = 'quarvel'
WHERE (p.proname, pg_get_function_arguments(p.oid), pg_get_function_result(p.oid), p.prosrc,
       p.provolatile, p.proparallel, p.proisstrict, p.proretset, p.procost, p.prorows)
      NOT IN (SELECT proname, args, result, prosrc, provolatile, proparallel, proisstrict, proretset,
                     procost, prorows FROM df_declared);
SELECT count(*) AS pairs FROM parse_mapping('int f(int x;) { g(1); return x; };', 'int f(int y;) { g(1); return y; };');

-- the database as the test found it
DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION :'found_version';
DROP TABLE df_pair, df_declared;
SELECT * FROM qv_changes();
