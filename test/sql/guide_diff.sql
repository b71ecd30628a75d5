-- The snippets of the guide's chapter "What changed" (doc/guide.md), in the
-- guide's order, with the output the guide shows.  A change here means the
-- guide must change too.
SELECT qv_mark();

-- One pair of versions
SELECT n, action, nodename, old_id, new_id, new_parent, new_place, nodes, new_content,
       new_start_line AS line, new_start_col AS col
FROM parse_diff(E'int twice(int n;) {\n    log(1);\n    return n * 2;\n};\n',
                E'int twice(int k;) {\n    log(1);\n    show(3);\n    return k * 2;\n};\n');

-- A table of attempts
CREATE TABLE attempt (
    student text NOT NULL,
    attempt int NOT NULL,
    source  text NOT NULL,
    PRIMARY KEY (student, attempt)
);
INSERT INTO attempt VALUES
    ('ana', 1, E'int twice(int n;) {\n    log(''go'');\n    return n * 2;\n};\n'),
    ('ana', 2, E'int twice(int k;) {\n    log(''go'');\n    return k * 2;\n};\n'),
    ('ana', 3, E'int twice(int k;) { log(''go''); return k * 2; };\n'),
    ('ben', 1, E'int twice(int n;) {\n    log(1);\n    return n * 2;\n};\n'),
    ('ben', 2, E'int twice(int n;) {\n    log(1);\n    int k = 2;;\n    return n * 2;\n};\nint half(int n;) {\n    log(2);\n    return n / 0;\n};\n'),
    ('ben', 3, E'int half(int n;) {\n    log(2);\n    return n / 2;\n};\nint twice(int n;) {\n    log(1);\n    int k = 2;;\n    return n * 2;\n};\n'),
    ('cai', 1, E'int twice(int n;) {\n    log(''go'')\n    return n * 2;\n};\n'),
    ('cai', 2, E'int twice(int n;) {\n    log(''go'');\n    return n * 2;\n};\n');

-- The actions between consecutive attempts of each student
SELECT a.student, a.attempt, d.n, d.action, d.nodename,
       coalesce(d.new_start_line, d.old_start_line) AS line,
       left(regexp_replace(coalesce(d.new_content, d.old_content), '\s+', ' ', 'g'), 30) AS text
FROM (SELECT student, attempt, source,
             lag(source) OVER (PARTITION BY student ORDER BY attempt) AS previous
      FROM attempt) a
CROSS JOIN LATERAL parse_diff(a.previous, a.source) d
ORDER BY a.student, a.attempt, d.n;

-- The students whose attempts only renamed or re-laid
SELECT a.student
FROM (SELECT student, attempt, source,
             lag(source) OVER (PARTITION BY student ORDER BY attempt) AS previous
      FROM attempt) a
LEFT JOIN LATERAL parse_diff(a.previous, a.source) d ON true
WHERE a.previous IS NOT NULL
GROUP BY a.student
HAVING bool_and(d.action IS NULL OR (d.action = 'update' AND d.nodename = 'ID'))
ORDER BY a.student;

-- The functions each attempt touched
SELECT a.student, a.attempt, f.name, count(*) AS actions,
       string_agg(d.action || ' ' || d.nodename, ', ' ORDER BY d.n) AS what
FROM (SELECT student, attempt, source,
             lag(source) OVER (PARTITION BY student ORDER BY attempt) AS previous
      FROM attempt) a
CROSS JOIN LATERAL parse_diff(a.previous, a.source) d
JOIN LATERAL parse_functions(CASE WHEN d.new_id IS NULL THEN a.previous ELSE a.source END) f
  ON (coalesce(d.new_start_line, d.old_start_line), coalesce(d.new_start_col, d.old_start_col))
     BETWEEN (f.start_line, f.start_col) AND (f.end_line, f.end_col)
GROUP BY a.student, a.attempt, f.name
ORDER BY a.student, a.attempt, f.name;

-- The problems an attempt brought that the one before did not have
WITH pair AS (
    SELECT student, attempt, source,
           lag(source) OVER (PARTITION BY student ORDER BY attempt) AS previous
    FROM attempt),
problem AS (
    SELECT p.student, p.attempt, p.source, p.previous, g.rule, g.start_line, g.start_col, t.id
    FROM pair p
    CROSS JOIN LATERAL parse_diagnostics(p.source) g
    LEFT JOIN LATERAL parse_tree(p.source) t
      ON t.op = 'a' AND (t.start_line, t.start_col) = (g.start_line, g.start_col)
    WHERE p.previous IS NOT NULL)
SELECT q.student, q.attempt, q.rule, q.start_line AS line, q.start_col AS col
FROM problem q
WHERE EXISTS (SELECT FROM parse_diff(q.previous, q.source) d
              WHERE d.action IN ('insert', 'update')
                AND (q.start_line, q.start_col) BETWEEN (d.new_start_line, d.new_start_col)
                                                    AND (d.new_end_line, d.new_end_col))
   OR NOT EXISTS (SELECT FROM parse_mapping(q.previous, q.source) m
                  JOIN parse_tree(q.previous) o ON o.id = m.old_id
                  JOIN parse_diagnostics(q.previous) og
                    ON og.rule = q.rule AND (og.start_line, og.start_col) = (o.start_line, o.start_col)
                  WHERE m.new_id = q.id)
ORDER BY q.student, q.attempt, q.start_line;

DROP TABLE attempt;
SELECT * FROM qv_changes();
