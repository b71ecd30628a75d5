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

-- Leaves keep a row's values exactly up to a size and a signature past it;
-- inner keys are signatures, folded when full.  Every kind of key on one
-- table: short rows given unsorted and with duplicates, rows of 480 and 481
-- values (the last exact key and the first signature), long rows, an empty
-- array and a null; for three signature lengths, the index's ten nearest
-- (and 600 nearest, past the long rows) and its %~ rows against a
-- sequential scan's, for queries of each kind, with and without a threshold
CREATE TABLE sg_mixed (id integer PRIMARY KEY, shingles integer[]);
INSERT INTO sg_mixed SELECT i, (SELECT array_agg((i * 7 + j * 13) % 600 - 300) FROM generate_series(1, 20 + i % 45) j)
FROM generate_series(1, 1500) i;
INSERT INTO sg_mixed SELECT 2000 + i, (SELECT array_agg((i * 11 + j * 3) % 4000 - 2000) FROM generate_series(1, 500 + 37 * i) j)
FROM generate_series(1, 40) i;
INSERT INTO sg_mixed VALUES (3000, (SELECT array_agg(j) FROM generate_series(-240, 239) j)),
    (3001, (SELECT array_agg(j) FROM generate_series(-240, 240) j)), (3002, '{}'), (3003, NULL), (3004, '{7,7,3,-3,7}');
CREATE FUNCTION sg_agree(q integer[], t real, OUT nearest boolean, OUT walked boolean, OUT same_rows boolean, OUT at_threshold bigint)
LANGUAGE plpgsql AS $$
DECLARE
    indexed real[];
    scanned real[];
    far_indexed real[];
    far_scanned real[];
    ids_indexed integer[];
    ids_scanned integer[];
BEGIN
    PERFORM set_config('quarvel.similarity_threshold', coalesce(t, 0.1)::text, true);
    FOR pass IN 1 .. 2 LOOP
        PERFORM set_config('enable_seqscan', CASE WHEN pass = 1 THEN 'off' ELSE 'on' END, true);
        PERFORM set_config('enable_indexscan', CASE WHEN pass = 1 THEN 'on' ELSE 'off' END, true);
        PERFORM set_config('enable_bitmapscan', CASE WHEN pass = 1 THEN 'on' ELSE 'off' END, true);
        IF t IS NULL THEN
            SELECT array_agg(d) INTO scanned FROM (SELECT shingles <~> q AS d FROM sg_mixed ORDER BY shingles <~> q LIMIT 10) s;
            SELECT array_agg(d) INTO far_scanned FROM (SELECT shingles <~> q AS d FROM sg_mixed ORDER BY shingles <~> q LIMIT 600) s;
        ELSE
            SELECT array_agg(d) INTO scanned FROM (SELECT shingles <~> q AS d FROM sg_mixed WHERE shingles %~ q
                ORDER BY shingles <~> q LIMIT 10) s;
            SELECT array_agg(d) INTO far_scanned FROM (SELECT shingles <~> q AS d FROM sg_mixed WHERE shingles %~ q
                ORDER BY shingles <~> q LIMIT 600) s;
        END IF;
        SELECT array_agg(id ORDER BY id) INTO ids_scanned FROM sg_mixed WHERE shingles %~ q;
        IF pass = 1 THEN
            indexed := scanned;
            far_indexed := far_scanned;
            ids_indexed := ids_scanned;
        END IF;
    END LOOP;
    nearest := indexed IS NOT DISTINCT FROM scanned;
    walked := far_indexed IS NOT DISTINCT FROM far_scanned;
    same_rows := ids_indexed IS NOT DISTINCT FROM ids_scanned;
    at_threshold := coalesce(cardinality(ids_scanned), 0);
END $$;
CREATE FUNCTION sg_agree_all(options text) RETURNS TABLE (query text, threshold real, nearest boolean, walked boolean,
    same_rows boolean, at_threshold bigint, uses_index boolean)
LANGUAGE plpgsql AS $$
DECLARE
    plan text;
BEGIN
    EXECUTE format('CREATE INDEX sg_mixed_nearest ON sg_mixed USING gist (shingles shingle_gist_ops %s)', options);
    ANALYZE sg_mixed;
    SET LOCAL enable_seqscan = off;
    EXECUTE 'EXPLAIN (COSTS OFF) SELECT id FROM sg_mixed WHERE shingles %~ ''{1,2}'' ORDER BY shingles <~> ''{1,2}'' LIMIT 10'
        INTO plan;
    RESET enable_seqscan;
    RETURN QUERY
    SELECT v.name, w.t, a.nearest, a.walked, a.same_rows, a.at_threshold, plan LIKE 'Limit%' OR plan LIKE '%sg_mixed_nearest%'
    FROM (VALUES ('short', (SELECT shingles FROM sg_mixed WHERE id = 17)),
                 ('short, unsorted', (SELECT array_agg(v ORDER BY -v) || 5 || 5 FROM sg_mixed, unnest(shingles) v WHERE id = 40)),
                 ('last exact', (SELECT shingles FROM sg_mixed WHERE id = 3000)),
                 ('first signature', (SELECT shingles FROM sg_mixed WHERE id = 3001)),
                 ('long', (SELECT shingles FROM sg_mixed WHERE id = 2031)),
                 ('empty', '{}'::integer[]),
                 ('duplicates', '{3,7,7,-3}'::integer[])) AS v(name, q),
         (VALUES (NULL::real), (0.05::real), (0.5::real)) AS w(t),
         LATERAL sg_agree(v.q, w.t) a
    ORDER BY 1, 2 NULLS FIRST;
    DROP INDEX sg_mixed_nearest;
END $$;
SELECT 'siglen = 8' AS index, * FROM sg_agree_all('(siglen = 8)')
UNION ALL SELECT 'default', * FROM sg_agree_all('')
UNION ALL SELECT 'siglen = 2024', * FROM sg_agree_all('(siglen = 2024)');
-- the plan: the ordered scan and %~ through the index
CREATE INDEX sg_mixed_nearest ON sg_mixed USING gist (shingles shingle_gist_ops);
SET enable_seqscan = off;
EXPLAIN (COSTS OFF) SELECT id FROM sg_mixed ORDER BY shingles <~> '{1,2,3}' LIMIT 10;
EXPLAIN (COSTS OFF) SELECT id FROM sg_mixed WHERE shingles %~ '{1,2,3}';
RESET enable_seqscan;
-- a value with a null in it, refused as the operators refuse it
INSERT INTO sg_mixed VALUES (4000, '{1,NULL,2}');
DROP TABLE sg_mixed;
DROP FUNCTION sg_agree, sg_agree_all;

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

-- ---------------------------------------------------------------------
-- parse_shingles_recovered: a copy with one character deleted is still
-- found among its relatives
-- ---------------------------------------------------------------------
CREATE TABLE sg_typo (id integer, source text);
INSERT INTO sg_typo VALUES
  (1, $$int mean(int n;) { readLine(1); int total = 0;; loop readValue(2); pushNode(3); end; return total / n; };
void main(int argc;) { openBlock(1); mean(10); closeBlock(2); printValue(3); return argc; };
float scale(float f;) { readLine(4); pushNode(5); popNode(6); return f * 2; };$$),
  -- the same with one ";" deleted in main, one "(" in scale
  (2, $$int mean(int n;) { readLine(1); int total = 0;; loop readValue(2); pushNode(3); end; return total / n; };
void main(int argc;) { openBlock(1); mean(10) closeBlock(2); printValue(3); return argc; };
float scale(float f;) { readLine(4); pushNode(5); popNode(6); return f * 2; };$$),
  (3, $$int mean(int n;) { readLine(1); int total = 0;; loop readValue(2); pushNode(3); end; return total / n; };
void main(int argc;) { openBlock(1); mean(10); closeBlock(2); printValue(3); return argc; };
float scale(float f;) { readLine4); pushNode(5); popNode(6); return f * 2; };$$),
  (4, 'void other(int z;) { sortTable(1); emitToken(2); return z; };'),
  (5, 'int f('), (6, '');
SELECT id, parse_shingles(source) IS NULL AS rejected,
       cardinality(parse_shingles_recovered(source)) AS recovered,
       parse_shingles_recovered(source) IS NOT DISTINCT FROM parse_shingles(source) AS as_parse_shingles,
       round(shingle_similarity(parse_shingles_recovered(source),
                                (SELECT parse_shingles(source) FROM sg_typo WHERE id = 1))::numeric, 3) AS to_the_original
FROM sg_typo ORDER BY id;
DROP TABLE sg_typo;
