-- parse_diagnostics(source, fingerprints), 1.6's form: a fingerprint for
-- every problem that edits elsewhere in the program leave alone, and the
-- rules stray-character and division-by-zero through constants.
\pset null NULL

-- ---------------------------------------------------------------------
-- The fingerprint: the same problem keeps it after each kind of edit
-- elsewhere; no two problems of a program share one
-- ---------------------------------------------------------------------
CREATE TABLE fp_part (name text PRIMARY KEY, source text);
INSERT INTO fp_part VALUES
-- a problem of every rule but duplicate-function, and two equal ones
('f', E'int f(int x;) {\n    int k;;\n    float k;;\n    g(1;\n    h(2) # 3;\n    return z * z / 0 * 2;\n};'),
('g', E'void g(int y;) {\n    int u = 1;;\n    return z;\n};'),
('h', E'int h(int w;) {\n    g(1);\n    return w;\n};');
CREATE TABLE fp_variant (edit text PRIMARY KEY, source text);
INSERT INTO fp_variant
SELECT 'none', f.source || E'\n' || g.source || E'\n' || h.source
FROM fp_part f, fp_part g, fp_part h WHERE f.name = 'f' AND g.name = 'g' AND h.name = 'h';
INSERT INTO fp_variant
SELECT 'lines added above', E'\n\n\n' || source FROM fp_variant WHERE edit = 'none'
UNION ALL
SELECT 'a function added above', E'int e(int v;) { g(1); return v * q; };\n' || source FROM fp_variant WHERE edit = 'none'
UNION ALL
SELECT 'layout changed', replace(replace(source, ' ', E'\n\t  '), E'\n', E' \n') FROM fp_variant WHERE edit = 'none'
UNION ALL
SELECT 'functions reordered', h.source || E'\n' || g.source || E'\n' || f.source
FROM fp_part f, fp_part g, fp_part h WHERE f.name = 'f' AND g.name = 'g' AND h.name = 'h'
UNION ALL
SELECT 'another function edited', replace(source, 'int u = 1;;', E'int u = 1;;\n    int t;;\n    k(;')
FROM fp_variant WHERE edit = 'none';
-- the problems of the program as it was
SELECT n, rule, message, fingerprint ~ '^[0-9a-f]{16}$' AS hex
FROM fp_variant, parse_diagnostics(source, true) WHERE edit = 'none' ORDER BY n;
-- each edit: the problems of f and h (never edited) keep their fingerprints,
-- g's too where g was not edited; none of the program's share one
SELECT v.edit,
       count(*) FILTER (WHERE b.start_line IS NOT NULL AND NOT EXISTS (
           SELECT FROM parse_diagnostics(v.source, true) d
           WHERE d.fingerprint = b.fingerprint AND d.rule = b.rule)) AS lost,
       (SELECT count(*) - count(DISTINCT fingerprint) FROM parse_diagnostics(v.source, true)) AS shared
FROM fp_variant v
LEFT JOIN (SELECT d.* FROM fp_variant o, parse_diagnostics(o.source, true) d
           WHERE o.edit = 'none' AND d.message NOT LIKE '%in function "g"' AND d.start_line NOT BETWEEN 9 AND 12) b
       ON true
GROUP BY v.edit ORDER BY v.edit;
-- g edited: its problems that stayed keep theirs, the new ones are new
SELECT d.rule, d.message, d.fingerprint IN (
           SELECT fingerprint FROM fp_variant, parse_diagnostics(source, true) WHERE edit = 'none') AS kept
FROM fp_variant v, parse_diagnostics(v.source, true) d
WHERE v.edit = 'another function edited' AND d.start_line BETWEEN 9 AND 14 ORDER BY d.n;
-- a second definition of a name: a function of its own for the fingerprint
SELECT n, rule, message, count(*) OVER (PARTITION BY fingerprint) AS sharing
FROM parse_diagnostics(E'int f(int x;) { g(1); return y; };\nint f(int x;) { g(1); return y; };', true) ORDER BY n;
-- fingerprints false: the column is null, the rows are the same
SELECT count(*) AS rows, count(fingerprint) AS fingerprints
FROM fp_variant, parse_diagnostics(source, false) WHERE edit = 'none';

-- ---------------------------------------------------------------------
-- stray-character: each run of bytes that starts no token, once
-- ---------------------------------------------------------------------
SELECT n, rule, message, start_line, start_col, end_line, end_col
FROM parse_diagnostics(E'int f(int x;) { g(1); ## return x @; };\n$ int k(int \u00e9;) { g(''a); return 1; };', true)
ORDER BY n;
-- none in a program whose every byte starts a token or is a blank
SELECT count(*) FROM parse_diagnostics(E'int f(int x;) {\n\tg(''a'');\n\treturn x;\n};', true)
WHERE rule = 'stray-character';

-- ---------------------------------------------------------------------
-- division-by-zero: a divisor zero through its constants
-- ---------------------------------------------------------------------
CREATE TABLE fp_divisor (divisor text PRIMARY KEY);
INSERT INTO fp_divisor VALUES ('0'), ('0 * 2'), ('2 * 0'), ('0 / 2'), ('x * 0'), ('0 * x * g(1)'), ('00 *  3'),
    ('2 / 0'), ('1 * 2'), ('g(0)'), ('''zero'''), ('x / 0'), ('2 * x / 0');
SELECT c.divisor, string_agg(d.message, '; ' ORDER BY d.n) AS rows
FROM fp_divisor c
LEFT JOIN parse_diagnostics('int f(int x;) { g(1); return x / ' || c.divisor || '; };', true) d
       ON d.rule = 'division-by-zero'
GROUP BY c.divisor ORDER BY c.divisor;
-- parse_diagnostics(text), 1.4's, keeps its rows: neither rule is there
SELECT rule, message FROM parse_diagnostics('int f(int x;) { g(1); # return x / 0 * 2; };') ORDER BY n;

-- ---------------------------------------------------------------------
-- syntax errors that follow from another: after a syntax error, one at
-- "end" or "return" where a statement could start, before the parser
-- completes a function or starts afresh, is left out by 1.6's form (1.4's
-- keeps it); row 1 is the same
-- ---------------------------------------------------------------------
CREATE TABLE fp_following (name text PRIMARY KEY, source text);
INSERT INTO fp_following VALUES
-- one character deleted: the loop lost, or not closed, and the parse goes on
('a letter of "loop" deleted', E'int f(int x;) {\n    g(1);\n    lop\n        h(2);\n        h(3);\n    end;\n    return x;\n};'),
('a letter of "end" deleted', E'int f(int x;) {\n    loop\n        h(2);\n    ed;\n    g(1);\n    return x;\n};'),
('the ";" before a loop deleted', E'int f(int x;) {\n    g(1)\n    loop\n        h(2);\n        h(3);\n    end;\n    return x;\n};'),
-- two mistakes: each its row
('two in one function', E'int f(int x;) {\n    g(1;\n    h(2) 3;\n    return x;\n};'),
('at "return" in the next function', E'int f(int x;) {\n    g(1;\n    return x;\n};\nint k(int y;) {\n    loop\n        h(2);\n    return y;\n};'),
('at "return" after a function cut short', E'int f(int x;) {\n    g(1);\n    return x\n};\nint k(int y;) {\n    loop\n        h(2);\n    return y;\n};'),
('at "end" in one function', E'int f(int x;) {\n    g(1;\n    loop\n        h(2);\n        h(3)\n    end;\n    return x;\n};'),
-- what the rule costs: a loop's "end" left out after another mistake in the function
('a loop without its "end" after another', E'int f(int x;) {\n    g(1;\n    loop\n        h(2);\n        h(3);\n    return x;\n};');
SELECT c.name,
       (SELECT count(*) FROM parse_diagnostics(c.source) d WHERE d.rule = 'syntax') AS "1.4",
       (SELECT string_agg(d.message, '; ' ORDER BY d.n) FROM parse_diagnostics(c.source, false) d WHERE d.rule = 'syntax') AS "1.6",
       (SELECT message FROM parse_diagnostics(c.source, false) WHERE n = 1)
         = (SELECT message FROM parse_diagnostics(c.source) WHERE n = 1) AS same_first
FROM fp_following c ORDER BY c.name;

-- ---------------------------------------------------------------------
-- parse_fixes and apply_fixes
-- ---------------------------------------------------------------------
CREATE TABLE fx_case (name text PRIMARY KEY, source text);
INSERT INTO fx_case VALUES
-- a safe fix for each mark, where it is the one the parser could take
('";" after a call', E'int f(int x;) {\n    g(1)\n    h(2);\n    return x;\n};'),
('";" after the return', E'int f(int x;) {\n    g(1);\n    return x * 2\n};'),
('")" of a call', E'int f(int x;) {\n    g(1;\n    return x;\n};'),
('"}" of a function', E'int f(int x;) {\n    g(1);\n    return x;\n;'),
('"(" of a call', E'int f(int x;) {\n    g 1);\n    return x;\n};'),
('";" after a function', E'int f(int x;) { g(1); return x; }\nint h(int y;) { g(1); return y; };'),
('";" at the end of the text', E'int f(int x;) { g(1); return x; }'),
-- no fix: several marks could stand there, or none is a mark
('no single mark', E'int f(int x;) {\n    g(1);\n    return;\n};'),
-- unsafe: unused variables removed, but never a list''s last statement
('unused variables', E'int f(int x;) {\n    int k = 2;;\n    g(1);\n    loop\n        float u;;\n        int v;;\n    end;\n    return x;\n};'),
('the only statement', E'int f(int x;) {\n    int k;;\n    return x;\n};'),
-- a declaration the error swallowed: its insertion, no removal
('a declaration lost to an error', E'int f(int x;) {\n    int k;\n    g(1);\n    return x;\n};');
SELECT c.name, f.n, f.rule, f.start_line, f.start_col, f.end_line, f.end_col, f.replacement, f.safe
FROM fx_case c LEFT JOIN parse_fixes(c.source) f ON true ORDER BY c.name, f.n;
-- the texts fixed: accepted where the fixes were all there was to do
SELECT name, parse_check(apply_fixes(source)) AS safe_fixed, parse_check(apply_fixes(source, true)) AS all_fixed
FROM fx_case ORDER BY name;
SELECT apply_fixes(source, true) FROM fx_case WHERE name = 'unused variables';
-- every byte but the fixes' is kept: the text fixed, its insertions taken
-- out again, is the text
SELECT count(*) AS changed_elsewhere
FROM fx_case c
WHERE c.name NOT IN ('unused variables', 'the only statement')
  AND replace(replace(replace(replace(apply_fixes(c.source), ';', ''), ')', ''), '}', ''), '(', '')
      <> replace(replace(replace(replace(c.source, ';', ''), ')', ''), '}', ''), '(', '');

-- ---------------------------------------------------------------------
-- The guide's recipes (its tables named fp_ here): what an attempt
-- brought, and a course's baseline
-- ---------------------------------------------------------------------
CREATE TABLE fp_attempt (student text, attempt int, source text);
INSERT INTO fp_attempt VALUES
('ann', 1, E'int f(int x;) {\n    int k;;\n    return x;\n};'),
('ann', 2, E'\nint g(int y;) { g(1); return y; };\nint f(int x;) {\n    int k;;\n    return x / 0 * 2;\n};');
SELECT a.student, a.attempt, d.rule, d.message
FROM fp_attempt a
CROSS JOIN LATERAL parse_diagnostics(a.source, true) d
WHERE NOT EXISTS (
    SELECT FROM fp_attempt p, parse_diagnostics(p.source, true) q
    WHERE p.student = a.student AND p.attempt = a.attempt - 1
      AND q.fingerprint = d.fingerprint)
ORDER BY a.student, a.attempt, d.n;
\set starter 'int f(int x;) {\n    int k;;\n    return x;\n};'
CREATE TABLE fp_accepted_problem (fingerprint text PRIMARY KEY, why text);
INSERT INTO fp_accepted_problem
SELECT fingerprint, 'in the starter code' FROM parse_diagnostics(E:'starter', true);
SELECT a.attempt, d.rule, d.message
FROM fp_attempt a
CROSS JOIN LATERAL parse_diagnostics(a.source, true) d
WHERE NOT EXISTS (SELECT FROM fp_accepted_problem p WHERE p.fingerprint = d.fingerprint)
ORDER BY a.attempt, d.n;
