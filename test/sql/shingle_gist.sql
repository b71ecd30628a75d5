-- Nearest first: the distance operator <~> and the GiST operator class
-- shingle_gist_ops (ordered scans and the threshold operator)
SET client_min_messages = warning;
-- the distance is 1 - shingle_similarity, on every pair of a small table
CREATE TABLE sg_pairs (a integer[], b integer[]);
INSERT INTO sg_pairs VALUES ('{1,2,3}', '{2,3,4}'), ('{}', '{}'), ('{1}', '{}'), ('{5,1,3,1}', '{3,5,1}'),
    ('{1,2}', '{3,4}'), ('{-7,0,7}', '{7}');
SELECT a, b, a <~> b AS distance, (1 - shingle_similarity(a, b))::real AS one_less, a <~> b = b <~> a AS symmetric
FROM sg_pairs;
-- past the limit: 54000
SELECT (SELECT array_agg(i) FROM generate_series(1, 20001) i) <~> '{1}';

-- 3,000 programs in 60 groups of one shape with library calls of their
-- own, as alike as a course's (within a group they differ in a statement
-- or three), a program with no shingles and one with none known, and an
-- index with a small signature (and below, one with the default)
CREATE TABLE sg_programs (id integer PRIMARY KEY, shingles integer[]);
INSERT INTO sg_programs
SELECT i, parse_shingles(format(
    'int f%s(int x;) { call%s(1); call%s(2); int y;; loop call%s(3); call%s(4); end; %s %s extra%s(5); return x * y; };',
    i, i % 60, i % 60 + 1, i % 60 + 2, i % 7, repeat('step(1); ', i % 3), repeat('tick(2); ', i % 5), i % 101))
FROM generate_series(1, 3000) i;
INSERT INTO sg_programs VALUES (0, '{}'), (-1, NULL);
CREATE INDEX sg_small ON sg_programs USING gist (shingles shingle_gist_ops (siglen = 8));
ANALYZE sg_programs;
-- the ten nearest of each of a few programs, by the index and by a
-- sequential scan: the same distances in the same order, ten whenever
-- there are ten, with and without a threshold
CREATE FUNCTION sg_nearest(q integer, indexed boolean, threshold real) RETURNS real[]
LANGUAGE plpgsql AS $$
DECLARE
    query integer[] := (SELECT shingles FROM sg_programs WHERE id = q);
    result real[];
BEGIN
    PERFORM set_config('enable_seqscan', CASE WHEN indexed THEN 'off' ELSE 'on' END, true);
    PERFORM set_config('enable_indexscan', CASE WHEN indexed THEN 'on' ELSE 'off' END, true);
    PERFORM set_config('enable_bitmapscan', 'off', true);
    PERFORM set_config('quarvel.similarity_threshold', coalesce(threshold, 0.1)::text, true);
    IF threshold IS NULL THEN
        SELECT array_agg(d) INTO result FROM (SELECT shingles <~> query AS d FROM sg_programs WHERE id <> q
            ORDER BY shingles <~> query LIMIT 10) s;
    ELSE
        SELECT array_agg(d) INTO result FROM (SELECT shingles <~> query AS d FROM sg_programs
            WHERE id <> q AND shingles %~ query ORDER BY shingles <~> query LIMIT 10) s;
    END IF;
    RETURN result;
END $$;
-- (the distances, in order: where several programs tie, either may come)
SELECT q, t, cardinality(sg_nearest(q, true, t)) AS found, (sg_nearest(q, true, t))[8:10] AS eighth_to_tenth,
       sg_nearest(q, true, t) = sg_nearest(q, false, t) AS same_as_sequential
FROM (VALUES (1), (17), (600), (2999), (0)) AS v(q), (VALUES (NULL::real), (0.3::real), (0.9::real)) AS w(t)
ORDER BY 1, 2 NULLS FIRST;
-- the plan: an index scan ordered by the distance
SET enable_seqscan = off;
EXPLAIN (COSTS OFF) SELECT id FROM sg_programs ORDER BY shingles <~> '{1,2,3}' LIMIT 10;
EXPLAIN (COSTS OFF) SELECT id FROM sg_programs WHERE shingles %~ '{1,2,3}' ORDER BY shingles <~> '{1,2,3}' LIMIT 10;
RESET enable_seqscan;
-- the threshold operator through the index: the rows of a sequential scan
CREATE FUNCTION sg_threshold(q integer, t real, indexed boolean) RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
    query integer[] := (SELECT shingles FROM sg_programs WHERE id = q);
    n bigint;
BEGIN
    PERFORM set_config('enable_seqscan', CASE WHEN indexed THEN 'off' ELSE 'on' END, true);
    PERFORM set_config('enable_indexscan', CASE WHEN indexed THEN 'on' ELSE 'off' END, true);
    PERFORM set_config('enable_bitmapscan', CASE WHEN indexed THEN 'on' ELSE 'off' END, true);
    PERFORM set_config('quarvel.similarity_threshold', t::text, true);
    SELECT count(*) INTO n FROM sg_programs WHERE shingles %~ query;
    RETURN n;
END $$;
SELECT q, t, sg_threshold(q, t, true) AS indexed, sg_threshold(q, t, false) AS sequential
FROM (VALUES (1), (600)) AS v(q), (VALUES (0.0::real), (0.2::real), (0.5::real), (1.0::real)) AS w(t) ORDER BY 1, 2;
-- the default signature, and an index built before the rows: the same
DROP INDEX sg_small;
CREATE TABLE sg_later (LIKE sg_programs);
CREATE INDEX sg_later_default ON sg_later USING gist (shingles shingle_gist_ops);
INSERT INTO sg_later SELECT * FROM sg_programs;
SET enable_seqscan = off;
SELECT array_agg(d) = (SELECT array_agg(d) FROM (SELECT shingles <~> (SELECT shingles FROM sg_programs WHERE id = 5) AS d
        FROM sg_programs ORDER BY 1 LIMIT 10) s) AS same
FROM (SELECT shingles <~> (SELECT shingles FROM sg_programs WHERE id = 5) AS d FROM sg_later ORDER BY 1 LIMIT 10) s;
RESET enable_seqscan;
-- a signature length out of range, and a value to index past the limit
CREATE INDEX ON sg_later USING gist (shingles shingle_gist_ops (siglen = 3000));
INSERT INTO sg_later VALUES (5000, (SELECT array_agg(i) FROM generate_series(1, 20001) i));
DROP TABLE sg_pairs, sg_programs, sg_later;
DROP FUNCTION sg_nearest, sg_threshold;

-- ---------------------------------------------------------------------
-- similar_pairs and similar_clusters: the self-join's pairs, and their
-- connected components
-- ---------------------------------------------------------------------
CREATE TABLE sg_course (id bigint, shingles integer[]);
INSERT INTO sg_course
SELECT i, parse_shingles(format(
    'int f%s(int x;) { call%s(1); call%s(2); int y;; loop call%s(3); end; %s extra%s(5); return x * y; };',
    i, i % 40, i % 40 + 1, i % 40 + 2, repeat('step(1); ', i % 3), i % 7))
FROM generate_series(1, 800) i;
INSERT INTO sg_course VALUES (801, '{}'), (802, NULL), (NULL, '{1,2}'), (803, '{5,6,7}'), (804, '{5,6,8}');
CREATE FUNCTION sg_pairs_agree(t real) RETURNS TABLE (threshold real, pairs bigint, self_join bigint, agree boolean)
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM set_config('quarvel.similarity_threshold', t::text, true);
    RETURN QUERY
    WITH p AS (SELECT * FROM similar_pairs('SELECT id, shingles FROM sg_course')),
         j AS (SELECT x.id AS a, y.id AS b, shingle_similarity(x.shingles, y.shingles) AS similarity
               FROM sg_course x JOIN sg_course y ON x.id < y.id AND x.shingles %~ y.shingles)
    SELECT t, (SELECT count(*) FROM p), (SELECT count(*) FROM j),
           NOT EXISTS (SELECT * FROM p EXCEPT ALL SELECT * FROM j) AND NOT EXISTS (SELECT * FROM j EXCEPT ALL SELECT * FROM p);
END $$;
SELECT a.* FROM (VALUES (0.05::real), (0.1), (0.25), (0.4), (0.5), (0.6666667), (0.8), (1.0)) AS v(t),
     LATERAL sg_pairs_agree(v.t) a;
-- the threshold as an argument, and at 0 every pair (the empty set's too)
SELECT count(*) FROM similar_pairs('SELECT id, shingles FROM sg_course', 0.5);
SELECT count(*) FROM similar_pairs('SELECT id, shingles FROM sg_course WHERE id > 790', 0);
SELECT * FROM similar_pairs('SELECT id, shingles FROM sg_course WHERE id > 802', 0.4);
-- the clusters: the connected components of the pairs, by a recursive
-- walk over the self-join
CREATE TEMP TABLE sg_edges AS
    SELECT x.id AS a, y.id AS b FROM sg_course x JOIN sg_course y ON x.id <> y.id AND x.shingles %~ y.shingles;
CREATE TEMP TABLE sg_components AS
    WITH RECURSIVE reach(id, member) AS (
        SELECT id, id FROM sg_course WHERE id IS NOT NULL AND shingles IS NOT NULL
        UNION
        SELECT r.id, e.b FROM reach r JOIN sg_edges e ON e.a = r.member)
    SELECT id, min(member) AS cluster, count(*)::integer AS size FROM reach GROUP BY id;
SELECT count(*) AS programs, count(DISTINCT cluster) AS clusters, max(size) AS largest,
       NOT EXISTS (SELECT * FROM similar_clusters('SELECT id, shingles FROM sg_course') EXCEPT SELECT * FROM sg_components)
       AND NOT EXISTS (SELECT * FROM sg_components EXCEPT SELECT * FROM similar_clusters('SELECT id, shingles FROM sg_course')) AS agree
FROM sg_components;
-- a query of another shape, one that writes, and a threshold out of range
SELECT * FROM similar_pairs('SELECT shingles, id FROM sg_course');
SELECT * FROM similar_pairs('SELECT id::text, shingles FROM sg_course');
SELECT * FROM similar_pairs('WITH d AS (DELETE FROM sg_course RETURNING id, shingles) SELECT * FROM d');
SELECT * FROM similar_pairs('DELETE FROM sg_course');
SELECT count(*) FROM sg_course;
SELECT * FROM similar_clusters('SELECT id, shingles FROM sg_course', 1.5);
SELECT count(*) FROM similar_pairs(NULL);
DROP TABLE sg_course;
DROP FUNCTION sg_pairs_agree;
