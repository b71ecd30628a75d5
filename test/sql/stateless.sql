-- The functions of one program text: parse_tree, parse_check and
-- parse_tree_json.  What they return for a table of sources, that their
-- first eight columns are the cycle's rows, the four uses a stateless
-- function has in SQL, and that they leave the cycle alone.
SELECT qv_mark();
SELECT extversion AS found_version FROM pg_extension WHERE extname = 'quarvel' \gset

-- All of it against version 1.1's declarations, which the module serves
-- byte for byte as 1.1 did (1.2's additions: match.sql)
DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION '1.1';

-- ---------------------------------------------------------------------
-- The sources
-- ---------------------------------------------------------------------
CREATE TABLE sl_source (name text PRIMARY KEY, src text NOT NULL);
INSERT INTO sl_source VALUES
    ('a01 worked example', $$int f(int x;) { g('hi'); return x * 2; };$$),
    -- tabs and line feeds; the program does not start at line 1, column 1
    ('a02 lines and tabs', E'\n  int f(int x;)\n{\n\tg(1);\n\tloop h(2); end;\n\treturn a * b / c;\n};\n'),
    ('a03 three functions', $$int a(int x;) { g(1); return 1; }; void b(int x;) { g(1); return 2; }; float c(int x;) { g(1); return 3; };$$),
    ('a04 declarations', $$void main(float x = 5;) { int z;; float w = 'q';; run(0); return x; };$$),
    ('a05 nested loops', E'int f(int x;) {\n loop\n  loop g(1); end;\n  h(2);\n end;\n return x;\n};'),
    -- bytes that start no token, the cycle would echo them
    ('a06 stray bytes', E'int f(int x;) { g(1); return x; }; #@$\\"?_!~'),
    -- bytes above 127 start no token; columns count bytes
    ('a07 high bytes', $$int f(int x;) { g(1); return é x; };$$),
    ('a08 long identifier', 'int f(int x;) { g(1); return ' || repeat('z', 300) || '; };'),
    ('a09 long string', $$int f(int x;) { g('$$ || repeat('s', 400) || $$'); return x; };$$),
    ('a10 expression', $$int f(int x;) { g(1); return g(2) * 'w' / 7 * k(3); };$$),
    -- rejected: at a token, at the end of the text, at a "." of the text
    ('r01 empty', ''),
    ('r02 blanks only', E' \n\t\n'),
    ('r03 token on line 3', E'int f(int x;) {\n  g(1);\n  x return; };'),
    ('r04 no closing semicolon', 'int f(int x;) { g(1); return x; }'),
    ('r05 end inside a definition', 'int f'),
    ('r06 two parameters', $$int f(int x; int y;) { g(1); return x; };$$),
    ('r07 call with a name', $$int f(int x;) { g(x); return x; };$$),
    ('r08 second end mark', $$int f(int x;) { g(1); return x; }; .$$),
    ('r09 end mark inside', $$int f(int x;) . { g(1); return x; };$$),
    ('r10 long token at fault', 'int f(int x;) { g(1); return x ' || repeat('y', 60) || '; };'),
    ('r11 trailing line feed', E'int f(int x;) { g(1);\n'),
    ('r12 after high bytes', $$int f(int x;) { g(1); é é x; };$$),
    -- the parser's stack: 4995 statements fit, 4996 do not; 4994
    -- functions fit, 4995 not; 4995 operands fit, 4996 not
    ('s01 4995 statements', qv_deep('statements', 4995)),
    ('s02 4996 statements', qv_deep('statements', 4996)),
    ('s03 4994 functions', qv_deep('functions', 4994)),
    ('s04 4995 functions', qv_deep('functions', 4995)),
    ('s05 4995 operands', qv_deep('operands', 4995)),
    ('s06 4996 operands', qv_deep('operands', 4996)),
    ('s07 4996 statements on lines', qv_deep('statements', 4996, E'\n'));

-- parse_check: null when accepted, else why and where
SELECT name, parse_check(src) FROM sl_source ORDER BY name;

-- ---------------------------------------------------------------------
-- The first eight columns are the cycle's rows
-- ---------------------------------------------------------------------
-- the programs of the grammar and lexer tests, as they are there
CREATE TABLE sl_corpus (name text PRIMARY KEY, src text NOT NULL);
INSERT INTO sl_corpus VALUES
    ('g01', $$int f(int x;) { g(1); return a * b / c; };$$),
    ('g02', $$int f(int x;) { g(1); return a / b * c; };$$),
    ('g03', $$int f(int x;) { g(1); return g(2) * 'w' / 7; };$$),
    ('g04', $$void main(float x = 5;) { int z;; float w = 'q';; run(0); return x; };$$),
    ('g05', $$int f(int x;) { loop loop g(1); end; h(2); end; return x; };$$),
    ('g06', ''),
    ('g07', $$int f(int x;) { int z; return z; };$$),
    ('g08', $$int f(int x;) { return x; };$$),
    ('g09', $$int f(int x;) { g(x); return x; };$$),
    ('g10', $$int f(int x;) { loop end; return x; };$$),
    ('g11', $$int f(int x;) { g(1); return x; }$$),
    ('g12', $$int f(int x;) { g(1); return x y; };$$),
    ('g13', 'int f'),
    ('g14', $$int f(int x; int y;) { g(1); return x; };$$),
    ('g15', $$int f() { g(1); return x; };$$),
    ('g16', $$int f(int x;) { g(1); return x; }; .$$),
    ('g17', qv_deep('statements', 4995)),
    ('g18', qv_deep('statements', 4996)),
    ('g19', qv_deep('functions', 4994)),
    ('g20', qv_deep('functions', 4995)),
    ('g21', qv_deep('operands', 4995)),
    ('g22', qv_deep('operands', 4996)),
    ('l01', $$int int2(int loops;) { ends(1); Int(2); INT(3); returnx(4); return 0; };$$),
    ('l02', $$void f(float x;) { g('abc'); return 'a1'; };$$),
    ('l03', E'int\rf(int\x0bx;) {\x0cg(1); return x; };'),
    ('l04', E'int\tf(int\nx;)\n{\n\tg(1);\n\treturn x;\n};'),
    ('l05', E'int f(int x;) { g(1); return x; }; #@$\\"?_!~'),
    ('l06', $$int f(int x;) { g(-5); return x; };$$),
    ('l07', $$int f(int x;) { g(1); return xé; };$$),
    ('l08', $$int f(int x;) { g(1); return %d; };$$),
    ('l09', $$int f(int x;) { g(1); return x_y; };$$),
    ('l10', $$int f(int x;) { g('1a'); return x; };$$),
    ('l11', $$int f(int x;) { g('a_b'); return x; };$$),
    ('l12', $$int f(int x;) { g(''); return x; };$$),
    ('l13', $$int f(int x;) { g('ab); return x; };$$),
    ('l14', $$int f(int x;) { g(1); return 3.14; };$$),
    ('l15', E'int f(int x;) { g(1); return a  \t\n b; };'),
    ('l16', 'INT f(int x;) { g(1); return x; };'),
    ('l17', 'int f(int x;) { g(1); retURN x; };'),
    ('l18', $$int f(int x;) { g('hello'); return $$ || repeat('z', 300) || $$; };$$),
    ('l19', 'int f(int x;) { g(1); return ' || repeat('y', 300) || '; };');

-- parse_tree's first eight columns as the cycle's rows, in its order
CREATE FUNCTION sl_rows(src text) RETURNS qv_node[]
LANGUAGE sql AS $$
    SELECT coalesce(array_agg(ROW(t.id, t.version, t.refversion, t.op, t.content, t.nodename,
                                  t.nextsibling, t.parent)::qv_node ORDER BY t.ord), '{}')
    FROM parse_tree(src) WITH ORDINALITY AS t(id, version, refversion, op, content, nodename,
                                             nextsibling, parent, depth, start_line, start_col,
                                             end_line, end_col, ord)
$$;

-- for every program: the cycle's answer, its rows, and whether parse_tree
-- and parse_check say the same
SELECT s.name, c.result, cardinality(c.nodes) AS nodes,
       sl_rows(s.src) = c.nodes AS same_rows,
       (parse_check(s.src) IS NULL) = (c.result = 'OK') AS same_answer,
       (parse_tree_json(s.src)->>'result') = c.result AS same_json_answer
FROM (SELECT name, src FROM sl_source UNION ALL SELECT name, src FROM sl_corpus) s,
     LATERAL qv_cycle(s.src) c
ORDER BY s.name;

-- ---------------------------------------------------------------------
-- Depth and positions
-- ---------------------------------------------------------------------
-- byte offset (1-based) of the first byte of each line of each source
CREATE TABLE sl_line AS
SELECT s.name, l.n AS line,
       1 + coalesce(sum(octet_length(l.text) + 1) OVER (PARTITION BY s.name ORDER BY l.n
                    ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0)::int AS start
FROM sl_source s, regexp_split_to_table(s.src, E'\n') WITH ORDINALITY AS l(text, n);

-- every node of every source, with its first and last byte offset and the
-- bytes those positions cut out of the source
CREATE TABLE sl_node AS
SELECT s.name, t.*, f.start + t.start_col - 1 AS first, l.start + t.end_col - 1 AS last,
       substring(convert_to(s.src, 'UTF8') FROM f.start + t.start_col - 1
                 FOR l.start + t.end_col - f.start - t.start_col + 1) AS cut
FROM sl_source s CROSS JOIN LATERAL parse_tree(s.src) t
LEFT JOIN sl_line f ON f.name = s.name AND f.line = t.start_line
LEFT JOIN sl_line l ON l.name = s.name AND l.line = t.end_line
-- the two largest are left to the comparison with the cycle above
WHERE s.name NOT IN ('s03 4994 functions', 's04 4995 functions');
CREATE INDEX ON sl_node (name, id);

-- every position lies on a line of its source
SELECT count(*) AS nodes, count(*) FILTER (WHERE first IS NULL OR last IS NULL) AS off_the_lines
FROM sl_node;

-- What each kind of node spans: a leaf its token (the content is the
-- token, cut at 253 bytes); an interior node every token of its rule, so
-- fndef runs from its type keyword to its "}".  The patterns are anchored at
-- both ends of the cut text.
CREATE TABLE sl_shape (nodename text PRIMARY KEY, pattern text);
INSERT INTO sl_shape VALUES
    ('fndeflst', '^(int|void|float)\M.*;$'),
    ('fndef', '^(int|void|float)\M.*\}$'),
    ('type', '^(int|void|float)$'),
    ('varDecl', '^(int|void|float)\M.*;$'),
    ('stmtLst', ';$'),
    ('stmt', '(\)|;|\mend)$'),
    ('fnCall', '^[A-Za-z][A-Za-z0-9]*\s*\([^()]*\)$'),
    ('const', '^([0-9]+|''[A-Za-z][A-Za-z0-9]*'')$'),
    ('expr', '^[^;{}]*$'),
    ('loopStmt', '^loop\M.*\mend$'),
    ('START', '^(int|void|float)\M.*;$');

SELECT n.name,
       count(*) AS nodes,
       -- a leaf's cut is its token; content is its first 253 bytes
       bool_and(convert_from(n.cut, 'UTF8') LIKE n.content || '%'
                AND octet_length(n.content) = least(octet_length(n.cut), 253))
           FILTER (WHERE n.op = 'a') AS leaves,
       bool_and(convert_from(n.cut, 'UTF8') ~ p.pattern) FILTER (WHERE n.op = '-') AS interior,
       -- an accepted program's START runs from its first to its last token
       bool_and(convert_from(n.cut, 'UTF8') = substring(s.src FROM '(?:int|void|float)\M.*;'))
           FILTER (WHERE n.nodename = 'START') AS start_node,
       bool_and(n.first <= n.last) AS ordered,
       -- depth: one more than the parent's, 0 for a root
       bool_and(n.depth = coalesce(d.depth + 1, 0)) AS depth
FROM sl_node n JOIN sl_source s USING (name) LEFT JOIN sl_shape p USING (nodename)
LEFT JOIN sl_node d ON d.name = n.name AND d.id = n.parent
WHERE parse_check(s.src) IS NULL
GROUP BY n.name
ORDER BY n.name;

-- In accepted and rejected programs alike: a child lies within the node
-- that adopted it; only a leaf not yet adopted names an earlier node, the
-- one just before it; a sibling starts after the one that names it ends;
-- nothing reaches past the source text (the added "." is not part of it).
SELECT n.name,
       bool_and(p.first <= n.first AND n.last <= p.last) FILTER (WHERE n.parent > n.id) AS within_parent,
       bool_and(n.op = 'a' AND n.parent = n.id - 1) FILTER (WHERE n.parent BETWEEN 0 AND n.id) AS loose_leaves,
       bool_and(n.last < x.first) FILTER (WHERE x.id IS NOT NULL) AS before_sibling,
       max(n.last) <= octet_length(s.src) AS within_text,
       bool_and(convert_from(n.cut, 'UTF8') LIKE n.content || '%') FILTER (WHERE n.op = 'a') AS leaves
FROM sl_node n JOIN sl_source s USING (name)
LEFT JOIN sl_node p ON p.name = n.name AND p.id = n.parent
LEFT JOIN sl_node x ON x.name = n.name AND x.id = n.nextsibling
GROUP BY n.name, s.src
ORDER BY n.name;

-- The rows of a program on several lines, with what their positions cut
-- out of it (line feeds and tabs shown as \n and \t).
SELECT id, nodename, content, parent, depth, start_line, start_col, end_line, end_col,
       replace(replace(convert_from(cut, 'UTF8'), E'\n', '\n'), E'\t', '\t') AS cut
FROM sl_node WHERE name = 'a02 lines and tabs' ORDER BY id DESC;

-- A rejected program's forest: the unadopted leaves keep the node before
-- them as parent, the roots have depth 0.
SELECT id, op, content, nodename, nextsibling, parent, depth, start_line, start_col, end_line, end_col
FROM parse_tree(E'int f(int x;) {\n  g(1);\n  x return; };');

-- Columns count bytes: "x" after the two bytes of "é".
SELECT id, content, start_col, end_col FROM parse_tree($$int f(int x;) { g(1); return é x; };$$)
WHERE nodename = 'ID' ORDER BY id;

-- A long identifier: its content is cut at 253 bytes, its span is the
-- whole token.
SELECT id, length(content), start_col, end_col, end_col - start_col + 1 AS token_bytes
FROM parse_tree('int f(int x;) { g(1); return ' || repeat('z', 300) || '; };')
WHERE nodename = 'ID' AND content LIKE 'z%';

-- The stack limits: the deepest rows of the accepted program, and where
-- the rejected one stopped (its last leaf is the statement's "1").
SELECT max(depth), count(*) FILTER (WHERE parent = -1) AS roots, count(*)
FROM parse_tree(qv_deep('statements', 4995));
SELECT max(depth), count(*) FILTER (WHERE depth = 0) AS roots, count(*),
       (array_agg(content || ' ' || start_line || ':' || start_col ORDER BY id DESC))[1] AS last_leaf
FROM parse_tree(qv_deep('statements', 4996));

-- ---------------------------------------------------------------------
-- parse_tree_json
-- ---------------------------------------------------------------------
-- A whole document: the rejected "int f" (the leaf f hangs under the type
-- node made before it).
SELECT jsonb_pretty(parse_tree_json('int f'));
SELECT parse_tree_json('');

-- The document of every source, rebuilt from parse_tree's rows: children
-- along the nextsibling chains, each chain from a child no sibling names,
-- chains by the id of their first child; roots in ascending id order.
CREATE TYPE sl_row AS (id integer, op char(1), content text, nodename text, nextsibling integer,
                       parent integer, start_line integer, start_col integer,
                       end_line integer, end_col integer);
CREATE FUNCTION sl_json(t sl_row[], n integer) RETURNS jsonb
LANGUAGE plpgsql AS $$
DECLARE
    me sl_row;
    kids jsonb := '[]';
    placed integer[] := '{}';
    s integer;
    k integer;
BEGIN
    SELECT * INTO me FROM unnest(t) u WHERE u.id = n;
    FOR s IN SELECT u.id FROM unnest(t) u
             WHERE u.parent = n
               AND NOT EXISTS (SELECT 1 FROM unnest(t) v WHERE v.parent = n AND v.nextsibling = u.id)
             ORDER BY u.id LOOP
        k := s;
        WHILE k IS NOT NULL AND EXISTS (SELECT 1 FROM unnest(t) u WHERE u.id = k AND u.parent = n)
              AND NOT k = ANY (placed) LOOP
            placed := placed || k;
            kids := kids || jsonb_build_array(sl_json(t, k));
            SELECT u.nextsibling INTO k FROM unnest(t) u WHERE u.id = k;
        END LOOP;
    END LOOP;
    FOR k IN SELECT u.id FROM unnest(t) u WHERE u.parent = n AND NOT u.id = ANY (placed) ORDER BY u.id LOOP
        kids := kids || jsonb_build_array(sl_json(t, k));
    END LOOP;
    RETURN jsonb_build_object('id', me.id, 'nodename', me.nodename, 'op', me.op,
                              'start_line', me.start_line, 'start_col', me.start_col,
                              'end_line', me.end_line, 'end_col', me.end_col, 'children', kids)
        || CASE WHEN me.op = 'a' THEN jsonb_build_object('content', me.content) ELSE '{}' END;
END $$;
CREATE FUNCTION sl_document(src text) RETURNS jsonb
LANGUAGE sql AS $$
    WITH r AS (SELECT array_agg(ROW(id, op, content, nodename, nextsibling, parent, start_line,
                                    start_col, end_line, end_col)::sl_row) AS t
               FROM parse_tree(src)),
         roots AS (SELECT coalesce(jsonb_agg(sl_json(r.t, u.id) ORDER BY u.id), '[]') AS forest
                   FROM r, unnest(r.t) u WHERE u.parent = -1 OR u.parent <> ALL (SELECT id FROM unnest(r.t)))
    SELECT CASE WHEN parse_check(src) IS NULL
                THEN jsonb_build_object('result', 'OK', 'tree', roots.forest->0)
                ELSE jsonb_build_object('result', 'FAILED', 'forest', roots.forest, 'error',
                         jsonb_build_object('message', parse_check(src),
                                            'line', (regexp_match(parse_check(src), 'line (\d+)'))[1]::int,
                                            'col', (regexp_match(parse_check(src), 'column (\d+)'))[1]::int))
           END
    FROM roots
$$;
SELECT name, parse_tree_json(src) = sl_document(src) AS same_document
FROM sl_source WHERE name !~ '^s' ORDER BY name;
-- the stack-limit programs: the same counts of nodes and roots, and the
-- same error
SELECT name, d->>'result' AS result,
       (length(d::text) - length(replace(d::text, '"nodename": ', ''))) / 12 AS json_nodes,
       (SELECT count(*) FROM parse_tree(src)) AS tree_rows,
       jsonb_array_length(d->'forest') AS roots,
       d->'error' AS error, d#>>'{error,message}' = parse_check(src) AS same_message
FROM (SELECT name, src, parse_tree_json(src) AS d FROM sl_source WHERE name ~ '^s' OFFSET 0) s
ORDER BY name;

-- jsonpath over stored documents: the functions every program calls, the
-- line of each rejection, and the text of every fndef cut out of its source
CREATE TABLE sl_doc AS SELECT name, src, parse_tree_json(src) AS doc FROM sl_source WHERE name !~ '^s';
SELECT name, jsonb_path_query_array(doc, 'strict $.**?(@.nodename == "fnCall").children[0].content') AS calls
FROM sl_doc WHERE doc @? 'strict $.**?(@.nodename == "fnCall")' ORDER BY name;
SELECT name, doc #>> '{error,line}' AS line, doc #>> '{error,col}' AS col
FROM sl_doc WHERE doc @@ '$.result == "FAILED"' ORDER BY name;
-- programs that call h
SELECT name FROM sl_doc
WHERE doc @? 'strict $.**?(@.nodename == "fnCall" && @.children[0].content == "h")' ORDER BY name;
SELECT d.name, f.n,
       replace(replace(convert_from(substring(convert_to(d.src, 'UTF8') FROM a.start + (f.fn->>'start_col')::int - 1
                         FOR b.start + (f.fn->>'end_col')::int - a.start - (f.fn->>'start_col')::int + 1), 'UTF8'),
               E'\n', '\n'), E'\t', '\t') AS fndef
FROM sl_doc d,
     jsonb_path_query(d.doc, 'strict $.tree.**?(@.nodename == "fndef")') WITH ORDINALITY AS f(fn, n)
JOIN sl_line a ON a.line = (f.fn->>'start_line')::int
JOIN sl_line b ON b.line = (f.fn->>'end_line')::int
WHERE a.name = d.name AND b.name = d.name AND d.name IN ('a02 lines and tabs', 'a03 three functions')
ORDER BY d.name, f.n;

-- NULL in, NULL out (STRICT)
SELECT parse_check(NULL) IS NULL AS check_null, parse_tree_json(NULL) IS NULL AS json_null,
       (SELECT count(*) FROM parse_tree(NULL)) AS tree_rows;

-- ---------------------------------------------------------------------
-- The four uses: LATERAL, parallel plans, generated columns, indexes
-- ---------------------------------------------------------------------
-- 5,000 programs of several shapes and sizes; every tenth is rejected
CREATE TABLE sl_program AS
SELECT i AS id,
       CASE WHEN i % 10 = 0 THEN format('int f%s(int x;) { g(%s); return x; }', i, i)
            WHEN i % 10 = 5 THEN format(E'void p%s(float y;)\n{\n\tloop h(%s); k(''s%s''); end;\n\treturn y * q%s(1) / 2;\n};\n', i, i, i, i)
            WHEN i % 10 = 7 THEN repeat(format('int f%s(int x;) { g(%s); return x * %s; }; ', i, i, i % 97), i % 23 + 1)
            ELSE format('int f%s(int x;) { g(%s); int z = 3;; return x * z; };', i, i)
       END AS src
FROM generate_series(1, 5000) i;
ANALYZE sl_program;

-- LATERAL: the nodes of every program, and the rejected ones with where
SELECT count(*) AS nodes, count(DISTINCT p.id) AS programs, sum(t.depth) AS depth,
       count(*) FILTER (WHERE t.nodename = 'fndef') AS functions, max(t.end_line) AS last_line
FROM sl_program p, LATERAL parse_tree(p.src) t;
SELECT p.id, c.problem
FROM sl_program p, LATERAL (SELECT parse_check(p.src) AS problem) c
WHERE c.problem IS NOT NULL AND p.id <= 40 ORDER BY p.id;

-- Parallel: whether EXPLAIN ANALYZE reports launched workers
CREATE FUNCTION sl_workers(query text) RETURNS boolean
LANGUAGE plpgsql AS $$
DECLARE
    line text;
    launched integer := 0;
BEGIN
    FOR line IN EXECUTE 'EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) ' || query LOOP
        IF line ~ 'Workers Launched: \d+' THEN
            launched := launched + (regexp_match(line, 'Workers Launched: (\d+)'))[1]::int;
        END IF;
    END LOOP;
    RETURN launched > 0;
END $$;
-- the same three queries under a parallel plan (the workers do all the
-- work) and a serial one; each must show the same figures
CREATE TABLE sl_query (n integer, query text);
INSERT INTO sl_query VALUES
    (1, 'SELECT count(*), sum(t.depth), sum(t.start_line * 7 + t.start_col + t.end_line * 3 + t.end_col),
                sum(t.id), sum(t.parent), sum(length(t.content)), count(*) FILTER (WHERE t.op = ''a'')
         FROM sl_program p, LATERAL parse_tree(p.src) t'),
    (2, 'SELECT count(*), count(parse_check(src)), md5(string_agg(coalesce(parse_check(src), ''-''), '','' ORDER BY id))
         FROM sl_program'),
    (3, 'SELECT count(*), sum(pg_column_size(parse_tree_json(src))), md5(string_agg(parse_tree_json(src)::text, '','' ORDER BY id))
         FROM sl_program WHERE id % 3 = 0');
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
SET max_parallel_workers_per_gather = 2;
SET parallel_leader_participation = off;
SELECT n, sl_workers(query) AS workers_launched FROM sl_query ORDER BY n;
SELECT count(*), sum(t.depth), sum(t.start_line * 7 + t.start_col + t.end_line * 3 + t.end_col),
       sum(t.id), sum(t.parent), sum(length(t.content)), count(*) FILTER (WHERE t.op = 'a')
FROM sl_program p, LATERAL parse_tree(p.src) t;
SELECT count(*), count(parse_check(src)), md5(string_agg(coalesce(parse_check(src), '-'), ',' ORDER BY id))
FROM sl_program;
SELECT count(*), sum(pg_column_size(parse_tree_json(src))), md5(string_agg(parse_tree_json(src)::text, ',' ORDER BY id))
FROM sl_program WHERE id % 3 = 0;
SET max_parallel_workers_per_gather = 0;
SELECT n, sl_workers(query) AS workers_launched FROM sl_query ORDER BY n;
SELECT count(*), sum(t.depth), sum(t.start_line * 7 + t.start_col + t.end_line * 3 + t.end_col),
       sum(t.id), sum(t.parent), sum(length(t.content)), count(*) FILTER (WHERE t.op = 'a')
FROM sl_program p, LATERAL parse_tree(p.src) t;
SELECT count(*), count(parse_check(src)), md5(string_agg(coalesce(parse_check(src), '-'), ',' ORDER BY id))
FROM sl_program;
SELECT count(*), sum(pg_column_size(parse_tree_json(src))), md5(string_agg(parse_tree_json(src)::text, ',' ORDER BY id))
FROM sl_program WHERE id % 3 = 0;
RESET parallel_setup_cost;
RESET parallel_tuple_cost;
RESET min_parallel_table_scan_size;
RESET max_parallel_workers_per_gather;
RESET parallel_leader_participation;

-- Generated columns: stored at insert, recomputed at update
CREATE TABLE sl_stored (
    id integer PRIMARY KEY,
    src text NOT NULL,
    problem text GENERATED ALWAYS AS (parse_check(src)) STORED,
    tree jsonb GENERATED ALWAYS AS (parse_tree_json(src)) STORED
);
INSERT INTO sl_stored (id, src) SELECT id, src FROM sl_program WHERE id <= 30;
UPDATE sl_stored SET src = src || ';' WHERE id IN (10, 20);
UPDATE sl_stored SET src = replace(src, 'return', 'retrun') WHERE id = 3;
SELECT id, problem, tree->>'result' AS result,
       jsonb_path_query_array(tree, 'strict $.**?(@.nodename == "ID").content') AS names
FROM sl_stored WHERE id IN (3, 5, 10, 20, 30) ORDER BY id;
SELECT count(*), bool_and(problem IS NOT DISTINCT FROM parse_check(src)) AS problems,
       bool_and(tree = parse_tree_json(src)) AS trees
FROM sl_stored;

-- Expression indexes: a btree on parse_check and a GIN on the document;
-- the queries use them and find what a scan finds
CREATE INDEX sl_program_problem ON sl_program (parse_check(src));
CREATE INDEX sl_program_doc ON sl_program USING gin (parse_tree_json(src) jsonb_path_ops);
ANALYZE sl_program;
SET enable_seqscan = off;
EXPLAIN (COSTS OFF)
SELECT id FROM sl_program WHERE parse_check(src) = 'syntax error at line 1, column 39: unexpected end of text';
SELECT count(*), min(id), max(id) FROM sl_program WHERE parse_check(src) = 'syntax error at line 1, column 39: unexpected end of text';
EXPLAIN (COSTS OFF)
SELECT count(*) FROM sl_program WHERE parse_tree_json(src) @> '{"result": "FAILED"}';
SELECT count(*) FROM sl_program WHERE parse_tree_json(src) @> '{"result": "FAILED"}';
RESET enable_seqscan;
SET enable_indexscan = off;
SET enable_bitmapscan = off;
SELECT count(*), min(id), max(id) FROM sl_program WHERE parse_check(src) = 'syntax error at line 1, column 39: unexpected end of text';
SELECT count(*) FROM sl_program WHERE parse_tree_json(src) @> '{"result": "FAILED"}';
RESET enable_indexscan;
RESET enable_bitmapscan;

-- ---------------------------------------------------------------------
-- parse_tree_json's bytes and its limit
-- ---------------------------------------------------------------------
-- The document is jsonb's binary form as the server lays it out: read back
-- from its text by jsonb_in, it is the same datum byte for byte.  Over the
-- sources, the corpus, the programs above, and programs whose positions
-- cross the digit boundaries of a numeric (9999, 10000, 10001, ...) in
-- lines and in columns (long trees cross them in ids).  The cast takes a
-- jsonb's bytes as they are, for this comparison only.
CREATE TABLE sl_bytes AS
SELECT name, src FROM sl_source
UNION ALL SELECT name, src FROM sl_corpus
UNION ALL SELECT 'p' || id, src FROM sl_program WHERE id % 7 = 0
UNION ALL SELECT 'col ' || c, 'int f(int x;) { g(1); return ' || repeat('z', c - 29) || '; };'
          FROM unnest(ARRAY[9999, 10000, 10001, 10030, 19999, 20000, 100000, 123456]) c
UNION ALL SELECT 'line ' || l, repeat(E'\n', l - 1) || $$int f(int x;) { g('a'); return x; };$$
          FROM unnest(ARRAY[9999, 10000, 10001, 20000, 100001]) l
UNION ALL SELECT 'lines 20000', repeat(E'void f(int x;){\n' || repeat(E'g(1);\n', 1998) || E'return 1;};\n', 10);
BEGIN;
CREATE CAST (jsonb AS bytea) WITHOUT FUNCTION;
SELECT count(*) AS documents,
       count(*) FILTER (WHERE d::bytea = r::bytea) AS same_bytes,
       count(*) FILTER (WHERE d = r) AS equal,
       array_agg(name ORDER BY name) FILTER (WHERE d::bytea <> r::bytea) AS differ,
       sum(pg_column_size(d)) AS bytes
FROM (SELECT name, d, d::text::jsonb AS r
      FROM (SELECT name, parse_tree_json(src) AS d FROM sl_bytes OFFSET 0) s OFFSET 0) s;
ROLLBACK;
-- the positions at those boundaries: the first line, the last line, and
-- where the long name ends
SELECT name, d#>>'{tree,start_line}' AS start_line, d#>>'{tree,end_line}' AS end_line,
       jsonb_path_query_first(d, 'strict $.**?(@.content starts with "zz").end_col') AS name_end_col
FROM (SELECT name, parse_tree_json(src) AS d FROM sl_bytes WHERE name ~ '^(col|line)' OFFSET 0) s
ORDER BY split_part(name, ' ', 1), split_part(name, ' ', 2)::int;

-- A tree beyond what a jsonb value holds (268435455 bytes) is refused with
-- program_limit_exceeded before any of it is written; the backend goes on.
DO $$
DECLARE
    detail text;
BEGIN
    PERFORM parse_tree_json(repeat('void f(int x;){' || repeat('g(1);', 4000) || 'return 1;};', 80));
    RAISE NOTICE 'no error';
EXCEPTION WHEN program_limit_exceeded THEN
    GET STACKED DIAGNOSTICS detail = PG_EXCEPTION_DETAIL;
    RAISE NOTICE 'program_limit_exceeded: % (%)', SQLERRM, detail;
END $$;
SELECT parse_tree_json(repeat('void f(int x;){' || repeat('g(1);', 4000) || 'return 1;};', 80 + (random() * 0)::int)) IS NULL;
SELECT parse_tree_json('int f(int x;) { g(1); return x; };')->'tree'->>'nodename' AS next_call;

-- ---------------------------------------------------------------------
-- The cycle is left alone
-- ---------------------------------------------------------------------
-- The cycle's rows of a text as parse_tree gives them
CREATE FUNCTION sl_extract() RETURNS qv_node[]
LANGUAGE sql AS $$
    SELECT coalesce(array_agg(ROW(e.id, e.version, e.refversion, e.op, e.content, e.nodename,
                                  e.nextsibling, e.parent)::qv_node ORDER BY ord), '{}')
    FROM "extract"() WITH ORDINALITY AS e(id, version, refversion, op, content, nodename,
                                          nextsibling, parent, ord)
$$;

-- between two pieces of the text
SELECT genLexerStream('int f(int x;) { loop g(1);', ''::text) IS NOT NULL;
SELECT count(*), max(id), parse_check('void h(int y;) { k(2);'),
       parse_tree_json('float q(int z;) { m(3); return z; };')->'tree'->>'id'
FROM parse_tree(E'int a(int b;) { c(4); return b; }; #@');
SELECT genLexerStream('end; return x * 2; };', ''::text) IS NOT NULL;
-- between parse and "extract"
SELECT parse();
SELECT count(*), max(id), parse_check('int'), parse_tree_json('')->>'result'
FROM parse_tree(E'void h(int y;) {\n k(2); return y; };');
SELECT sl_extract() = sl_rows('int f(int x;) { loop g(1); end; return x * 2; };') AS rows_of_the_text,
       cardinality(sl_rows('int f(int x;) { loop g(1); end; return x * 2; };')) AS nodes;
-- the rows were delivered: the cycle is idle
SELECT * FROM "extract"();

-- a walking "extract"() with the three functions on each of its rows,
-- then the walk it leaves behind, once without them and once with
SELECT genLexerStream($$int f(int x;) { g('hi'); return x * 2; };$$, ''::text) IS NOT NULL;
SELECT parse();
SELECT (e).id, (e).nodename FROM (SELECT "extract"() AS e) s LIMIT 5;
SELECT ("extract"()).id LIMIT 2;
SELECT count(*), max(id), min(id) FROM "extract"();
SELECT genLexerStream($$int f(int x;) { g('hi'); return x * 2; };$$, ''::text) IS NOT NULL;
SELECT parse();
SELECT (e).id, (e).nodename,
       (SELECT count(*) FROM parse_tree('int f(int x;) { g(' || (e).id || '); return x; };')) AS tree_rows,
       parse_check('int f(int x;) { g(' || (e).id || '); return ' || (e).nodename || '; }') AS problem,
       parse_tree_json('int f' || (e).id)->'forest'->0->>'nodename' AS json_root
FROM (SELECT "extract"() AS e) s LIMIT 5;
SELECT ("extract"()).id, (SELECT count(*) FROM parse_tree('int f(int x;) { g(1); return x; };')) LIMIT 2;
SELECT count(*), max(id), min(id) FROM "extract"();
-- idle again: nothing collected, nothing to deliver
SELECT parse();
SELECT * FROM "extract"();
-- a rejected program and a stack-limit one in the middle of a cycle
SELECT genLexerStream('int f(int x;) {', ''::text) IS NOT NULL;
SELECT parse_check(qv_deep('statements', 4996)),
       (SELECT count(*) FROM parse_tree(qv_deep('statements', 4996)));
SELECT genLexerStream('g(1); return x; };', ''::text) IS NOT NULL;
SELECT parse();
SELECT sl_extract() = sl_rows('int f(int x;) { g(1); return x; };') AS rows_of_the_text;

-- ---------------------------------------------------------------------
-- Settings and the installed version
-- ---------------------------------------------------------------------
SHOW quarvel.max_text_size;
SHOW quarvel.echo;
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
SELECT p.proname, p.provolatile, p.proparallel, p.proisstrict, p.proretset,
       pg_get_function_result(p.oid) AS result
FROM pg_proc p JOIN pg_depend d ON d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e'
JOIN pg_extension x ON x.oid = d.refobjid AND x.extname = 'quarvel'
WHERE p.proname IN ('parse_tree', 'parse_check', 'parse_tree_json')
ORDER BY p.proname;

-- From 1.0 to 1.1 with ALTER EXTENSION UPDATE: the three functions appear
-- and work.
DROP EXTENSION quarvel CASCADE;
CREATE EXTENSION quarvel VERSION '1.0';
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
SELECT to_regproc('parse_tree') IS NULL AS no_tree, to_regproc('parse_check') IS NULL AS no_check,
       to_regproc('parse_tree_json') IS NULL AS no_json;
ALTER EXTENSION quarvel UPDATE TO '1.1';
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
SELECT parse_check('int f(int x;) { g(1); return x; };') IS NULL AS accepted,
       parse_check('int f'),
       (SELECT count(*) FROM parse_tree('int f(int x;) { g(1); return x; };')) AS nodes,
       parse_tree_json('int f(int x;) { g(1); return x; };')->'tree'->>'nodename' AS root;

DROP FUNCTION sl_rows, sl_json, sl_document, sl_workers, sl_extract;
DROP TABLE sl_source, sl_corpus, sl_line, sl_node, sl_shape, sl_doc, sl_program, sl_query,
    sl_stored, sl_bytes;
DROP TYPE sl_row;

-- the database as this file found it: the extension at the version it had
DROP EXTENSION quarvel CASCADE;
CREATE EXTENSION quarvel VERSION :'found_version';
SELECT * FROM qv_changes();
