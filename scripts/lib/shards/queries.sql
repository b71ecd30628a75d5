-- The queries of doc/scaling.md; each runs the same on the coordinator and
-- on one server holding all programs (with shard.sql's views).

-- query: rejected
SELECT program, name, message
FROM rejected
ORDER BY program;

-- query: callers
SELECT program, function
FROM calls
WHERE callee = 'c7'
ORDER BY program, function;

-- query: per_program
SELECT program, nodename, count(*) AS nodes
FROM nodes
GROUP BY program, nodename
ORDER BY program, nodename;

-- query: per_nodename
SELECT nodename, sum(nodes) AS nodes
FROM (SELECT program, nodename, count(*) AS nodes
      FROM nodes
      GROUP BY program, nodename) per_program
GROUP BY nodename
ORDER BY nodename;

-- query: per_nodename_shipped
SELECT nodename, count(*) AS nodes
FROM nodes
GROUP BY nodename
ORDER BY nodename;

-- query: rejected_from_sources
SELECT program, parse_check(source) AS message
FROM programs
WHERE parse_check(source) IS NOT NULL
ORDER BY program;

-- query: rejected_calls
SELECT r.program, c.function, c.callee
FROM rejected r JOIN calls c USING (program)
ORDER BY r.program, c.function, c.callee;

-- query: nearest
SELECT n.program, n.distance
FROM shingles q, LATERAL (
    SELECT s.program, s.shingles <~> q.shingles AS distance
    FROM shingles s
    WHERE s.program <> q.program AND s.shingles IS NOT NULL
    ORDER BY distance
    FETCH FIRST 10 ROWS WITH TIES) n
WHERE q.program = 42 AND q.shingles IS NOT NULL
ORDER BY n.distance, n.program
LIMIT 10;

-- query: nearest_sorted
SELECT n.program, n.distance
FROM shingles q, LATERAL (
    SELECT s.program, s.shingles <~> q.shingles AS distance
    FROM shingles s
    WHERE s.program <> q.program AND s.shingles IS NOT NULL
    ORDER BY distance, s.program
    LIMIT 10) n
WHERE q.program = 42 AND q.shingles IS NOT NULL
ORDER BY n.distance, n.program;

-- query: above_threshold
SELECT a.program, a.distance
FROM shingles q, LATERAL (
    SELECT s.program, s.shingles <~> q.shingles AS distance
    FROM shingles s
    WHERE s.program <> q.program
      AND shingle_similarity(s.shingles, q.shingles)
          >= (SELECT current_setting('quarvel.similarity_threshold')::real)
    OFFSET 0) a
WHERE q.program = 42 AND q.shingles IS NOT NULL
ORDER BY a.distance, a.program;

-- query: above_threshold_shipped
SELECT s.program, s.shingles <~> q.shingles AS distance
FROM shingles q JOIN shingles s ON s.shingles %~ q.shingles AND s.program <> q.program
WHERE q.program = 42
ORDER BY distance, s.program;
