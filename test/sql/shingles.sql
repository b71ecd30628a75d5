-- Which programs are alike: parse_shingles, shingle_similarity,
-- parse_similarity, the operator %~ with the GIN operator class shingle_ops,
-- quarvel.similarity_threshold and similar_fragments.

SELECT qv_mark();
SELECT extversion AS found_version FROM pg_extension WHERE extname = 'quarvel' \gset
-- at version 1.5, whatever version the database has
DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION '1.5';

-- the values two integer[] share
CREATE FUNCTION sh_common(a integer[], b integer[]) RETURNS integer
LANGUAGE sql AS $$ SELECT count(*)::integer FROM unnest(a) x WHERE x = ANY (b) $$;

-- ---------------------------------------------------------------------
-- The same shingles: each change the normalisation must not see
-- ---------------------------------------------------------------------
CREATE TABLE sh_base (source text);
INSERT INTO sh_base VALUES ($$int total(int n;) {
    printValue(1);
    int acc = 0;;
    loop
        readLine('x');
        int step;;
        total(2);
    end;
    closeBlock(3);
    return acc * n / countLine(4);
};
float mean(float v = 2;) {
    int k;;
    total(5);
    return v / k;
};$$);

-- the shingles are fixed: the same values on every platform and version
SELECT parse_shingles(source) FROM sh_base;

SELECT change, parse_shingles(variant) = parse_shingles(b.source) AS same
FROM sh_base b, (VALUES
    ('every defined name renamed', $$int sum(int q;) {
    printValue(1);
    int w = 0;;
    loop
        readLine('x');
        int z;;
        sum(2);
    end;
    closeBlock(3);
    return w * q / countLine(4);
};
float avg(float p = 2;) {
    int m;;
    sum(5);
    return p / m;
};$$),
    ('the names swapped among themselves', $$int mean(int k;) {
    printValue(1);
    int v = 0;;
    loop
        readLine('x');
        int n;;
        mean(2);
    end;
    closeBlock(3);
    return v * k / countLine(4);
};
float total(float acc = 2;) {
    int step;;
    mean(5);
    return acc / step;
};$$),
    ('every constant changed, strings for numbers', $$int total(int n;) {
    printValue('one');
    int acc = 77;;
    loop
        readLine(9);
        int step;;
        total('b');
    end;
    closeBlock(0);
    return acc * n / countLine('four');
};
float mean(float v = 'two';) {
    int k;;
    total(12345);
    return v / k;
};$$),
    ('another layout, stray bytes', E'int total ( int n ; ) { printValue ( 1 ) ; int acc=0;; loop readLine(''x''); # int step;; total(2); end; closeBlock(3); return acc*n/countLine(4); };\n\n\n  float   mean(float v=2;){int k;;total(5);return v/k;};  @'),
    ('the functions in another order', $$float mean(float v = 2;) {
    int k;;
    total(5);
    return v / k;
};
int total(int n;) {
    printValue(1);
    int acc = 0;;
    loop
        readLine('x');
        int step;;
        total(2);
    end;
    closeBlock(3);
    return acc * n / countLine(4);
};$$),
    ('all of these together', $$float b(float x = 'q';) { int y;; a('r'); return x / y; };
int a(int i;) { printValue(8); int j = 5;; loop readLine(6); int l;; a(7); end; closeBlock(1); return j * i / countLine(2); };$$)
) AS v(change, variant);

-- a function copied into another program and renamed there keeps all its
-- shingles, whatever names that program took before it; a run of
-- statements copied into another function shares at least one shingle with
-- the original once it is w + k - 1 = 7 normalised tokens long (loop, a
-- call and end are three)
SELECT parse_shingles($$void f(int a;) {
    openBlock(1); int b;; loop scanLine(2); end; pushNode(3); int c = 1;;
    return a * b; };$$)
    <@ parse_shingles($$int a(float b;) { int c;; int f;; float g;; countLine(9); return c; };
void zz(int q;) {
    openBlock(5); int yy;; loop scanLine(6); end; pushNode(7); int xx = 8;;
    return q * yy; };$$) AS function_kept;
SELECT sh_common(parse_shingles($$void f(int a;) {
    openBlock(1); int b;; loop scanLine(2); end; pushNode(3); int c = 1;;
    return a; };$$),
                 parse_shingles($$int g(float p;) {
    int u;; int v;; float w;; countLine(9);
    openBlock(1); int zz;; loop scanLine(2); end; pushNode(3); int yy = 1;;
    emitToken(4); return u * v; };$$)) AS shared_in_run;

-- ---------------------------------------------------------------------
-- Other shingles: what the normalisation keeps
-- ---------------------------------------------------------------------
SELECT change, parse_shingles(variant) <> parse_shingles(b.source) AS differs,
       round(parse_similarity(variant, b.source)::numeric, 3) AS similarity
FROM sh_base b, LATERAL (VALUES
    ('another callee it does not define', replace(b.source, 'closeBlock', 'openBlock')),
    ('a defined function called instead of a library one', replace(b.source, 'closeBlock(3)', 'mean(3)')),
    ('another operator', replace(b.source, 'acc * n', 'acc / n')),
    ('another type', replace(b.source, 'int step', 'float step')),
    ('a declaration gains its value', replace(b.source, 'int step;;', 'int step = 1;;')),
    ('another shape: a statement out of its loop', replace(b.source, E'        total(2);\n    end;', E'    end;\n    total(2);')),
    ('a statement deleted', replace(b.source, E'printValue(1);\n', ''))
) AS v(change, variant);

-- rejected programs and nulls
SELECT parse_shingles('int f(int x;) { return x; };') IS NULL AS no_statements_rejected,
       parse_shingles('int f(int x;) { g(1); return x; };.') IS NULL AS end_mark_rejected,
       parse_shingles('') IS NULL AS empty_rejected,
       parse_shingles(NULL) IS NULL AS null_source,
       parse_shingles(NULL, 'int f(int x;) { g(1); return x; };') IS NULL AS null_source_template,
       parse_shingles('int f(int x;) { g(1); return x; };', NULL)
           = parse_shingles('int f(int x;) { g(1); return x; };') AS null_template,
       parse_similarity('int', 'int f(int x;) { g(1); return x; };') IS NULL AS similarity_rejected;

-- the parser decides, at its stack limit too: loops nested deeper and
-- deeper, and more and more functions, null exactly where parse_check
-- rejects
SELECT kind, n, parse_check(p) IS NULL AS accepted,
       (parse_shingles(p) IS NULL) = (parse_check(p) IS NOT NULL) AS agree
FROM (SELECT 'nested loops' AS kind, n,
             'int f(int x;) { ' || repeat('loop ', n) || 'g(1); ' || repeat('end; ', n) || 'return x; };' AS p
      FROM unnest(array[1000, 9000, 9990, 10010, 12000]) n
      UNION ALL
      SELECT 'functions', n, repeat('int f(int x;) { g(1); return x; }; ', n)
      FROM unnest(array[1000, 4900, 5100, 9000]) n) AS c
ORDER BY kind, n;

-- ---------------------------------------------------------------------
-- template: what the program shares with it is left out
-- ---------------------------------------------------------------------
CREATE TABLE sh_template (template text);
INSERT INTO sh_template VALUES ($$int main(int argc;) {
    openBlock(1);
    readLine(2);
    closeBlock(3);
    return argc;
};$$);

SELECT cardinality(parse_shingles(s)) AS alone,
       cardinality(parse_shingles(s, t.template)) AS without_template,
       sh_common(parse_shingles(s, t.template), parse_shingles(t.template)) AS shared_with_template,
       parse_shingles(s, t.template) <@ parse_shingles(s) AS subset,
       cardinality(parse_shingles(t.template, t.template)) AS template_without_itself
FROM sh_template t, (VALUES ($$int main(int n;) {
    openBlock(7);
    readLine(8);
    closeBlock(9);
    int k = 0;;
    loop pushNode(1); popNode(2); end;
    return n * k;
};$$)) AS v(s);

-- two solutions of the same template: alike with it, less alike without
SELECT round(shingle_similarity(parse_shingles(a), parse_shingles(b))::numeric, 3) AS with_template,
       round(shingle_similarity(parse_shingles(a, t.template),
                                parse_shingles(b, t.template))::numeric, 3) AS without_template
FROM sh_template t, (VALUES (
    $$int main(int n;) { openBlock(1); readLine(2); closeBlock(3); pushNode(4); return n; };$$,
    $$int main(int m;) { openBlock(1); readLine(2); closeBlock(3); sortTable(4); return m; };$$)) AS v(a, b);

-- a template the parser rejects is an error, not an empty template
SELECT parse_shingles('int f(int x;) { g(1); return x; };', 'int f(');

-- ---------------------------------------------------------------------
-- shingle_similarity over any integer[]
-- ---------------------------------------------------------------------
SELECT shingle_similarity('{1,2,3}', '{1,2,3}') AS equal,
       shingle_similarity('{1,2,3}', '{2,3,4}') AS half,
       shingle_similarity('{3,1,2,2,1}', '{4,3,2}') AS unsorted_duplicates,
       shingle_similarity('{{1,2},{3,4}}', '{1,2,3,4}') AS two_dimensions,
       shingle_similarity('{}', '{}') AS both_empty,
       shingle_similarity('{1}', '{}') AS one_empty,
       shingle_similarity('{-2147483648,2147483647}', '{2147483647}') AS extremes;
SELECT shingle_similarity('{1,NULL}', '{1}');

-- ---------------------------------------------------------------------
-- The operator and the index agree with shingle_similarity
-- ---------------------------------------------------------------------
-- 600 programs in 40 groups of one shape with library calls of their own;
-- within a group the programs differ in a statement or two
CREATE TABLE sh_programs (id integer PRIMARY KEY, shingles integer[]);
INSERT INTO sh_programs
SELECT i, parse_shingles(format(
    'int f%s(int x;) { call%s(1); call%s(2); int y;; loop call%s(3); call%s(4); end; %s return x * y; };',
    i, i % 40, i % 40 + 1, i % 40 + 2, i % 7, repeat('step(1); ', i % 3)))
FROM generate_series(1, 600) i;
CREATE INDEX sh_programs_shingles ON sh_programs USING gin (shingles shingle_ops);
ANALYZE sh_programs;

-- the query for each threshold, through the index and by a sequential scan;
-- pairs whose similarity is exactly the threshold must be taken
CREATE FUNCTION sh_agree(t real) RETURNS TABLE (
    threshold real, indexed bigint, sequential bigint, exact bigint, at_threshold bigint)
LANGUAGE plpgsql AS $$
DECLARE
    q integer[] := (SELECT shingles FROM sh_programs WHERE id = 81);
BEGIN
    PERFORM set_config('quarvel.similarity_threshold', t::text, true);
    SET LOCAL enable_seqscan = off;
    CREATE TEMP TABLE sh_indexed ON COMMIT DROP AS SELECT id FROM sh_programs WHERE shingles %~ q;
    SET LOCAL enable_seqscan = on;
    SET LOCAL enable_bitmapscan = off;
    SET LOCAL enable_indexscan = off;
    CREATE TEMP TABLE sh_sequential ON COMMIT DROP AS SELECT id FROM sh_programs WHERE shingles %~ q;
    RETURN QUERY SELECT t,
        (SELECT count(*) FROM sh_indexed),
        (SELECT count(*) FROM sh_sequential),
        (SELECT count(*) FROM sh_programs WHERE shingle_similarity(shingles, q) >= t),
        (SELECT count(*) FROM sh_programs WHERE shingle_similarity(shingles, q) = t);
    IF EXISTS (SELECT id FROM sh_indexed EXCEPT SELECT id FROM sh_programs
               WHERE shingle_similarity(shingles, q) >= t)
       OR EXISTS (SELECT id FROM sh_programs WHERE shingle_similarity(shingles, q) >= t
                  EXCEPT SELECT id FROM sh_indexed)
       OR EXISTS (SELECT id FROM sh_indexed EXCEPT SELECT id FROM sh_sequential)
       OR EXISTS (SELECT id FROM sh_sequential EXCEPT SELECT id FROM sh_indexed) THEN
        RAISE EXCEPTION 'the operator and shingle_similarity differ at %', t;
    END IF;
    DROP TABLE sh_indexed, sh_sequential;
END $$;

-- the similarities around program 81, to pick thresholds on both sides
SELECT round(shingle_similarity(shingles, (SELECT shingles FROM sh_programs WHERE id = 81))::numeric, 4) AS similarity,
       count(*) AS programs
FROM sh_programs GROUP BY 1 ORDER BY 1 DESC LIMIT 6;
SELECT a.* FROM (VALUES (0.0::real), (0.1), (0.16666667), (0.2), (0.2857143), (0.3),
                       (0.33333334), (0.4), (0.5), (0.6), (1.0)) AS v(t),
     LATERAL sh_agree(v.t) a;

-- the index serves the operator, on either side of it
SET quarvel.similarity_threshold = 0.5;
SET enable_seqscan = off;
EXPLAIN (COSTS OFF)
SELECT id FROM sh_programs WHERE shingles %~ (SELECT shingles FROM sh_programs WHERE id = 81);
EXPLAIN (COSTS OFF)
SELECT id FROM sh_programs WHERE (SELECT shingles FROM sh_programs WHERE id = 81) %~ shingles;
-- an empty query matches nothing (its similarity with anything is 0)
SELECT count(*) AS matches_of_empty FROM sh_programs WHERE shingles %~ '{}';
RESET enable_seqscan;
RESET quarvel.similarity_threshold;

-- the setting: real, 0 to 1, any role may set it
SHOW quarvel.similarity_threshold;
SELECT vartype, min_val, max_val, context FROM pg_settings WHERE name = 'quarvel.similarity_threshold';
SET quarvel.similarity_threshold = 1.5;

-- the class is named, not the default of integer[]
CREATE INDEX sh_default ON sh_programs USING gin (shingles);
SELECT opcname FROM pg_opclass c JOIN pg_index i ON c.oid = i.indclass[0]
WHERE i.indexrelid = 'sh_default'::regclass;
DROP INDEX sh_default;

-- ---------------------------------------------------------------------
-- similar_fragments: the runs two programs share
-- ---------------------------------------------------------------------
-- b holds a's first function whole, moved and renamed (lines 5-10), and the
-- first four statements of a's second function as a run of their own
-- (lines 12-15)
SELECT * FROM similar_fragments($$int total(int n;) {
    printValue(1);
    loop
        readLine(2);
        pushNode(3);
        popNode(4);
    end;
    return n;
};
void other(int z;) { openBlock(1); readLine(5); pushNode(6); popNode(7); sortTable(1); return z; };$$,
$$void helper(float p;) {
    emitToken(1);
    return p;
};
int sum(int m;)
{ printValue(9); loop readLine(8);
  pushNode(7); popNode(6);
  end;
  return m;
};
float third(int q;) {
    openBlock(1);
    readLine(8);
    pushNode(7);
    popNode(6);
    return q;
};$$);
-- nothing shared, or a program rejected: no rows
SELECT count(*) AS fragments FROM similar_fragments('int f(int x;) { a(1); return x; };',
                                                  'void g(int x;) { b(1); return 2; };');
SELECT count(*) AS fragments FROM similar_fragments('int f(int x;) { a(1); return x; };', 'int f(');
-- a program against itself: one fragment of all its tokens
SELECT f.* FROM sh_base, similar_fragments(source, source) f;

-- two long, repetitive programs: every function meets every other, and the
-- search stays near-linear (each ends in a fragment of its own): a fifth
-- of a second here, where the quadratic search took a minute; the timeout
-- only stops a search that has gone quadratic again
SET statement_timeout = '20s';
SELECT count(*) FROM repeat('int f(int x;) { ' || repeat('g(1); ', 100) || 'return x; }; ', 1500) AS p, similar_fragments(p, p);
RESET statement_timeout;

-- ---------------------------------------------------------------------
-- Declarations, and the update to 1.5
-- ---------------------------------------------------------------------
CREATE FUNCTION sh_functions() RETURNS TABLE (proname name, provolatile "char", proparallel "char",
    proisstrict boolean, result text)
LANGUAGE sql AS $$
    SELECT p.proname, p.provolatile, p.proparallel, p.proisstrict, pg_get_function_result(p.oid)
    FROM pg_proc p JOIN pg_depend d ON d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e'
    JOIN pg_extension x ON x.oid = d.refobjid AND x.extname = 'quarvel'
    WHERE p.proname IN ('parse_shingles', 'shingle_similarity', 'parse_similarity',
                        'shingle_similarity_op', 'similar_fragments')
    ORDER BY p.proname
$$;
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
SELECT * FROM sh_functions();
SELECT oprname, oprleft::regtype, oprright::regtype, oprcom::regoperator
FROM pg_operator WHERE oprcode = 'shingle_similarity_op'::regproc;

-- a wrong declaration of the result is refused, not misread
CREATE FUNCTION sh_bad_fragments(a text, b text) RETURNS TABLE (a_start_line integer, a_end_line text)
    AS '$libdir/quarvel', 'similar_fragments' LANGUAGE C STRICT;
SELECT * FROM sh_bad_fragments('int f(int x;) { a(1); return x; };', 'int f(int x;) { a(1); return x; };');
DROP FUNCTION sh_bad_fragments;

DROP TABLE sh_programs, sh_base, sh_template;
DROP FUNCTION sh_agree, sh_common;

-- from 1.4, and from 1.0 through every step: the functions, the operator and
-- the class appear and work
DROP EXTENSION quarvel CASCADE;
CREATE EXTENSION quarvel VERSION '1.4';
SELECT count(*) AS functions_of_1_5 FROM sh_functions();
ALTER EXTENSION quarvel UPDATE TO '1.5';
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
SELECT proname FROM sh_functions();
DROP EXTENSION quarvel CASCADE;
CREATE EXTENSION quarvel VERSION '1.0';
ALTER EXTENSION quarvel UPDATE TO '1.5';
SELECT * FROM sh_functions();
CREATE TABLE sh_after (s integer[]);
INSERT INTO sh_after VALUES (parse_shingles('int f(int x;) { g(1); h(2); return x; };'));
CREATE INDEX ON sh_after USING gin (s shingle_ops);
SELECT count(*) AS found FROM sh_after WHERE s %~ parse_shingles('int k(int y;) { g(1); h(2); return y; };');
DROP TABLE sh_after;
DROP FUNCTION sh_functions;

-- the database as this file found it: the extension at the version it had
DROP EXTENSION quarvel CASCADE;
CREATE EXTENSION quarvel VERSION :'found_version';
SELECT * FROM qv_changes();
