-- similar_pairs against the self-join through %~ on sets made to trip its
-- filters (which values a set is indexed and probed by, which sizes may
-- pair, where two sets first share a value): values of very different
-- frequencies, so that the common ones rank last, at the prefixes' ends;
-- sizes from 0 to 400 side by side; families whose members keep about four
-- values in five of their base; pairs exactly at the thresholds below
-- (1/3, 1/2, 2/3, 1/10, 1 as float4 rounds them); repeated and unsorted
-- values, repeated ids, empty sets and nulls.
SET client_min_messages = warning;
CREATE TABLE sp_sets (id bigint, shingles integer[]);
INSERT INTO sp_sets
SELECT i, ARRAY(SELECT ((abs(hashint4(i / 4 * 1009 + k)) % 1000)::bigint ^ 2 / 2500)::integer
                FROM generate_series(1, CASE WHEN i % 53 = 0 THEN 400 ELSE abs(hashint4(i / 4)) % 30 END) k
                WHERE abs(hashint4(i * 7 + k)) % 5 <> 0)
FROM generate_series(1, 600) i;
-- pairs among these at 1/10, 1/4, 1/3, 1/2, 5/9, 5/8, 2/3, 6/7 and 1; the
-- values from 1001 are rare, those up to 5 among the most common
INSERT INTO sp_sets VALUES
    (1001, '{}'), (1002, '{}'), (1003, NULL), (NULL, '{1,2,3}'),
    (1004, '{1001,1002,1003}'), (1005, '{1001,1002,1004}'), (1006, '{1001,1002}'), (1007, '{1002,1003}'),
    (1008, '{1010}'), (1009, '{1010,1011,1012,1013,1014,1015,1016,1017,1018,1019}'),
    (1010, '{0,1,2,3,4,5}'), (1011, '{5,4,3,2,1,0,0,5}'),
    (1012, '{0,1,2,3,4,5,400000}'), (1013, '{0,1,2,3,4,400001,400002}'),
    (1004, '{1001,1002,1003,1005}'), (1014, '{1001}');
-- at the threshold in force: the pairs, the self-join's, and whether they
-- are the same rows
CREATE VIEW sp_agree AS
    WITH p AS (SELECT * FROM similar_pairs('SELECT id, shingles FROM sp_sets')),
         j AS (SELECT x.id AS a, y.id AS b, shingle_similarity(x.shingles, y.shingles) AS similarity
               FROM sp_sets x JOIN sp_sets y ON x.id < y.id AND x.shingles %~ y.shingles)
    SELECT current_setting('quarvel.similarity_threshold')::real AS threshold,
           (SELECT count(*) FROM p) AS pairs, (SELECT count(*) FROM j) AS self_join,
           NOT EXISTS (SELECT * FROM p EXCEPT ALL SELECT * FROM j)
           AND NOT EXISTS (SELECT * FROM j EXCEPT ALL SELECT * FROM p) AS agree;
SELECT format('SET quarvel.similarity_threshold = %s', t), 'SELECT * FROM sp_agree'
FROM unnest(ARRAY[0.0000001, 0.1, 0.2, 0.25, 1 / 3::real, 0.5, 5 / 9::real, 0.6, 2 / 3::real, 0.75, 0.9, 1.0]::real[]) t
\gexec
RESET quarvel.similarity_threshold;
-- the hand-made pairs at their exact thresholds
SELECT * FROM similar_pairs('SELECT id, shingles FROM sp_sets WHERE id > 1000', 0.1) ORDER BY a, b, similarity;
-- the clusters join the same pairs: each cluster's members are those a
-- walk over the self-join's pairs reaches
CREATE TEMP TABLE sp_edges AS
    SELECT x.id AS a, y.id AS b FROM sp_sets x JOIN sp_sets y ON x.id <> y.id AND x.shingles %~ y.shingles;
WITH RECURSIVE reach(id, member) AS (
    SELECT id, id FROM sp_sets WHERE id IS NOT NULL AND shingles IS NOT NULL
    UNION
    SELECT r.id, e.b FROM reach r JOIN sp_edges e ON e.a = r.member),
components AS (SELECT id, min(member) AS cluster, count(*)::integer AS size FROM reach GROUP BY id)
SELECT count(*) AS programs, count(DISTINCT cluster) AS clusters, max(size) AS largest,
       NOT EXISTS (SELECT * FROM similar_clusters('SELECT id, shingles FROM sp_sets') EXCEPT SELECT * FROM components)
       AND NOT EXISTS (SELECT * FROM components EXCEPT SELECT * FROM similar_clusters('SELECT id, shingles FROM sp_sets')) AS agree
FROM components;
DROP VIEW sp_agree;
DROP TABLE sp_sets;
