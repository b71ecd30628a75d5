-- The snippets of the guide's chapter "Finding problems" (doc/guide.md), in
-- the guide's order, with the output the guide shows.  A change here means
-- the guide must change too.
SELECT qv_mark();

CREATE TABLE submission (
    id     int PRIMARY KEY,
    author text NOT NULL,
    source text NOT NULL
);
INSERT INTO submission VALUES
    (1, 'ana', E'int twice(int n;) {\n    log(''go'');\n    return n * 2;\n};\n'),
    (2, 'ben', E'int twice(int n;) {\n    int k = 2;;\n    return m * 2;\n};\n'),
    (3, 'cai', E'int twice(int n;) {\n    log(''go'')\n    return n * 2;\n};\nint half(int n;) {\n    log(1);\n    return n / 0;\n};\n'),
    (4, 'dee', E'int twice(int n;) {\n    log(''go'');\n    return n * 2;\n};\nvoid twice(float x;) {\n    log(1);\n    return x;\n};\n');

-- Every problem of one program
SELECT n, severity, rule, message, start_line, start_col, expected
FROM parse_diagnostics((SELECT source FROM submission WHERE id = 3));

-- The programs with errors
SELECT s.id, s.author, d.rule, d.start_line, d.start_col, d.expected
FROM submission s, parse_diagnostics(s.source) d
WHERE d.severity = 'error'
ORDER BY s.id, d.n;

-- The rules counted over a table
SELECT d.rule, d.severity, count(*) AS findings, count(DISTINCT s.id) AS programs
FROM submission s, parse_diagnostics(s.source) d
GROUP BY d.rule, d.severity
ORDER BY findings DESC, d.rule;

-- what was expected where a syntax error stood, over the table
SELECT d.expected, count(*)
FROM submission s, parse_diagnostics(s.source) d
WHERE d.rule = 'syntax'
GROUP BY d.expected ORDER BY count(*) DESC;

-- A stored diagnostics table kept current
CREATE TABLE diagnostic (
    submission int NOT NULL REFERENCES submission ON DELETE CASCADE,
    n          int NOT NULL,
    severity   text NOT NULL,
    rule       text NOT NULL,
    message    text NOT NULL,
    start_line int NOT NULL,
    start_col  int NOT NULL,
    end_line   int NOT NULL,
    end_col    int NOT NULL,
    expected   text[],
    PRIMARY KEY (submission, n)
);

CREATE FUNCTION diagnose() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM diagnostic WHERE submission = NEW.id;
    INSERT INTO diagnostic SELECT NEW.id, d.* FROM parse_diagnostics(NEW.source) d;
    RETURN NULL;
END $$;

CREATE TRIGGER diagnose AFTER INSERT OR UPDATE OF source ON submission
    FOR EACH ROW EXECUTE FUNCTION diagnose();

INSERT INTO diagnostic SELECT s.id, d.* FROM submission s, parse_diagnostics(s.source) d;

UPDATE submission SET source = replace(source, E'''go'')\n', E'''go'');\n') WHERE id = 3;
SELECT submission, n, rule, start_line FROM diagnostic ORDER BY submission, n;

-- A check that refuses a program with an error
CREATE FUNCTION has_errors(source text) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
RETURN EXISTS (SELECT FROM parse_diagnostics(source) WHERE severity = 'error');

CREATE TABLE accepted_submission (
    id     int PRIMARY KEY,
    source text NOT NULL CHECK (NOT has_errors(source))
);
INSERT INTO accepted_submission SELECT id, source FROM submission WHERE id IN (1, 2);
\set VERBOSITY terse
INSERT INTO accepted_submission SELECT id, source FROM submission WHERE id = 4;
\set VERBOSITY default

DROP TABLE accepted_submission, diagnostic, submission;
DROP FUNCTION has_errors, diagnose;
SELECT * FROM qv_changes();
