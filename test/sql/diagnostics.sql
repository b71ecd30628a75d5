-- parse_diagnostics: every problem of a program, one row each, with a
-- stable rule id, and the update to 1.4.
SELECT qv_mark();
SELECT extversion AS found_version FROM pg_extension WHERE extname = 'quarvel' \gset
DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION '1.4';
\pset null NULL

-- ---------------------------------------------------------------------
-- A table of programs and their rows: each rule firing and not firing
-- ---------------------------------------------------------------------
CREATE TABLE dg_cases (name text PRIMARY KEY, source text);
INSERT INTO dg_cases VALUES
-- clean: every name declared and used, no division by zero
('clean', E'int f(int x;) {\n    int k = 2;;\n    loop float y;; end;\n    return x * k / y / 3;\n};'),
('undefined-name', E'int f(int x;) {\n    g(1);\n    return x * z * g(2) * z;\n};'),
('unused-variable', E'int f(int x;) {\n    int k = 2;;\n    loop int j;; end;\n    return x;\n};'),
('unused-parameter', E'int f(int x;) {\n    int k = 2;;\n    return k;\n};'),
('duplicate-declaration', E'int f(int x;) {\n    int x = 1;;\n    float k;;\n    loop int k;; end;\n    return x * k;\n};'),
('duplicate-function', E'int f(int x;) { g(1); return x; };\nvoid f(int y;) { g(1); return y; };\nint h(int z;) { g(1); return z; };\nint f(int u;) { g(1); return u; };'),
-- "/" and "*" group to the right: only a divisor that is a constant counts
('division-by-zero', E'int f(int x;) {\n    g(1);\n    return x * g(1) / 000;\n};'),
('division-by-zero at the end', E'int f(int x;) {\n    g(1);\n    return x / 0 * x / 0;\n};'),
('not a division by zero', E'int f(int x;) {\n    g(1);\n    return x / 0 * x / 01 / x / g(0) * 0 / ''zero'';\n};'),
-- the same name used as a function is no use of the variable
('a call is no use', E'int f(int x;) {\n    int g = 1;;\n    return g(2) * x;\n};'),
-- syntax: several errors in one function, each burst one row
('two errors in a function', E'int f(int x;) {\n    g(1) h(2);\n    k(3;\n    return x;\n};'),
('a burst', E'int f(int x;) {\n    g(1) ) ) ) ;\n    return x;\n};'),
('errors in the first, a middle and the last function',
 E'int a(int x;) { g(1) ; return x x; };\nint b(int x;) { g(1); return x; };\nint c(int x;) { g(1 ; return x; };\nint d(int x;) { g(1); return x; };\nint e(int x;) { g(1); return; };'),
('a broken head', E'int a(int x { g(1); return x; };\nint b(int x;) { g(1); return x; };'),
('garbage between functions', E'int a(int x;) { g(1); return x; };\nx y z;\nint b(int x;) { g(1); return x; };'),
('a missing }', E'int a(int x;) { g(1); return x;\nint b(int x;) { g(1); return x; };'),
('a missing return', E'int a(int x;) { g(1); };\nint b(int x;) { g(1); return x; };'),
('broken at its end', E'int a(int x;) { g(1); return x; };\nint b(int x;) { g(1); retu'),
('an empty text', ''),
('only blanks', E'  \n\t'),
-- a byte that starts no token is passed over, as parse_check passes it
('a stray byte', E'int f(int x;) { g(1); # return x; };'),
('a "." before the end', E'int f(int x;) { g(1); return x; }; . int g(int y;) { g(1); return y; };'),
('a "." at the end', E'int f(int x;) { g(1); return x; }; .'),
('a "." before any function', E'. int f(int x;) { g(1); return x; };'),
-- the rules on a function the recovering parse completed
('rules after an error', E'int a(int x;) { g(1) h; int k = 1;; return q; };\nint a(int y;) { g(1); return y / 0; };');

SELECT c.name, d.*
FROM dg_cases c, parse_diagnostics(c.source) d
ORDER BY c.name, d.n;

-- the programs without a row
SELECT name FROM dg_cases c WHERE NOT EXISTS (SELECT FROM parse_diagnostics(c.source)) ORDER BY name;

-- ---------------------------------------------------------------------
-- The first row of a rejected program is parse_check's message and place;
-- an accepted program has no syntax row
-- ---------------------------------------------------------------------
CREATE FUNCTION dg_agrees(src text) RETURNS boolean LANGUAGE sql AS $$
    SELECT CASE WHEN parse_check(src) IS NULL
                THEN NOT EXISTS (SELECT FROM parse_diagnostics(src) WHERE rule IN ('syntax', 'nesting'))
                ELSE (SELECT d.rule IN ('syntax', 'nesting') AND d.severity = 'error'
                             AND d.message = parse_check(src)
                             AND parse_check(src) LIKE format('%% at line %s, column %s:%%', d.start_line, d.start_col)
                      FROM parse_diagnostics(src) d WHERE d.n = 1)
           END
$$;
SELECT name FROM dg_cases WHERE dg_agrees(source) IS NOT TRUE;

-- programs deeper than the parser's stack: a long body, a long list of
-- functions (the nesting row, then the rules on every function that parsed),
-- a deep expression, deep loops; and just inside the limit
CREATE TABLE dg_deep (name text, source text);
INSERT INTO dg_deep VALUES
('statements', qv_deep('statements', 4996)),
('statements inside', qv_deep('statements', 4995)),
('functions', qv_deep('functions', 4995)),
('functions inside', qv_deep('functions', 4994)),
('operands', qv_deep('operands', 4996) || ' int g(int y;) { g(1); return y z; };'),
('loops', 'int f(int x;) { ' || repeat('loop ', 2500) || 'g(1);' || repeat(' end;', 2500) || ' return x; };');
SELECT name, dg_agrees(source) AS agrees, parse_check(source) IS NULL AS accepted,
       (SELECT array_agg(rule || '@' || start_line || ':' || start_col ORDER BY n)
        FROM parse_diagnostics(source) WHERE n <= 3) AS first_rows,
       (SELECT count(*) FROM parse_diagnostics(source)) AS rows
FROM dg_deep ORDER BY name;

-- ---------------------------------------------------------------------
-- Recovery: one broken function among clean ones yields syntax rows inside
-- it and none elsewhere.  Five functions a line each; in the first, the
-- middle or the last, every token but the closing "};" in turn is left out,
-- doubled, or replaced by a name.  (A missing "}" or ";" at a function's
-- end is noticed at the next token, in the next function.)
-- ---------------------------------------------------------------------
CREATE TABLE dg_broken AS
WITH fn(k, line) AS (
    SELECT k, format('int f%s(float x = 2;) { g(''a''); int y%s = 2;; loop h(3); end; return x * y%s; };', k, k, k)
    FROM generate_series(1, 5) k),
tok AS (SELECT f.k, t.n, t.text, count(*) OVER (PARTITION BY f.k) AS total
        FROM fn f, parse_tokens(f.line) t),
mutation(how) AS (VALUES ('drop'), ('double'), ('name')),
broken AS (
    SELECT b.k AS broken, t.n, m.how,
           (SELECT string_agg(CASE WHEN f.k <> b.k THEN f.line
                                   ELSE (SELECT string_agg(CASE WHEN u.n <> t.n THEN u.text
                                                                WHEN m.how = 'drop' THEN ''
                                                                WHEN m.how = 'double' THEN u.text || ' ' || u.text
                                                                ELSE 'zz' END, ' ' ORDER BY u.n)
                                         FROM tok u WHERE u.k = b.k) END, E'\n' ORDER BY f.k)
            FROM fn f) AS source
    FROM (VALUES (1), (3), (5)) b(k)
    JOIN tok t ON t.k = b.k AND t.n < t.total - 1
    CROSS JOIN mutation m)
SELECT * FROM broken;
-- the mutants that are still programs (a doubled ";" of ";;" or a name in
-- the place of a name) have no syntax row; every other one has
SELECT how, count(*) AS mutants,
       count(*) FILTER (WHERE parse_check(source) IS NULL) AS accepted,
       count(*) FILTER (WHERE dg_agrees(source)) AS agreeing,
       count(*) FILTER (WHERE parse_check(source) IS NOT NULL
                        AND EXISTS (SELECT FROM parse_diagnostics(source) d
                                    WHERE d.rule = 'syntax' AND d.start_line = broken)) AS found_inside,
       count(*) FILTER (WHERE EXISTS (SELECT FROM parse_diagnostics(source) d
                                      WHERE d.rule = 'syntax' AND d.start_line <> broken)) AS found_outside
FROM dg_broken GROUP BY how ORDER BY how;
-- the warnings of the clean functions: none
SELECT count(*) AS warnings_outside FROM dg_broken, parse_diagnostics(source) d
WHERE d.rule <> 'syntax' AND d.start_line <> broken;

-- three broken functions at once, the first, the middle and the last:
-- each has a row, the two clean ones none, and no token has two rows
SELECT count(*) AS programs,
       count(*) FILTER (WHERE (SELECT array_agg(DISTINCT start_line ORDER BY start_line)
                               FROM parse_diagnostics(p.source) WHERE rule = 'syntax') = '{1,3,5}') AS found_in_each,
       count(*) FILTER (WHERE (SELECT count(*) <> count(DISTINCT (start_line, start_col))
                               FROM parse_diagnostics(p.source))) AS repeated
FROM (SELECT a.source AS a, b.source AS b, c.source AS c,
             concat_ws(E'\n', split_part(a.source, E'\n', 1), split_part(a.source, E'\n', 2),
                       split_part(b.source, E'\n', 3), split_part(a.source, E'\n', 4),
                       split_part(c.source, E'\n', 5)) AS source
      FROM dg_broken a
      JOIN dg_broken b ON b.broken = 3 AND b.how = a.how AND b.n = a.n
      JOIN dg_broken c ON c.broken = 5 AND c.how = a.how AND c.n = a.n
      WHERE a.broken = 1 AND parse_check(a.source) IS NOT NULL
        AND parse_check(b.source) IS NOT NULL AND parse_check(c.source) IS NOT NULL) p;

-- ---------------------------------------------------------------------
-- expected: the kinds as parse_tokens names them, in byte order
-- ---------------------------------------------------------------------
SELECT src, (SELECT expected FROM parse_diagnostics(src) WHERE n = 1) AS expected
FROM (VALUES ('int'), ('int f'), ('int f('), ('int f(int x;) {'), ('int f(int x;) { g(1); return'),
             ('int f(int x;) { g(1); return x'), ('int f(int x;) { g(1); return x;'),
             ('int f(int x;) { g(1); return x; }'), ('int f(int x;) { g(1); return x; };'),
             ('int f(int x;) { g(1); return x; }; int'), ('int f(int x;) { loop'),
             ('int f(int x = '), ('int f(int x;) { g('), ('int f(int x;) { g(1); return x; }; . int')) v(src);
-- every syntax row has its list, every other row null
SELECT rule, bool_and(expected IS NOT NULL) AS has_expected, bool_and(expected IS NULL) AS no_expected
FROM dg_cases, parse_diagnostics(source) GROUP BY rule ORDER BY rule;

-- the rules and their severities over the table
SELECT rule, severity, count(*) FROM dg_cases, parse_diagnostics(source) GROUP BY 1, 2 ORDER BY 1, 2;

-- ---------------------------------------------------------------------
-- Declarations checked against what the function returns
-- ---------------------------------------------------------------------
CREATE FUNCTION dg_bad_columns(source text) RETURNS TABLE (n integer, severity text)
    AS '$libdir/quarvel', 'parse_diagnostics' LANGUAGE C STRICT;
SELECT * FROM dg_bad_columns('int');
CREATE FUNCTION dg_bad_type(source text)
RETURNS TABLE (n integer, severity text, rule text, message text,
               start_line integer, start_col integer, end_line integer, end_col integer,
               expected text)
    AS '$libdir/quarvel', 'parse_diagnostics' LANGUAGE C STRICT;
SELECT * FROM dg_bad_type('int');
CREATE FUNCTION dg_scalar(source text) RETURNS text
    AS '$libdir/quarvel', 'parse_diagnostics' LANGUAGE C STRICT;
SELECT dg_scalar('int');
DROP FUNCTION dg_bad_columns, dg_bad_type, dg_scalar;
-- no context of the module outlives a call, an error midway included
SELECT count(*) AS contexts FROM pg_backend_memory_contexts WHERE name LIKE 'quarvel%';

-- ---------------------------------------------------------------------
-- The declaration, and the update to 1.4
-- ---------------------------------------------------------------------
CREATE FUNCTION dg_function() RETURNS TABLE (provolatile "char", proparallel "char",
    proisstrict boolean, proretset boolean, result text)
LANGUAGE sql AS $$
    SELECT p.provolatile, p.proparallel, p.proisstrict, p.proretset, pg_get_function_result(p.oid)
    FROM pg_proc p JOIN pg_depend d ON d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e'
    JOIN pg_extension x ON x.oid = d.refobjid AND x.extname = 'quarvel'
    WHERE p.proname = 'parse_diagnostics'
$$;
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
SELECT * FROM dg_function();
-- from 1.3, and from 1.0 through every step
DROP EXTENSION quarvel CASCADE;
CREATE EXTENSION quarvel VERSION '1.3';
SELECT count(*) AS functions_of_1_4 FROM dg_function();
ALTER EXTENSION quarvel UPDATE TO '1.4';
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
SELECT * FROM dg_function();
DROP EXTENSION quarvel CASCADE;
CREATE EXTENSION quarvel VERSION '1.0';
ALTER EXTENSION quarvel UPDATE TO '1.4';
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
SELECT * FROM dg_function();
SELECT rule, message FROM parse_diagnostics('int f(int x;) { g(1); return y; };');

DROP FUNCTION dg_function, dg_agrees;
DROP TABLE dg_cases, dg_deep, dg_broken;

-- the database as this file found it: the extension at the version it had
DROP EXTENSION quarvel CASCADE;
CREATE EXTENSION quarvel VERSION :'found_version';
SELECT * FROM qv_changes();
