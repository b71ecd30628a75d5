-- The snippets of the guide's chapter "Programs that are alike"
-- (doc/guide.md), in the guide's order, with the output the guide shows.
-- A change here means the guide must change too.
SELECT qv_mark();
SELECT extversion AS found_version FROM pg_extension WHERE extname = 'quarvel' \gset
DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION '1.5';

-- A shingles column and its index
CREATE TABLE submission (
    id        int PRIMARY KEY,
    author    text NOT NULL,
    submitted date NOT NULL,
    source    text NOT NULL,
    shingles  integer[] GENERATED ALWAYS AS (parse_shingles(source)) STORED
);
CREATE INDEX submission_shingles ON submission USING gin (shingles shingle_ops);

INSERT INTO submission (id, author, submitted, source) VALUES
    (1, 'ada', '2026-10-01', $$int mean(int n;) {
    readLine(1);
    int total = 0;;
    loop
        readValue('x');
        pushNode(2);
    end;
    printLine('mean');
    return total / n;
};
void main(int argc;) {
    openBlock(1);
    mean(10);
    closeBlock(2);
    printValue(3);
    return argc;
};$$),
    (2, 'bob', '2026-10-02', $$void start(int count;) {
    openBlock(7);
    average(20);
    closeBlock(8);
    printValue(9);
    return count;
};
int average(int k;) {
    readLine(4);
    int sum = 5;;
    loop
        readValue('y');
        pushNode(6);
    end;
    sortTable(1);
    printLine('avg');
    return sum / k;
};$$),
    (3, 'cy', '2026-10-02', $$int mean(int n;) {
    scanLine(1);
    float total;;
    loop
        loop popNode(1); end;
        emitToken('z');
    end;
    return total * n;
};
void main(int argc;) {
    mean(1);
    flushBuffer(2);
    return argc;
};$$),
    (4, 'dee', '2026-10-03', $$int mean(int n;) {
    readLine(1);
    int total = 0;;
    loop
        readValue('x');
        pushNode(2);
    end;
    printLine('mean');
    return total / n;
};
void main(int argc;) {
    openBlock(1);
    mean(10);
    closeBlock(2);
    printValue(3);
    return argc;
};
void extra(int q;) {
    countLine(1);
    return q;
};$$),
    (5, 'eve', '2026-10-04', $$int mean(int n;) { readLine(1); return n * ; };$$);

SELECT id, author, cardinality(shingles) AS shingles FROM submission ORDER BY id;

-- How alike two programs are
SELECT parse_similarity(a.source, b.source) AS similarity
FROM submission a, submission b WHERE a.id = 1 AND b.id = 2;

-- The programs most like one program
SELECT s.id, s.author, round(shingle_similarity(s.shingles, q.shingles)::numeric, 3) AS similarity
FROM submission q JOIN submission s ON s.shingles %~ q.shingles AND s.id <> q.id
WHERE q.id = 1
ORDER BY shingle_similarity(s.shingles, q.shingles) DESC, s.id
LIMIT 10;

EXPLAIN (COSTS OFF)
SELECT s.id FROM submission q JOIN submission s ON s.shingles %~ q.shingles AND s.id <> q.id
WHERE q.id = 1;

-- The threshold
SHOW quarvel.similarity_threshold;
SET quarvel.similarity_threshold = 0.5;
SELECT s.id FROM submission q JOIN submission s ON s.shingles %~ q.shingles AND s.id <> q.id
WHERE q.id = 1;
RESET quarvel.similarity_threshold;

-- Every pair above the threshold
SELECT a.id AS a, b.id AS b, round(shingle_similarity(a.shingles, b.shingles)::numeric, 3) AS similarity
FROM submission a JOIN submission b ON a.shingles %~ b.shingles AND a.id < b.id
ORDER BY similarity DESC, a.id, b.id;

-- Clusters
WITH RECURSIVE pair (a, b) AS (
    SELECT x.id, y.id FROM submission x JOIN submission y ON x.shingles %~ y.shingles AND x.id <> y.id
), reach (id, member) AS (
    SELECT id, id FROM submission WHERE shingles IS NOT NULL
    UNION
    SELECT r.id, p.b FROM reach r JOIN pair p ON p.a = r.member
)
SELECT min(member) AS cluster, array_agg(id ORDER BY id) AS programs
FROM (SELECT id, min(member) AS member FROM reach GROUP BY id) AS c
GROUP BY member HAVING count(*) > 1
ORDER BY cluster;

-- The course's starter code
SELECT round(shingle_similarity(parse_shingles(a.source, t.template),
                                parse_shingles(b.source, t.template))::numeric, 3) AS without_template,
       round(shingle_similarity(a.shingles, b.shingles)::numeric, 3) AS with_template
FROM submission a, submission b,
     (VALUES ($$int mean(int n;) {
    readLine(1);
    return n;
};
void main(int argc;) {
    openBlock(1);
    mean(10);
    closeBlock(2);
    printValue(3);
    return argc;
};$$)) AS t(template)
WHERE a.id = 1 AND b.id = 2;

-- What two programs share
SELECT * FROM similar_fragments((SELECT source FROM submission WHERE id = 1),
                                (SELECT source FROM submission WHERE id = 2));

-- Every new program checked against all the others
CREATE TABLE alike_report (
    id         int NOT NULL,
    earlier    int NOT NULL,
    similarity real NOT NULL
);
CREATE FUNCTION report_alike() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO alike_report
    SELECT NEW.id, s.id, shingle_similarity(s.shingles, NEW.shingles)
    FROM submission s
    WHERE s.shingles %~ NEW.shingles AND s.id <> NEW.id;
    RETURN NULL;
END $$;
CREATE TRIGGER submission_alike AFTER INSERT ON submission
    FOR EACH ROW EXECUTE FUNCTION report_alike();

INSERT INTO submission (id, author, submitted, source) VALUES
    (6, 'fay', '2026-10-05', $$void go(int c;) {
    openBlock(0);
    calc(0);
    closeBlock(0);
    printValue(0);
    return c;
};
int calc(int m;) {
    readLine(0);
    int t = 0;;
    loop
        readValue('q');
        pushNode(0);
    end;
    printLine('q');
    return t / m;
};$$);

SELECT r.id, n.author, r.earlier, e.author AS earlier_author, to_char(e.submitted, 'YYYY-MM-DD') AS earlier_date,
       round(r.similarity::numeric, 3) AS similarity
FROM alike_report r JOIN submission n ON n.id = r.id JOIN submission e ON e.id = r.earlier
ORDER BY r.similarity DESC, r.earlier;

-- nearest first, every pair and the clusters in one call (1.6)
ALTER EXTENSION quarvel UPDATE TO '1.6';
CREATE INDEX submission_nearest ON submission USING gist (shingles shingle_gist_ops);
SELECT n.id, n.author, round(n.distance::numeric, 3) AS distance
FROM submission q,
     LATERAL (SELECT s.id, s.author, s.shingles <~> q.shingles AS distance
              FROM submission s
              WHERE s.id <> q.id
              ORDER BY s.shingles <~> q.shingles
              FETCH FIRST 3 ROWS WITH TIES) n
WHERE q.id = 1
ORDER BY n.distance, n.id
LIMIT 3;
-- the inner ORDER BY is the index's own order
SET enable_seqscan = off;
EXPLAIN (COSTS OFF)
SELECT n.id, n.author, round(n.distance::numeric, 3) AS distance
FROM submission q,
     LATERAL (SELECT s.id, s.author, s.shingles <~> q.shingles AS distance
              FROM submission s
              WHERE s.id <> q.id
              ORDER BY s.shingles <~> q.shingles
              FETCH FIRST 3 ROWS WITH TIES) n
WHERE q.id = 1
ORDER BY n.distance, n.id
LIMIT 3;
RESET enable_seqscan;
SELECT a, b, round(similarity::numeric, 3) AS similarity
FROM similar_pairs('SELECT id, shingles FROM submission')
ORDER BY similarity DESC, a, b;
SELECT cluster, array_agg(id ORDER BY id) AS programs
FROM similar_clusters('SELECT id, shingles FROM submission', 0.3)
WHERE size > 1
GROUP BY cluster ORDER BY cluster;

DROP TRIGGER submission_alike ON submission;
DROP FUNCTION report_alike;
DROP TABLE alike_report, submission;

DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION :'found_version';
SELECT * FROM qv_changes();
