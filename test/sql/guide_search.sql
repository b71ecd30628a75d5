-- The snippets of doc/guide.md's chapter "Searching code", in the guide's
-- order, with the output the guide shows.  A change here means the guide
-- must change too.
SELECT qv_mark();

-- the program table of "Storing the trees of many programs"
CREATE TABLE program (
    program int PRIMARY KEY,
    source  text NOT NULL
);
INSERT INTO program VALUES
    (1, E'int f(int x;) {\n  g(''hi'');\n  return x * 2;\n};'),
    (2, E'int f(int x;) {\n  g(''hi'');\n  return x * ;\n};'),
    (3, E'int scale(int n;) { log(''start''); int k = 2;; loop tick(1); end; return n * k / limit(10); };');

-- Searching code
INSERT INTO program VALUES
    (4, E'int run(int n;) {\n  log(''run'');\n  loop\n    step(1);\n    loop log(''inner''); end;\n  end;\n  return n / 0;\n};\nvoid stop(int c;) { halt(0); return c; };');

SELECT id, nodename, content, descendants, field, operator
FROM parse_tree($$int f(int x;) { g(1); return x / 2; };$$)
WHERE id >= 10;

-- The pattern language
SELECT match, nodename, start_line, start_col, captures->'call'->>'start_line' AS call_line
FROM parse_match($$int f(int x;) { loop log(1); loop log(2); end; end; return x; };$$,
                 '(loopStmt ... (fnCall callee: (ID "log")) @call)');

SELECT captures
FROM parse_match($$int f(int x;) { g(1); return x; };$$, '(fnCall callee: (ID) @name argument: (_) @arg)');

-- Recipes
-- calls of log inside loops
SELECT p.program, m.captures->'call'->>'start_line' AS line, m.captures->'call'->>'start_col' AS col
FROM program p, parse_match(p.source, '(loopStmt ... (fnCall callee: (ID "log")) @call)') m
ORDER BY 1, 2, 3;
-- each call once, however many loops hold it
SELECT p.program, count(*) AS matches, count(DISTINCT m.captures->'call'->'id') AS calls
FROM program p, parse_match(p.source, '(loopStmt ... (fnCall callee: (ID "log")) @call)') m
GROUP BY 1 ORDER BY 1;

-- the call graph
SELECT m.captures->'caller'->>'content' AS caller, c->>'content' AS callee, count(*) AS calls
FROM program p,
     parse_match(p.source, '(fndef name: (ID) @caller ... (fnCall callee: (ID) @callee)*)') m,
     jsonb_array_elements(m.captures->'callee') c
GROUP BY 1, 2 ORDER BY 1, 2;

-- functions whose body is a single statement
SELECT p.program, m.captures->'name'->>'content' AS function
FROM program p, parse_match(p.source, '(fndef name: (ID) @name body: (stmtLst !rest))') m
ORDER BY 1, 2;

-- divisions by a constant zero
SELECT p.program, m.start_line, m.start_col
FROM program p,
     parse_match(p.source, '(expr left: (_) right: [(expr (const (INTCONST "0"))) (expr ... (expr (const (INTCONST "0"))))]) @e (#operator? @e "/")') m
ORDER BY 1, 2, 3;
-- the divisions that right grouping hides
SELECT m.start_line, m.start_col
FROM parse_match($$int a(int n;) { g(1); return n / 0 * k; };
int b(int n;) { g(1); return n / k * 0; };
int c(int n;) { g(1); return n * 0 / k; };
int d(int n;) { g(1); return n / g(0); };$$,
                 '(expr left: (_) right: [(expr (const (INTCONST "0"))) (expr ... (expr (const (INTCONST "0"))))]) @e (#operator? @e "/")') m;

-- the deepest loop nesting of each program
SELECT p.program, coalesce(max(l.depth), 0) AS deepest
FROM program p LEFT JOIN LATERAL (
    WITH loops AS (SELECT id, descendants FROM parse_tree(p.source) WHERE nodename = 'loopStmt')
    SELECT count(*) AS depth
    FROM loops inner_loop JOIN loops outer_loop
      ON inner_loop.id BETWEEN outer_loop.id - outer_loop.descendants AND outer_loop.id
    GROUP BY inner_loop.id) l ON true
GROUP BY p.program ORDER BY p.program;

-- "inside" by ranges on a stored tree table
CREATE TABLE search_tree AS
SELECT p.program, t.id, t.nodename, t.content, t.parent, t.descendants, t.field,
       t.start_line, t.start_col
FROM program p, parse_tree(p.source) t;
ALTER TABLE search_tree ADD PRIMARY KEY (program, id);
CREATE INDEX search_tree_kind ON search_tree (nodename, content, program, id);
ANALYZE search_tree;

SELECT l.program, l.start_line AS loop_line, c.start_line AS line, c.start_col AS col, c.content
FROM search_tree l
JOIN search_tree c ON c.program = l.program AND c.id BETWEEN l.id - l.descendants AND l.id
WHERE l.nodename = 'loopStmt' AND c.nodename = 'ID' AND c.field = 'callee'
ORDER BY 1, 2, 3, 4;


-- parse_matches in WHERE and in a partial index
SELECT program FROM program WHERE parse_matches(source, '(loopStmt)') ORDER BY program;
CREATE INDEX program_with_loops ON program (program) WHERE parse_matches(source, '(loopStmt)');

-- errors
SELECT * FROM parse_match('int f(int x;) { g(1); return x; };', '(fnCall calee: (ID))');
SELECT * FROM parse_match('int f(int x;) { g(1); return x; };', '(fnCall (ID) @c');

DROP TABLE search_tree, program;

-- the database as this file found it
SELECT * FROM qv_changes();
