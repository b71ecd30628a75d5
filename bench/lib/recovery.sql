-- The figures of bench/recovery.sh over the table corpus (id, src) of
-- generated programs: the programs made by deleting one character of an
-- accepted one, those made by deleting two, and those made by deleting one
-- ";", ")" or "}".
\set ON_ERROR_STOP on
CREATE TEMP TABLE accepted AS SELECT id, src FROM corpus WHERE parse_check(src) IS NULL;
-- every byte that is no blank, in every fifth place (the place's remainder
-- picks the group: five groups give the spread)
CREATE TEMP TABLE deleted AS
SELECT a.id, i % 5 AS grp, overlay(a.src PLACING '' FROM i FOR 1) AS src
FROM accepted a, generate_series(1, length(a.src)) i
WHERE substr(a.src, i, 1) !~ '\s' AND (i + a.id) % 3 = 0;
-- syntax: parse_diagnostics(source, fingerprints)'s syntax rows (1.6's
-- form), syntax_1_4: parse_diagnostics(source)'s (1.4's, which keeps the
-- rows that follow from another)
CREATE TEMP TABLE deleted_rows AS
SELECT grp, parse_check(src) IS NOT NULL AS rejected,
       (SELECT count(*) FROM parse_diagnostics(src, false) d WHERE d.rule = 'syntax') AS syntax,
       (SELECT count(*) FROM parse_diagnostics(src) d WHERE d.rule = 'syntax') AS syntax_1_4
FROM deleted;
\echo 'one character deleted: programs, rejected, and the share of the rejected with exactly one syntax row, by group'
SELECT grp, count(*) AS programs, count(*) FILTER (WHERE rejected) AS rejected,
       round(100.0 * count(*) FILTER (WHERE rejected AND syntax = 1)
             / nullif(count(*) FILTER (WHERE rejected), 0), 1) AS one_row_pct,
       round(100.0 * count(*) FILTER (WHERE rejected AND syntax >= 3)
             / nullif(count(*) FILTER (WHERE rejected), 0), 1) AS three_or_more_pct,
       round(100.0 * count(*) FILTER (WHERE rejected AND syntax_1_4 = 1)
             / nullif(count(*) FILTER (WHERE rejected), 0), 1) AS one_row_1_4_pct
FROM deleted_rows GROUP BY ROLLUP (grp) ORDER BY grp;
-- two characters deleted, each of which alone makes the program rejected,
-- 60 bytes apart or more (a sample of the pairs): two mistakes, which
-- should give two syntax rows, in one function (no "};" between them) or
-- in two
CREATE TEMP TABLE one_deleted AS
SELECT d.id, d.i FROM (
    SELECT a.id, i, overlay(a.src PLACING '' FROM i FOR 1) AS src
    FROM accepted a, generate_series(1, length(a.src)) i
    WHERE substr(a.src, i, 1) !~ '\s' AND (i + a.id) % 3 = 0) d
WHERE parse_check(d.src) IS NOT NULL;
CREATE TEMP TABLE two_deleted AS
SELECT x.id % 5 AS grp, position('};' IN substr(a.src, x.i, y.i - x.i)) = 0 AS one_function,
       overlay(overlay(a.src PLACING '' FROM y.i FOR 1) PLACING '' FROM x.i FOR 1) AS src
FROM one_deleted x JOIN one_deleted y ON x.id = y.id AND y.i > x.i + 60 AND (x.i * 7 + y.i) % 97 = 0
JOIN accepted a ON a.id = x.id;
CREATE TEMP TABLE two_rows AS
SELECT grp, one_function,
       (SELECT count(*) FROM parse_diagnostics(src, false) d WHERE d.rule = 'syntax') AS syntax,
       (SELECT count(*) FROM parse_diagnostics(src) d WHERE d.rule = 'syntax') AS syntax_1_4
FROM two_deleted;
\echo 'two characters deleted: the share with exactly two syntax rows, in one function and in two, by group'
SELECT grp, one_function, count(*) AS programs,
       round(100.0 * count(*) FILTER (WHERE syntax = 2) / count(*), 1) AS two_rows_pct,
       round(100.0 * count(*) FILTER (WHERE syntax < 2) / count(*), 1) AS fewer_pct,
       round(100.0 * count(*) FILTER (WHERE syntax_1_4 = 2) / count(*), 1) AS two_rows_1_4_pct,
       round(100.0 * count(*) FILTER (WHERE syntax_1_4 < 2) / count(*), 1) AS fewer_1_4_pct
FROM two_rows GROUP BY one_function, ROLLUP (grp) ORDER BY one_function, grp;
-- every ";", ")" and "}" deleted, one at a time
CREATE TEMP TABLE marked AS
SELECT a.id, i % 5 AS grp, substr(a.src, i, 1) AS mark, overlay(a.src PLACING '' FROM i FOR 1) AS src
FROM accepted a, generate_series(1, length(a.src)) i
WHERE substr(a.src, i, 1) OPERATOR(pg_catalog.=) ANY (ARRAY[';', ')', '}']);
CREATE TEMP TABLE marked_rows AS
SELECT grp, mark, parse_check(src) IS NOT NULL AS rejected,
       parse_check(apply_fixes(src)) IS NULL AS fixed,
       parse_check(apply_fixes(src, true)) IS NULL AS fixed_unsafe
FROM marked;
\echo 'one ";", ")" or "}" deleted: the share of the rejected that apply_fixes makes accepted, by group and by mark'
SELECT grp, count(*) FILTER (WHERE rejected) AS rejected,
       round(100.0 * count(*) FILTER (WHERE rejected AND fixed) / nullif(count(*) FILTER (WHERE rejected), 0), 1) AS fixed_pct,
       round(100.0 * count(*) FILTER (WHERE rejected AND fixed_unsafe) / nullif(count(*) FILTER (WHERE rejected), 0), 1) AS with_unsafe_pct
FROM marked_rows GROUP BY ROLLUP (grp) ORDER BY grp;
SELECT mark, count(*) FILTER (WHERE rejected) AS rejected,
       round(100.0 * count(*) FILTER (WHERE rejected AND fixed) / nullif(count(*) FILTER (WHERE rejected), 0), 1) AS fixed_pct
FROM marked_rows GROUP BY mark ORDER BY mark;
