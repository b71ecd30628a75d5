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
