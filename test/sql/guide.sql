-- The snippets of doc/guide.md, in the guide's order, with the output the
-- guide shows.  A change here means the guide must change too.
SELECT qv_mark();

-- The cycle
SELECT genLexerStream('int f(int x;) { g(''hi'');', ''::text);
SELECT genLexerStream('return x * 2; };', ''::text);
SELECT parse();
SELECT * FROM "extract"();

-- One program in one call
SELECT id, op, content, nodename, nextsibling, parent, depth,
       start_line, start_col, end_line, end_col
FROM parse_tree($$int f(int x;) { g('hi'); return x * 2; };$$);

SELECT src, parse_check(src)
FROM (VALUES ($$int f(int x;) { g('hi'); return x * 2; };$$),
             ($$int f(int x;) {
  g('hi');
  return return x;
};$$),
             ($$int f(int x;) {$$),
             ('')) AS v(src);

SELECT parse_tree_json($$int f(int x;) { g(1); return x; };$$) #> '{tree,children,0,children,0,children,0}';
SELECT parse_tree_json('int f(int x;) {') - 'forest' AS without_forest;

-- Storing the trees of many programs
CREATE TABLE program (
    program int PRIMARY KEY,
    source  text NOT NULL
);
CREATE TABLE tree (
    program     int REFERENCES program,
    id          int,
    version     int,
    refversion  int,
    op          char(1),
    content     text,
    nodename    text,
    nextsibling int,
    parent      int,
    depth       int,
    start_line  int,
    start_col   int,
    end_line    int,
    end_col     int,
    PRIMARY KEY (program, id)
);
CREATE INDEX tree_parent ON tree (program, parent);
INSERT INTO program VALUES
    (1, E'int f(int x;) {\n  g(''hi'');\n  return x * 2;\n};'),
    (2, E'int f(int x;) {\n  g(''hi'');\n  return x * ;\n};'),
    (3, E'int scale(int n;) { log(''start''); int k = 2;; loop tick(1); end; return n * k / limit(10); };');

INSERT INTO tree
SELECT p.program, t.id, t.version, t.refversion, t.op, t.content, t.nodename, t.nextsibling,
       t.parent, t.depth, t.start_line, t.start_col, t.end_line, t.end_col
FROM program p, parse_tree(p.source) t;

SELECT program, count(*) AS nodes, max(depth) AS depth
FROM tree GROUP BY program ORDER BY program;

SELECT p.program, problem
FROM program p, parse_check(p.source) AS problem
WHERE problem IS NOT NULL
ORDER BY p.program;

-- The cycle's way
CREATE TABLE cycle_tree (LIKE tree INCLUDING ALL);
DO $$
DECLARE
    p record;
BEGIN
    FOR p IN SELECT * FROM program ORDER BY program LOOP
        PERFORM genLexerStream(line, ''::text)
        FROM regexp_split_to_table(p.source, E'\n') AS line;
        PERFORM parse();
        BEGIN
            INSERT INTO cycle_tree (program, id, version, refversion, op, content,
                                    nodename, nextsibling, parent)
            SELECT p.program, * FROM "extract"();
        EXCEPTION WHEN feature_not_supported THEN
            NULL;   -- a rejected program that made no node: nothing to extract
        END;
    END LOOP;
END
$$;

SELECT count(*) AS differences FROM (
    (SELECT program, id, version, refversion, op, content, nodename, nextsibling, parent FROM tree
     EXCEPT ALL
     SELECT program, id, version, refversion, op, content, nodename, nextsibling, parent FROM cycle_tree)
    UNION ALL
    (SELECT program, id, version, refversion, op, content, nodename, nextsibling, parent FROM cycle_tree
     EXCEPT ALL
     SELECT program, id, version, refversion, op, content, nodename, nextsibling, parent FROM tree)
) d;

-- Paths and subtrees with recursive queries
WITH RECURSIVE up AS (
    SELECT id, parent, nodename, 0 AS depth
    FROM tree WHERE program = 1 AND content = '''hi'''
  UNION ALL
    SELECT t.id, t.parent, t.nodename, up.depth + 1
    FROM up JOIN tree t ON t.program = 1 AND t.id = up.parent
)
SELECT string_agg(nodename, ' > ' ORDER BY depth DESC) AS path FROM up;

WITH RECURSIVE up AS (
    SELECT id AS leaf, parent, nodename, 0 AS depth
    FROM tree WHERE program = 1 AND op = 'a'
  UNION ALL
    SELECT up.leaf, t.parent, t.nodename, up.depth + 1
    FROM up JOIN tree t ON t.program = 1 AND t.id = up.parent
)
SELECT leaf, string_agg(nodename, '/' ORDER BY depth DESC) AS path
FROM up GROUP BY leaf ORDER BY leaf;

WITH RECURSIVE
p AS (SELECT * FROM tree WHERE program = 1),
sib AS (
    SELECT id, nextsibling, 1 AS pos
    FROM p WHERE id NOT IN (SELECT nextsibling FROM p)
  UNION ALL
    SELECT p.id, p.nextsibling, sib.pos + 1
    FROM sib JOIN p ON p.id = sib.nextsibling
),
down AS (
    SELECT id, nodename, op, content, depth, ARRAY[]::int[] AS path
    FROM p WHERE nodename = 'fndef'
  UNION ALL
    SELECT c.id, c.nodename, c.op, c.content, c.depth, down.path || sib.pos
    FROM down JOIN p c ON c.parent = down.id JOIN sib ON sib.id = c.id
)
SELECT repeat('  ', depth - 2) || nodename
       || CASE WHEN op = 'a' THEN ' ' || content ELSE '' END AS outline
FROM down ORDER BY path;

WITH RECURSIVE below AS (
    SELECT program, id AS fndef, id FROM tree WHERE nodename = 'fndef'
  UNION ALL
    SELECT t.program, below.fndef, t.id
    FROM below JOIN tree t ON t.program = below.program AND t.parent = below.id
)
SELECT b.program, f.content AS function, string_agg(callee.content, ', ' ORDER BY callee.id) AS calls
FROM below b
JOIN tree call ON call.program = b.program AND call.id = b.id AND call.nodename = 'fnCall'
JOIN tree callee ON callee.program = b.program AND callee.parent = call.id AND callee.nodename = 'ID'
JOIN tree f ON f.program = b.program AND f.parent = b.fndef AND f.nodename = 'ID'
GROUP BY b.program, f.content ORDER BY 1, 2;

SELECT p.program, f.name AS function
FROM program p, parse_functions(p.source) f
WHERE 'log' = ANY (f.calls)
ORDER BY 1, 2;

SELECT p.program, m.captures->'function'->>'content' AS function
FROM program p, parse_match(p.source, '(fndef name: (ID) @function ... (fnCall callee: (ID "log")))') m
ORDER BY 1, 2;

-- Cutting a node's text out of its source
CREATE FUNCTION source_span(source text, first_line int, first_col int,
                            last_line int, last_col int)
RETURNS text LANGUAGE sql STABLE STRICT PARALLEL SAFE
RETURN (
    SELECT convert_from(
               string_agg(substring(convert_to(line, current_setting('server_encoding'))
                                    FROM first_byte FOR last_byte - first_byte + 1),
                          '\x0a'::bytea ORDER BY n),
               current_setting('server_encoding'))
    FROM unnest(string_to_array(source, E'\n')) WITH ORDINALITY AS l(line, n),
         LATERAL (SELECT CASE WHEN n = first_line THEN first_col ELSE 1 END AS first_byte,
                         CASE WHEN n = last_line THEN last_col
                              ELSE octet_length(line) END AS last_byte) AS b
    WHERE n BETWEEN first_line AND last_line
);

SELECT t.program, name.content AS function,
       source_span(p.source, t.start_line, t.start_col, t.end_line, t.end_col) AS text
FROM tree t
JOIN tree name ON name.program = t.program AND name.parent = t.id AND name.nodename = 'ID'
JOIN program p ON p.program = t.program
WHERE t.nodename = 'fndef'
ORDER BY t.program, function;

SELECT source_span(p.source, t.start_line, t.start_col, t.end_line, t.end_col) AS call, t.start_line AS line
FROM tree t JOIN program p USING (program)
WHERE t.program = 3 AND t.nodename = 'fnCall'
ORDER BY t.id;

-- Trees as jsonb: a generated column, a GIN index, jsonpath
ALTER TABLE program
    ADD COLUMN tree_json jsonb GENERATED ALWAYS AS (parse_tree_json(source)) STORED;
CREATE INDEX program_tree_json ON program USING gin (tree_json);

SELECT program, tree_json->>'result' AS result, tree_json->'error'->>'message' AS error
FROM program ORDER BY program;

SELECT p.program, c->'start_line' AS line, c->'start_col' AS col
FROM program p,
     jsonb_path_query(p.tree_json,
         'strict $.** ? (@.nodename == "fnCall" && @.children[0].content == "g")') AS c
WHERE p.tree_json @? '$.** ? (@.nodename == "fnCall" && @.children[0].content == "g")'
ORDER BY 1, 2, 3;

SET enable_seqscan = off;
EXPLAIN (COSTS OFF)
SELECT program FROM program
WHERE tree_json @? '$.** ? (@.nodename == "fnCall" && @.children[0].content == "g")';

-- An expression index on parse_check: the rejected programs at a glance
CREATE INDEX program_rejected ON program ((parse_check(source) IS NOT NULL));
EXPLAIN (COSTS OFF)
SELECT program FROM program WHERE parse_check(source) IS NOT NULL;
RESET enable_seqscan;

-- Many programs in parallel
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
EXPLAIN (COSTS OFF)
SELECT count(*), sum(t.depth) FROM program p, parse_tree(p.source) t;
SELECT count(*), sum(t.depth) FROM program p, parse_tree(p.source) t;
RESET parallel_setup_cost;
RESET parallel_tuple_cost;
RESET min_parallel_table_scan_size;

-- OK and FAILED
SELECT id, nodename FROM tree WHERE program = 2 AND parent = -1 ORDER BY id;

-- Beyond the guide: columns count bytes, so a span behind a character of two
-- bytes is cut at the right place.
SELECT source_span(s, t.start_line, t.start_col, t.end_line, t.end_col) AS span, t.start_col
FROM (VALUES (E'int f(int x;) {\n  \u00e9 g(''hi'');\n  return x;\n};')) AS v(s),
     parse_tree(s) t
WHERE t.nodename IN ('fnCall', 'fndef') ORDER BY t.id;

DROP TABLE cycle_tree, tree, program;
DROP FUNCTION source_span;

-- the database as this file found it
SELECT * FROM qv_changes();
