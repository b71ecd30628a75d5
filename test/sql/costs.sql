-- What a call costs: the functions that parse declare the cost measured
-- (bench/cost.sh), so a cheap condition written after one of them is
-- evaluated first, and the cost of a plan says what its calls take.
SELECT qv_mark();
CREATE TABLE co_program (id integer PRIMARY KEY, src text, shingles integer[]);
INSERT INTO co_program
SELECT i, 'int f' || i || '(int x;) { g(' || i || '); return x; };', NULL FROM generate_series(1, 100) i;
UPDATE co_program SET shingles = parse_shingles(src);
ANALYZE co_program;
SET enable_indexscan = off;
SET enable_bitmapscan = off;

-- each condition as written, and the filter as the plan runs it
EXPLAIN (COSTS OFF) SELECT id FROM co_program WHERE parse_check(src) IS NULL AND id > 50;
EXPLAIN (COSTS OFF) SELECT id FROM co_program WHERE parse_matches(src, '(fnCall)') AND src LIKE '%g(7%';
EXPLAIN (COSTS OFF) SELECT id FROM co_program WHERE parse_similarity(src, 'int f(int x;) { g(1); return x; };') > 0.5
    AND length(src) < 40;
EXPLAIN (COSTS OFF) SELECT id FROM co_program WHERE shingles %~ shingles AND id % 2 = 0;
-- of the two parsing conditions, the cheaper first
EXPLAIN (COSTS OFF) SELECT id FROM co_program WHERE format_program(src) IS NOT NULL AND parse_check(src) IS NULL;

-- every function of the extension that takes a text or a shingle array and
-- is no index support (those take internal) declares more than a cheap
-- built-in: none left at the default of 1
SELECT p.oid::regprocedure AS function, p.procost
  FROM pg_proc p JOIN pg_depend d ON d.objid = p.oid AND d.classid = 'pg_proc'::regclass
  JOIN pg_extension e ON e.oid = d.refobjid AND e.extname = 'quarvel'
 WHERE p.proargtypes::regtype[] && ARRAY['text'::regtype, 'integer[]'::regtype]
   AND NOT 'internal'::regtype = ANY (p.proargtypes::regtype[])
   AND p.provolatile <> 'v' AND p.procost <= 1
 ORDER BY p.proname;

RESET enable_indexscan;
RESET enable_bitmapscan;
DROP TABLE co_program;
SELECT qv_mark();
