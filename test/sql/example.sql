-- The worked example: one piece, one parse, every row of the tree.
SELECT qv_mark();
SELECT genLexerStream($$int f(int x;) { g('hi'); return x * 2; };$$, ''::text) IS NOT NULL AS appended;
SELECT parse();
SELECT * FROM "extract"();
-- the set is complete: the module is idle again
SELECT * FROM "extract"();
SELECT parse();

-- The same program through the helpers, and the two-function example.
SELECT qv_tree($$int f(int x;) { g('hi'); return x * 2; };$$);
SELECT qv_tree($$int scale(int n;) { log('start'); int k = 2;; loop tick(1); end; return n * k / limit(10); }; void main(float x = 5;) { run(0); return x; };$$);

-- Every row set is well formed.
SELECT qv_wellformed(nodes), cardinality(nodes)
FROM qv_cycle($$int scale(int n;) { log('start'); int k = 2;; loop tick(1); end; return n * k / limit(10); }; void main(float x = 5;) { run(0); return x; };$$);

-- Three functions: the fndef nodes are made in source order, the list nodes
-- afterwards from the last function's back to the first's.
SELECT u.id, u.nodename, u.parent, u.nextsibling
FROM qv_cycle('int a(int x;) { g(1); return 1; }; int b(int x;) { g(1); return 2; }; int c(int x;) { g(1); return 3; };') c,
     unnest(c.nodes) u
WHERE u.nodename IN ('fndef', 'fndeflst', 'START')
ORDER BY u.id;

-- the database as this file found it
SELECT * FROM qv_changes();
