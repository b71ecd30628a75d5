-- Structural search (1.2): parse_tree's descendants, field and operator,
-- the same in parse_tree_json, parse_match and parse_matches with the
-- pattern language, and the updates to 1.2.

SELECT qv_mark();
-- the version the test finds, put back at the end
SELECT extversion AS found_version FROM pg_extension WHERE extname = 'quarvel' \gset

-- ---------------------------------------------------------------------
-- Fields and operators: every rule of the grammar once
-- ---------------------------------------------------------------------
-- two functions (fndeflst item and rest), a parameter without and a
-- declaration with a value, the three kinds of statement, calls with both
-- kinds of constant, both operators and the three unary exprs, the three
-- types
SELECT id, nodename, content, parent, descendants, field, operator
FROM parse_tree($$int f(int x;) { g(1); int y = 2;; loop h('s'); end; return x * 2 / k(3); };
void m(float z;) { n(3); return z; };$$);

-- ---------------------------------------------------------------------
-- descendants: the subtree is the id range id - descendants .. id
-- ---------------------------------------------------------------------
CREATE TABLE mt_source (name text PRIMARY KEY, src text NOT NULL);
INSERT INTO mt_source VALUES
    ('accepted', E'int f(int x;) {\n  log(1);\n  loop\n    log(2);\n    loop log(3); end;\n    g(4);\n  end;\n  int y = 0;;\n  return f(2) * x / 0;
};\nvoid main(float z;) { f(1); return z; };'),
    ('nested', 'int f(int x;) { loop loop loop g(1); end; end; h(2); end; return x; };'),
    ('rejected after a call', 'int f(int x;) { g(1); h(2) return x; };'),
    ('rejected in a head', 'int f(int x; { g(1); return x; };'),
    ('rejected at the end', 'int f(int x;) { log(1); loop log(2); end; return x;');

-- the nodes below each node, by following parent links up from every node
CREATE TABLE mt_below AS
WITH RECURSIVE t AS (SELECT s.name, p.* FROM mt_source s, parse_tree(s.src) p),
     up (name, id, anc) AS (
         SELECT name, id, parent FROM t WHERE parent >= 0
         UNION ALL
         SELECT up.name, up.id, t.parent FROM up JOIN t ON t.name = up.name AND t.id = up.anc
         WHERE t.parent >= 0)
SELECT t.name, t.id, t.descendants,
       (SELECT count(*) FROM up WHERE up.name = t.name AND up.anc = t.id) AS below,
       (SELECT coalesce(bool_and(up.id BETWEEN t.id - t.descendants AND t.id), true)
        FROM up WHERE up.name = t.name AND up.anc = t.id) AS in_range,
       NULL::boolean AS exact_range
FROM t;
-- the nodes below lie in the range and are as many as it holds: they are the range
UPDATE mt_below SET exact_range = in_range AND below = descendants;
-- descendants counts the nodes below in every program; the range is exact
-- for every node of an accepted program, and in a rejected one for the
-- nodes that hold no leftover token
SELECT name, bool_and(descendants = below) AS counts, bool_and(exact_range) AS ranges,
       string_agg(id::text, ',' ORDER BY id) FILTER (WHERE NOT exact_range) AS not_exact
FROM mt_below GROUP BY name ORDER BY name;

-- ---------------------------------------------------------------------
-- parse_tree_json: 1.1's document plus field, descendants and operator
-- ---------------------------------------------------------------------
CREATE FUNCTION mt_json11(text) RETURNS jsonb AS '$libdir/quarvel', 'parse_tree_json'
LANGUAGE C STRICT IMMUTABLE;
CREATE FUNCTION mt_strip(j jsonb) RETURNS jsonb LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE jsonb_typeof(j)
        WHEN 'object' THEN (SELECT coalesce(jsonb_object_agg(k, mt_strip(v)), '{}')
                            FROM jsonb_each(j) e(k, v)
                            WHERE k NOT IN ('field', 'descendants', 'operator'))
        WHEN 'array' THEN (SELECT coalesce(jsonb_agg(mt_strip(v) ORDER BY n), '[]')
                           FROM jsonb_array_elements(j) WITH ORDINALITY a(v, n))
        ELSE j END
$$;
SELECT s.name,
       mt_strip(d) = mt_json11(s.src) AS rest_as_in_1_1,
       d = d::text::jsonb AND pg_column_size(d) = pg_column_size(d::text::jsonb) AS as_the_server_lays_it,
       (SELECT bool_and(n->>'field' IS NOT DISTINCT FROM t.field
                        AND (n->>'descendants')::int = t.descendants
                        AND n->>'operator' IS NOT DISTINCT FROM t.operator
                        AND (n ? 'field') = (t.field IS NOT NULL)
                        AND (n ? 'operator') = (t.operator IS NOT NULL))
          FROM jsonb_path_query(d, 'strict $.** ? (exists(@.nodename))') n
          JOIN parse_tree(s.src) t ON t.id = (n->>'id')::int) AS same_as_rows
FROM (SELECT name, src, parse_tree_json(src) AS d FROM mt_source) s
ORDER BY s.name;

-- ---------------------------------------------------------------------
-- parse_match: patterns against the matches they find
-- ---------------------------------------------------------------------
-- a match as one line: number, node, and each capture as name=node, a
-- node as nodename[:content]@line:col, an array in brackets
CREATE FUNCTION mt_node(n jsonb) RETURNS text LANGUAGE sql IMMUTABLE AS $$
    SELECT (n->>'nodename') || coalesce(':' || (n->>'content'), '')
           || '@' || (n->>'start_line') || ':' || (n->>'start_col')
$$;
CREATE FUNCTION mt_show(src text, pattern text) RETURNS SETOF text LANGUAGE sql AS $$
    SELECT m.match || ' ' || m.nodename || coalesce(':' || nullif(m.content, '--'), '')
           || '@' || m.start_line || ':' || m.start_col || '-' || m.end_line || ':' || m.end_col
           || coalesce(' ' || (SELECT string_agg(k || '=' ||
                           CASE WHEN jsonb_typeof(v) = 'array'
                                THEN '[' || coalesce((SELECT string_agg(mt_node(e), ' ' ORDER BY i)
                                                      FROM jsonb_array_elements(v) WITH ORDINALITY a(e, i)), '') || ']'
                                ELSE mt_node(v) END, ' ' ORDER BY k)
                        FROM jsonb_each(m.captures) c(k, v)), '')
    FROM parse_match(src, pattern) m ORDER BY m.match
$$;

CREATE TABLE mt_case (n serial, what text, pattern text, source text DEFAULT 'accepted');
INSERT INTO mt_case (what, pattern) VALUES
    ('a kind', '(fnCall)'),
    ('a leaf''s text', '(ID "log")'),
    ('_ with a text', '(_ "0")'),
    ('a field', '(fnCall callee: (ID "log") @name) @call'),
    ('a descendant: two calls in the outer loop are two matches', '(loopStmt ... (fnCall callee: (ID "log")) @call)'),
    ('without a capture: one match a loop', '(loopStmt ... (fnCall callee: (ID "log")))'),
    ('children in order, others between', '(fndef (type) @t (stmtLst) @body)'),
    ('children out of order match nothing', '(fndef (stmtLst) (type))'),
    ('!field', '(varDecl !value) @decl'),
    ('? gives an array, empty or of one', '(varDecl name: (ID) @n value: (const)? @v)'),
    ('* under ...: every call in one match', '(fndef name: (ID) @f body: (stmtLst ... (fnCall callee: (ID) @callee)*))'),
    ('+ needs one', '(fndef name: (ID) @f body: (stmtLst ... (loopStmt)+ @loops))'),
    ('_ as a child', '(expr _ @l _ @r)'),
    ('alternatives', '(fnCall argument: (const [(INTCONST "1") (INTCONST "3")] @arg))'),
    ('alternatives at the top', '[(loopStmt) (varDecl value: (_))] @x'),
    ('#eq? with a text', '(fnCall callee: (ID) @c) (#eq? @c "g")'),
    ('#not-eq?', '(fnCall callee: (ID) @c) (#not-eq? @c "log")'),
    ('#eq? of two captures: a function that calls itself in its result',
     '(fndef name: (ID) @f result: (expr ... (fnCall callee: (ID) @g))) (#eq? @f @g)'),
    ('#not-eq? of two captures', '(fndef name: (ID) @f ... (fnCall callee: (ID) @g)) (#not-eq? @f @g)'),
    ('#match?', '(fnCall callee: (ID) @c) (#match? @c "^(lo|f)")'),
    ('#operator?', '(expr) @e (#operator? @e "*")'),
    ('divisions by a constant zero', '(expr left: (_) right: (expr (const (INTCONST "0")))) @e (#operator? @e "/")'),
    ('nested loops, outer first', '(loopStmt ... (loopStmt) @inner) @outer'),
    ('a predicate over an array: every node', '(fndef name: (ID) @f ... (fnCall callee: (ID) @c)*) (#match? @c "^[a-z]+$")'),
    ('a name absent from the source', '(fnCall callee: (ID "nowhere"))'),
    ('comments and blanks', E'(fnCall ; a call\n   callee: (ID "g"))  ; of g');
INSERT INTO mt_case (what, pattern, source) VALUES
    ('a forest: the nodes made before the error', '(fnCall callee: (ID) @c)', 'rejected after a call'),
    ('a forest: a loop the parser finished', '(loopStmt ... (fnCall callee: (ID "log")) @call)', 'rejected at the end'),
    ('a forest: leftover leaves', '(ID) @id', 'rejected in a head'),
    ('nested: loops whose first statement is a loop', '(loopStmt body: (stmtLst item: (stmt (loopStmt))))', 'nested'),
    ('nested: every loop with its inner loops', '(loopStmt ... (loopStmt)* @inner) @loop', 'nested');

SELECT c.n, c.what, c.pattern, m AS matches
FROM mt_case c JOIN mt_source s ON s.name = c.source
LEFT JOIN LATERAL mt_show(s.src, c.pattern) m ON true
ORDER BY c.n, m;

-- the whole token, not the 253-byte cut of the content column
SELECT count(*) AS long_name
FROM parse_match('int f(int x;) { ' || repeat('a', 300) || '(1); return x; };',
                 '(fnCall callee: (ID "' || repeat('a', 300) || '"))');
SELECT count(*) AS cut_name
FROM parse_match('int f(int x;) { ' || repeat('a', 300) || '(1); return x; };',
                 '(fnCall callee: (ID "' || repeat('a', 253) || '"))');

-- parse_matches says whether parse_match finds anything, for every case
SELECT bool_and(parse_matches(s.src, c.pattern)
                = EXISTS (SELECT 1 FROM parse_match(s.src, c.pattern))) AS same_answer,
       count(*) FILTER (WHERE parse_matches(s.src, c.pattern)) AS matching
FROM mt_case c JOIN mt_source s ON s.name = c.source;

-- a pattern that changes from row to row is compiled for each
SELECT p, parse_matches(s.src, p)
FROM mt_source s, unnest(ARRAY['(loopStmt)', '(ID "h")', '(loopStmt)', '(ID "zz")']) WITH ORDINALITY u(p, o)
WHERE s.name = 'nested' ORDER BY o;

-- in WHERE and in a partial index
CREATE TABLE mt_program AS SELECT row_number() OVER (ORDER BY name) AS id, src FROM mt_source;
CREATE INDEX mt_loops ON mt_program (id) WHERE parse_matches(src, '(loopStmt)');
SET enable_seqscan = off;
EXPLAIN (COSTS OFF) SELECT id FROM mt_program WHERE parse_matches(src, '(loopStmt)');
SELECT id FROM mt_program WHERE parse_matches(src, '(loopStmt)') ORDER BY id;
RESET enable_seqscan;
DROP INDEX mt_loops;

SELECT (SELECT count(*) FROM parse_match(NULL, '(ID)')) AS null_source_rows,
       parse_matches('x', NULL) IS NULL AS null_pattern;

-- ---------------------------------------------------------------------
-- Random patterns: no error but 42601, and parse_matches says whether
-- parse_match finds anything
-- ---------------------------------------------------------------------
CREATE FUNCTION mt_random_pattern(d int) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  kinds text[] := ARRAY['_', 'fnCall', 'ID', 'expr', 'loopStmt', 'stmtLst', 'stmt', 'const', 'INTCONST', 'fndef', 'varDecl', 'type'];
  fields text[] := ARRAY['callee', 'argument', 'left', 'right', 'body', 'item', 'rest', 'name', 'type', 'value', 'result', 'parameter'];
  k text; s text; r float := random();
BEGIN
  IF d > 3 OR r < 0.15 THEN RETURN '_' || CASE WHEN random() < 0.3 THEN ' @a' ELSE '' END; END IF;
  IF r < 0.25 THEN RETURN '[' || mt_random_pattern(d + 1) || ' ' || mt_random_pattern(d + 1) || ']' || CASE WHEN random() < 0.3 THEN ' @b' ELSE '' END; END IF;
  k := kinds[1 + floor(random() * 12)::int];
  IF k IN ('ID', 'INTCONST') THEN
    RETURN '(' || k || CASE WHEN random() < 0.5 THEN ' "' || (ARRAY['log','g','0','1','x','f'])[1 + floor(random()*6)::int] || '"' ELSE '' END || ')'
           || CASE WHEN random() < 0.4 THEN ' @a' ELSE '' END;
  END IF;
  s := '(' || k;
  FOR i IN 1..floor(random() * 4)::int LOOP
    IF random() < 0.1 THEN s := s || ' !' || fields[1 + floor(random() * 12)::int]; CONTINUE; END IF;
    s := s || ' ' || CASE WHEN random() < 0.3 THEN '... ' ELSE '' END
           || CASE WHEN random() < 0.3 THEN fields[1 + floor(random() * 12)::int] || ': ' ELSE '' END
           || mt_random_pattern(d + 1) || (ARRAY['', '', '', '?', '*', '+'])[1 + floor(random() * 6)::int]
           || CASE WHEN random() < 0.3 THEN ' @c' ELSE '' END;
  END LOOP;
  RETURN s || ')' || CASE WHEN random() < 0.3 THEN ' @a' ELSE '' END;
END $$;
DO $$
DECLARE
  srcs text[] := ARRAY['int f(int x;) { log(1); loop log(2); loop log(3); end; end; int y = 0;; return f(2) * x / 0; }; void g(float z = 1;) { h(1); return g(0) / z; };',
                       'int f(int x;) { g(1); h(2) return x; };', 'int f(int x; { g(1);', '', 'int f', 'int f(int x;) { loop loop g(1); end; end;'];
  p text; ok int := 0; bad int := 0; other int := 0; n bigint := 0; m int; b bool;
BEGIN
  PERFORM setseed(0.17);
  FOR i IN 1..2000 LOOP
    p := mt_random_pattern(0);
    IF random() < 0.2 THEN p := p || ' (#match? @a "^[a-z]")'; END IF;
    IF random() < 0.1 THEN p := p || ' (#eq? @a @c)'; END IF;
    BEGIN
      FOR k IN 1..array_length(srcs, 1) LOOP
        b := parse_matches(srcs[k], p);
        SELECT count(*) INTO m FROM parse_match(srcs[k], p);
        IF b <> (m > 0) THEN RAISE EXCEPTION 'disagree on % %: % %', k, p, b, m; END IF;
        n := n + m;
      END LOOP;
      ok := ok + 1;
    EXCEPTION WHEN syntax_error THEN bad := bad + 1;
    END;
  END LOOP;
  RAISE NOTICE 'patterns % (not patterns %), matches %', ok, bad, n;
END $$;

-- ---------------------------------------------------------------------
-- Patterns that are no patterns: 42601, where and what was expected
-- ---------------------------------------------------------------------
CREATE FUNCTION mt_error(pattern text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    PERFORM parse_matches('int f(int x;) { g(1); return x; };', pattern);
    RETURN 'no error';
EXCEPTION WHEN OTHERS THEN
    RETURN SQLSTATE || ': ' || SQLERRM;
END $$;
SELECT p AS pattern, mt_error(p) AS error
FROM unnest(ARRAY[
    '',
    '   ; only a comment',
    'fnCall',
    '(fnCall',
    '(fncall)',
    '(fnCall calee: (ID))',
    '(fnCall) @c (#eq? @d "g")',
    '(fnCall "g")',
    '(ID (const))',
    '(ID "g',
    '(ID "g\q")',
    '(fnCall) (ID)',
    '(#eq? @a "g")',
    '(fnCall) @c (#same? @c "g")',
    '(fnCall) @c (#eq? @c)',
    '(expr) @e (#operator? @e "+")',
    '(fnCall)*',
    '(fnCall !)',
    '(fnCall) @',
    '(fnCall callee:)',
    '[]',
    E'(fnCall\n  calee: (ID))',
    '(ID "é") (#eq? @x "y")',
    '(fnCall callee: (ID) @c) (#match? @c "(")'
]) WITH ORDINALITY u(p, o) ORDER BY o;

-- declarations the functions do not return are refused
CREATE FUNCTION mt_bad_match(text, text) RETURNS TABLE (match integer, id integer)
AS '$libdir/quarvel', 'parse_match' LANGUAGE C STRICT;
SELECT * FROM mt_bad_match('int f(int x;) { g(1); return x; };', '(ID)');
CREATE FUNCTION mt_bad_matches(text, text) RETURNS integer
AS '$libdir/quarvel', 'parse_matches' LANGUAGE C STRICT;
SELECT mt_bad_matches('int f(int x;) { g(1); return x; };', '(ID)');
CREATE FUNCTION mt_bad_tree(text) RETURNS TABLE (id integer, version integer, refversion integer,
    op char(1), content text, nodename text, nextsibling integer, parent integer, depth integer,
    start_line integer, start_col integer, end_line integer, end_col integer, descendants integer)
AS '$libdir/quarvel', 'parse_tree' LANGUAGE C STRICT;
SELECT count(*) FROM mt_bad_tree('int f(int x;) { g(1); return x; };');

-- ---------------------------------------------------------------------
-- Quantifiers are possessive: they take every node that fits and give
-- none back
-- ---------------------------------------------------------------------
-- a stmtLst's children are its stmt and the rest of the list: (stmt)*
-- takes the stmt, and the (stmt) after it finds none left
SELECT p AS pattern, count(m.match) AS matches
FROM mt_source s, unnest(ARRAY[
    '(stmtLst (stmt)* (stmt))',
    '(stmtLst (stmt) (stmt)*)',
    '(stmtLst (stmt)? (stmtLst))',
    '(stmtLst (stmt)+ (stmtLst))',
    '(fndef ... (fnCall)* @calls ... (fnCall) @call)'
]) WITH ORDINALITY u(p, o)
LEFT JOIN LATERAL parse_match(s.src, p) m ON true
WHERE s.name = 'accepted' GROUP BY p, o ORDER BY o;

-- ways that bind the same nodes are one match: log(3) lies inside two
-- loops of f, so the pattern fits it two ways
SELECT m.match, m.captures->'c'->>'start_line' AS line
FROM mt_source s, parse_match(s.src, '(fndef ... (loopStmt ... (fnCall callee: (ID "log") @c)))') m
WHERE s.name = 'accepted' ORDER BY m.match;

-- #eq? and #not-eq? between two captures hold for every pair of their
-- nodes: the same matches as the pattern without the predicate, filtered
-- in SQL
CREATE FUNCTION mt_texts(captures jsonb, name text) RETURNS text[] LANGUAGE sql AS $$
    SELECT CASE jsonb_typeof(captures->name)
        WHEN 'array' THEN ARRAY(SELECT coalesce(e->>'content', '--') FROM jsonb_array_elements(captures->name) e)
        WHEN 'object' THEN ARRAY[coalesce(captures->name->>'content', '--')]
        ELSE '{}' END
$$;
SELECT p AS pattern, pred,
       (SELECT count(*) FROM mt_source s, parse_match(s.src, p || ' (' || pred || ' @a @b)')) AS by_predicate,
       (SELECT count(*) FROM mt_source s, parse_match(s.src, p) m
        WHERE NOT EXISTS (SELECT 1 FROM unnest(mt_texts(m.captures, 'a')) x, unnest(mt_texts(m.captures, 'b')) y
                          WHERE (x = y) = (pred = '#not-eq?'))) AS by_sql
FROM unnest(ARRAY[
    '(fndef name: (ID) @a ... (fnCall callee: (ID) @b)*)',
    '(fndef ... (ID)* @a ... (fnCall callee: (ID) @b))',
    '(stmtLst ... (ID)* @a ... (INTCONST)* @b)',
    '(fnCall callee: (ID) @a) @b',
    '(fndef ... (fnCall callee: (ID) @a)* ... (fnCall callee: (ID) @b)*)'
]) WITH ORDINALITY u(p, o), unnest(ARRAY['#eq?', '#not-eq?']) pred
ORDER BY o, pred;

-- ---------------------------------------------------------------------
-- Limits: captures, the chain of patterns, the matcher's memory
-- ---------------------------------------------------------------------
-- at most 100 captures written (a name written twice counts twice), a
-- chain of at most 1,000 patterns (inside or after one another; the
-- alternatives of [...] count as their longest): 54000 past them
SELECT what, mt_error(p) AS error
FROM (VALUES
    ('100 captures', '(_) ' || repeat('@c ', 100)),
    ('101 captures', '(_) ' || repeat('@c ', 101)),
    ('101 names', '(_) ' || (SELECT string_agg('@c' || i, ' ') FROM generate_series(1, 101) i)),
    ('1,000 patterns one inside another', repeat('(_ ', 999) || '_' || repeat(')', 999)),
    ('1,001 patterns one inside another', repeat('(_ ', 1000) || '_' || repeat(')', 1000)),
    ('1,001 patterns after one another', '(_ ' || repeat('... (_) ', 1000) || ')'),
    ('5,000 alternatives', '(fnCall callee: [' || repeat('(ID "a") ', 4999) || '(ID "g")])')
) v(what, p);
SELECT parse_matches('', '(_) ' || repeat('@c ', 101));
SELECT parse_matches('', '(_ ' || repeat('... (_) ', 1000) || ')');

-- the matcher's memory: its state and the matches of the node being tried
SHOW quarvel.match_memory;
SET quarvel.match_memory = 256;
SELECT count(*) FROM mt_source s, parse_match(s.src, '(_ ... (_) @a ... (_) @b)') WHERE s.name = 'accepted';
SELECT count(*) AS pairs_in_loops FROM mt_source s, parse_match(s.src, '(loopStmt ... (_) @a ... (_) @b)')
WHERE s.name = 'accepted';
-- a statement that fails leaves no memory of the matcher behind
SELECT count(*) AS contexts FROM pg_backend_memory_contexts WHERE name LIKE 'quarvel match%';
RESET quarvel.match_memory;
SELECT count(*) AS pairs FROM mt_source s, parse_match(s.src, '(_ ... (_) @a ... (_) @b)') WHERE s.name = 'accepted';

-- ---------------------------------------------------------------------
-- Updates: 1.1 to 1.2, and 1.0 to 1.2 through 1.1
-- ---------------------------------------------------------------------
-- the declarations of a new 1.2
DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION '1.2';
CREATE TABLE mt_declared AS
SELECT p.proname, pg_get_function_arguments(p.oid) AS args, pg_get_function_result(p.oid) AS result,
       p.prosrc, p.provolatile, p.proparallel, p.proisstrict, p.proretset
FROM pg_proc p JOIN pg_depend d ON d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e'
JOIN pg_extension x ON x.oid = d.refobjid AND x.extname = 'quarvel';
SELECT proname, args, result, prosrc, provolatile, proparallel, proisstrict, proretset
FROM mt_declared WHERE proname ~ '^parse_' ORDER BY proname;

DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION '1.1';
-- a view over 1.1's parse_tree stops the update, which changes nothing
CREATE VIEW mt_tree_view AS SELECT t.* FROM parse_tree('int f(int x;) { g(1); return x; };') t;
ALTER EXTENSION quarvel UPDATE TO '1.2';
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
SELECT count(*) AS nodes, count(*) FILTER (WHERE nodename = 'fnCall') AS calls FROM mt_tree_view;
SELECT to_regproc('parse_match') IS NULL AS no_match;
DROP VIEW mt_tree_view;
ALTER EXTENSION quarvel UPDATE TO '1.2';
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
SELECT id, descendants, field FROM parse_tree('int f(int x;) { g(1); return x; };') WHERE id >= 15;
SELECT count(*) AS matches FROM parse_match('int f(int x;) { g(1); return x; };', '(fnCall)');

DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION '1.0';
ALTER EXTENSION quarvel UPDATE TO '1.2';
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
-- the same declarations as a new install
SELECT p.proname, pg_get_function_result(p.oid) AS result, p.prosrc
FROM pg_proc p JOIN pg_depend d ON d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e'
JOIN pg_extension x ON x.oid = d.refobjid AND x.extname = 'quarvel'
WHERE (p.proname, pg_get_function_arguments(p.oid), pg_get_function_result(p.oid), p.prosrc,
       p.provolatile, p.proparallel, p.proisstrict, p.proretset)
      NOT IN (SELECT proname, args, result, prosrc, provolatile, proparallel, proisstrict, proretset
              FROM mt_declared);
SELECT count(*) AS functions FROM mt_declared;
SELECT count(*) AS matches FROM parse_match('int f(int x;) { g(1); return x; };', '(fnCall)');

-- the database as the test found it: the version it found, none of the
-- tables and functions above
DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION :'found_version';
SELECT extversion = :'found_version' AS found_version FROM pg_extension WHERE extname = 'quarvel';
DROP TABLE mt_source, mt_below, mt_case, mt_program, mt_declared;
DROP FUNCTION mt_json11, mt_strip, mt_node, mt_show, mt_random_pattern, mt_error, mt_texts, mt_bad_match,
    mt_bad_matches, mt_bad_tree;
SELECT * FROM qv_changes();
