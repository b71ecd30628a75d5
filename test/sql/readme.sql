-- The session of README.md, statement for statement (the README shows some
-- outputs cut short).  A change here means the README must change too.
-- CREATE EXTENSION quarvel is done by the test runner; the session's table
-- lives in a schema of its own, apart from the guide's.
SELECT qv_mark();
CREATE SCHEMA readme;
SET search_path = readme, public;

SELECT genLexerStream('int f(int x;) {', ''::text);
SELECT genLexerStream($$ g('hi'); return x * 2; };$$, ''::text);
SELECT parse();                      -- OK
SELECT id, op, content, nodename, nextsibling, parent FROM "extract"();

SELECT id, nodename, content, depth, start_line, start_col, end_line, end_col
FROM parse_tree($$int f(int x;) { g('hi'); return x * 2; };$$);

CREATE TABLE program (program int PRIMARY KEY, source text NOT NULL);
INSERT INTO program VALUES
    (1, $$int f(int x;) { g('hi'); return x * 2; };$$),
    (2, E'int f(int x;) {\n  g(''hi'');\n  return x * ;\n};');

SELECT p.program, count(*) AS nodes, parse_check(p.source) AS problem
FROM program p, parse_tree(p.source) t
GROUP BY p.program ORDER BY p.program;

SELECT parse_tree_json('int f(int x;) {') - 'forest';

SELECT genLexerStream($$int f(int x;) { g('hi'); return x * 2; };$$, ''::text);
SELECT parse();
WITH RECURSIVE t AS MATERIALIZED (SELECT * FROM "extract"()),
path AS (
    SELECT id AS leaf, id, parent, nodename::text AS path FROM t WHERE op = 'a'
    UNION ALL
    SELECT p.leaf, t.id, t.parent, t.nodename || '/' || p.path
    FROM path p JOIN t ON t.id = p.parent
)
SELECT leaf, path FROM path WHERE parent = -1 ORDER BY leaf;

-- The reference's examples of the module's other uses.
CREATE INDEX ON program ((parse_check(source) IS NOT NULL));
ALTER TABLE program ADD COLUMN tree_json jsonb GENERATED ALWAYS AS (parse_tree_json(source)) STORED;
SELECT program, tree_json ->> 'result' AS result FROM program ORDER BY program;
SELECT genLexerStream(NULL, ''::text) IS NULL AS strict_null;
SELECT parse();                      -- FAILED: no text is being collected

RESET search_path;
DROP SCHEMA readme CASCADE;

-- the database as this file found it
SELECT * FROM qv_changes();
