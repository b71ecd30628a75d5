-- Program text in and out: parse_tokens, format_program, parse_fingerprint
-- and parse_functions.
SELECT qv_mark();
SELECT extversion AS found_version FROM pg_extension WHERE extname = 'quarvel' \gset
-- all of it against version 1.3's declarations, whatever version the
-- database has
DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION '1.3';

-- The tree of two texts is the same: nodenames, contents, links (parse_tree)
-- and the operator of every binary expr (which the fingerprint holds).
CREATE FUNCTION tx_same_tree(a text, b text) RETURNS boolean
LANGUAGE sql AS $$
    SELECT parse_fingerprint(a) = parse_fingerprint(b)
       AND NOT EXISTS (
           (SELECT id, op, content, nodename, nextsibling, parent FROM parse_tree(a)
            EXCEPT ALL
            SELECT id, op, content, nodename, nextsibling, parent FROM parse_tree(b))
           UNION ALL
           (SELECT id, op, content, nodename, nextsibling, parent FROM parse_tree(b)
            EXCEPT ALL
            SELECT id, op, content, nodename, nextsibling, parent FROM parse_tree(a)))
$$;

-- ---------------------------------------------------------------------
-- parse_tokens: the scanner alone
-- ---------------------------------------------------------------------

-- every keyword, mark, name and constant, over several lines
SELECT * FROM parse_tokens(E'int f(int x;) {\n\tg(''hi'');\n  loop y = 2;; end;\n  return x * 2 / k;\n};\nvoid float');

-- bytes that start no token: each a stray (a character of two bytes is one),
-- a quote that closes no string, and everything past the end mark "."
SELECT n, kind, text, start_col, end_col
FROM parse_tokens(E'a#b \u00e9 ''ab c''d'' . int f ;');

-- what is no token: blanks and nothing
SELECT count(*) AS tokens FROM parse_tokens('');
SELECT count(*) AS tokens FROM parse_tokens(E' \t\n\n  ');
-- a carriage return is no blank
SELECT n, kind, text = E'\r' AS cr, start_line, start_col FROM parse_tokens(E'x\r\ny');

-- long tokens come whole: 253 bytes (the cut of a row's content), 254, and
-- 40,000 bytes of a name, a number and a string
SELECT n, kind, octet_length(text) AS bytes, text = s AS whole, start_col, end_col
FROM (VALUES (1, 'a' || repeat('b', 252)), (2, 'a' || repeat('b', 253)),
             (3, 'n' || repeat('7', 39999)), (4, repeat('7', 40000)),
             (5, '''s' || repeat('t', 39997) || '''')) AS v(i, s),
     parse_tokens(s)
ORDER BY i, n;

-- the same tokens in a parse_tree leaf are cut at 253 bytes
SELECT octet_length(t.text) AS token, octet_length(p.content) AS leaf
FROM parse_tokens('f' || repeat('x', 300)) t, parse_tree('f' || repeat('x', 300)) p
WHERE p.op = 'a';

-- the tokens of an accepted program are its leaves and keywords, in order:
-- its leaves' texts, where parse_tree has them
SELECT t.n, t.kind, t.text, p.nodename
FROM parse_tokens($$int f(int x;) { g('hi'); return x * 2; };$$) t
LEFT JOIN parse_tree($$int f(int x;) { g('hi'); return x * 2; };$$) p
       ON p.op = 'a' AND p.start_col = t.start_col
ORDER BY t.n;

-- ---------------------------------------------------------------------
-- format_program: the canonical layout
-- ---------------------------------------------------------------------

-- every construct: parameters with and without a value, calls with both
-- kinds of constant, declarations with and without a value, loops nested,
-- expressions of names, calls and constants joined by * and /, three types
SELECT format_program($$int f(int x;) { g('hi'); return x * 2; };$$) AS worked;
SELECT format_program(E'int scale(int n;)\n{log(''start'');int k=2;;loop tick(1);end;return n*k/limit(10);};void main(float x=5;){run(0);return x;};') AS scale;
SELECT format_program(E'float deep(void v = ''s'';) { loop loop loop a(1); float b;; end; c(2); end; end; d(3); return e(4) / 5 / v * ''w''; };');

-- already canonical texts come back as they are; the rest do not
SELECT s = format_program(s) AS canonical, s
FROM (VALUES (E'int f(int x;) {\n    g(''hi'');\n    return x * 2;\n};\n'),
             (E'int f(int x;) {\n    g(''hi'');\n    return x * 2;\n};'),
             (E'int f(int x;) {\n  g(''hi'');\n  return x * 2;\n};\n'),
             (E'int f(int x;) {\n    g(''hi'');\n    return x*2;\n};\n'),
             (E'int f(int x;) {\n    g(1);\n    return x;\n};\n\nint g(int y;) {\n    h(1);\n    return y;\n};\n'),
             (E'int f(int x;) {\n    g(1);\n    return x;\n};\nint g(int y;) {\n    h(1);\n    return y;\n};\n')) AS v(s);

-- stray bytes are no part of the program and are dropped; a rejected
-- program has no layout (parse_check says why), an empty text neither, nor
-- a text with a "." (the functions add the end mark themselves)
SELECT src, format_program(src), parse_check(src)
FROM (VALUES (E'int f(int x;) { g(1); # return x; }; \u00e9'),
             ('int f(int x;) { g(1); return x; }; .'),
             ('int f(int x;) { return x; };'),
             ('int f(int x;) { g(1); return x; }'),
             ('')) AS v(src);

-- over the test programs of this file and of the grammar: the layout's tree
-- is the program's, and laying out a layout changes nothing
CREATE TABLE tx_programs (id serial, src text);
INSERT INTO tx_programs (src) VALUES
    ($$int f(int x;) { g('hi'); return x * 2; };$$),
    (E'int scale(int n;) {\n    log(''start'');\n    int k = 2;;\n    loop tick(1); end;\n    return n * k / limit(10);\n};\nvoid main(float x = 5;) {\n    run(0);\n    return x;\n};\n'),
    ('float deep(void v = ''s'';) { loop loop loop a(1); float b;; end; c(2); end; end; d(3); return e(4) / 5 / v * ''w''; };'),
    ('int a(int b;){c(1);return b*c/d*e/f(2)*3*''q'';};int g(int h;){loop i(1);end;return 7;};'),
    (E'int\tf\n(\nint\nx\n;\n)\n{\ng\n(\n1\n)\n;\nreturn\nx\n;\n}\n;'),
    (E'#int f(int x;) { g(1); return x; } ; @\u00e9');
SELECT id, format_program(src) IS NOT NULL AS formatted,
       tx_same_tree(src, format_program(src)) AS same_tree,
       format_program(format_program(src)) = format_program(src) AS fixed_point
FROM tx_programs ORDER BY id;

-- a function of 2,000 statements, a chain of 2,000 operators and loops
-- nested 1,000 deep: the same tree, and the layout's lines as expected
SELECT tx_same_tree(s, f) AS same_tree, f = format_program(f) AS fixed_point,
       array_length(string_to_array(f, E'\n'), 1) AS lines, max(length(l)) AS longest
FROM (VALUES ('int f(int x;) {' || repeat(' g(1);', 2000) || ' return x' || repeat(' * y / 2', 1000) || '; };'),
             ('int f(int x;) {' || repeat(' loop', 1000) || ' g(1);' || repeat(' end;', 1000) || ' return x; };'))
     AS v(s), format_program(s) AS f, string_to_table(f, E'\n') AS l
GROUP BY s, f ORDER BY lines;

-- ---------------------------------------------------------------------
-- parse_fingerprint: the shape of a tree
-- ---------------------------------------------------------------------

-- the same under renaming, other constants and another layout; another
-- when a statement, a type, a constant's kind or an operator changes
SELECT label, parse_fingerprint(src) = parse_fingerprint($$int f(int x;) { g('hi'); return x * 2; };$$) AS same
FROM (VALUES ('the program itself',   $$int f(int x;) { g('hi'); return x * 2; };$$),
             ('renamed',              $$int main(int argc;) { print('hi'); return argc * 2; };$$),
             ('other constants',      $$int f(int x;) { g('bye'); return x * 77; };$$),
             ('laid out',             E'int f(int x;) {\n    g(''hi'');\n    return x * 2;\n};\n'),
             ('with stray bytes',     $$int f(int x;) { g('hi'); # return x * 2; }; @$$),
             ('on many lines',        E'int\nf\n(int\tx;)\n{\ng\n(\n''hi'')\n;return\nx\n*\n2;}\n;'),
             ('other operator',       $$int f(int x;) { g('hi'); return x / 2; };$$),
             ('other type',           $$float f(int x;) { g('hi'); return x * 2; };$$),
             ('other parameter type', $$int f(void x;) { g('hi'); return x * 2; };$$),
             ('integer argument',     $$int f(int x;) { g(1); return x * 2; };$$),
             ('name for constant',    $$int f(int x;) { g('hi'); return x * y; };$$),
             ('call for name',        $$int f(int x;) { g('hi'); return x * y(2); };$$),
             ('one more statement',   $$int f(int x;) { g('hi'); g('hi'); return x * 2; };$$),
             ('in a loop',            $$int f(int x;) { loop g('hi'); end; return x * 2; };$$),
             ('parameter value',      $$int f(int x = 1;) { g('hi'); return x * 2; };$$),
             ('operands swapped',     $$int f(int x;) { g('hi'); return 2 * x; };$$),
             ('two functions',        $$int f(int x;) { g('hi'); return x * 2; }; int f(int x;) { g('hi'); return x * 2; };$$))
     AS v(label, src);

-- the fixed values: the digest of the text fingerprint.cpp describes,
-- which the server's sha256 gives as well; rejected programs have none
SELECT src, parse_fingerprint(src)
FROM (VALUES ($$int f(int x;) { g('hi'); return x * 2; };$$),
             ($$int f(int x;) { g(1); return x; };$$),
             ($$int f(int x;) { g(1); return x / y; };$$),
             (E'int scale(int n;) {\n    log(''start'');\n    int k = 2;;\n    loop tick(1); end;\n    return n * k / limit(10);\n};\nvoid main(float x = 5;) {\n    run(0);\n    return x;\n};\n'),
             ('int f'), ('')) AS v(src);
SELECT parse_fingerprint($$int f(int x;) { g(1); return x; };$$)
     = left(encode(sha256(convert_to('SLFTi))n)VTi))n))BsCn)Kd)))))En)))))', 'UTF8')), 'hex'), 32)
       AS documented,
       parse_fingerprint($$void f(float x = 'a';) { loop int y;; end; return y / 2 * z; };$$)
     = left(encode(sha256(convert_to('SLFTv))n)VTf))n)Kq)))BsOBsVTi))n)))))))DEn))MEKd)))En)))))))', 'UTF8')), 'hex'), 32)
       AS documented_with_operator;

-- ---------------------------------------------------------------------
-- parse_functions: a summary of each function
-- ---------------------------------------------------------------------
SELECT * FROM parse_functions(E'int scale(int n;) {\n    log(''start'');\n    int k = 2;;\n    loop tick(1); loop tock(''a''); end; end;\n    return n * k / limit(10) * again(2);\n};\nvoid main(float x = 5;) {\n    run(0);\n    return x;\n};\n');

-- a rejected program: the functions before the error
SELECT n, name, statements, calls, start_line, end_line, fingerprint
FROM parse_functions(E'int f(int x;) { g(1); return x; };\nint h(int y;) { k(2); return y; };\nint broken(int z;) { return; };\nint after(int w;) { m(1); return w; };');
-- nothing before the error, or no program at all
SELECT count(*) FROM parse_functions('int f(int x;) { return x; };');
SELECT count(*) FROM parse_functions('');

-- a function's fingerprint is its subtree's: the same for a function
-- renamed, moved or laid out otherwise, and not the program's
SELECT a.name, a.fingerprint = b.fingerprint AS same_as_renamed, a.fingerprint = parse_fingerprint(src) AS program_s
FROM (VALUES ('int f(int x;) { g(1); return x; };')) AS v(src),
     parse_functions(src) a,
     parse_functions(E'void other(int q;) { z(1); return 1; };\nint renamed(int y;) {\n    h(7);\n    return y;\n};\n') b
WHERE b.n = 2;

-- ---------------------------------------------------------------------
-- Declared results are checked
-- ---------------------------------------------------------------------
CREATE FUNCTION tx_bad_tokens(source text) RETURNS TABLE (n integer, kind text)
    AS '$libdir/quarvel', 'parse_tokens' LANGUAGE C STRICT;
SELECT * FROM tx_bad_tokens('int');
CREATE FUNCTION tx_bad_functions(source text) RETURNS TABLE (n integer, name text, type text,
    parameter_type text, parameter_name text, statements integer, loops integer, max_loop_depth integer,
    calls text, start_line integer, start_col integer, end_line integer, end_col integer, fingerprint text)
    AS '$libdir/quarvel', 'parse_functions' LANGUAGE C STRICT;
SELECT * FROM tx_bad_functions('int');
CREATE FUNCTION tx_bad_format(source text) RETURNS integer
    AS '$libdir/quarvel', 'format_program' LANGUAGE C STRICT;
SELECT tx_bad_format('int');
CREATE FUNCTION tx_bad_fingerprint(source text) RETURNS bytea
    AS '$libdir/quarvel', 'parse_fingerprint' LANGUAGE C STRICT;
SELECT tx_bad_fingerprint('int');
DROP FUNCTION tx_bad_tokens, tx_bad_functions, tx_bad_format, tx_bad_fingerprint;

-- ---------------------------------------------------------------------
-- The functions' declarations, and the updates to 1.3
-- ---------------------------------------------------------------------
CREATE FUNCTION tx_functions() RETURNS TABLE (proname name, provolatile "char", proparallel "char",
    proisstrict boolean, proretset boolean, result text)
LANGUAGE sql AS $$
    SELECT p.proname, p.provolatile, p.proparallel, p.proisstrict, p.proretset,
           pg_get_function_result(p.oid)
    FROM pg_proc p JOIN pg_depend d ON d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e'
    JOIN pg_extension x ON x.oid = d.refobjid AND x.extname = 'quarvel'
    WHERE p.proname IN ('parse_tokens', 'format_program', 'parse_fingerprint', 'parse_functions')
    ORDER BY p.proname
$$;
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
SELECT * FROM tx_functions();

-- from 1.2, and from 1.0 through every step: the four functions appear
-- and work
DROP EXTENSION quarvel CASCADE;
CREATE EXTENSION quarvel VERSION '1.2';
SELECT count(*) AS functions_of_1_3 FROM tx_functions();
ALTER EXTENSION quarvel UPDATE TO '1.3';
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
SELECT proname FROM tx_functions();
DROP EXTENSION quarvel CASCADE;
CREATE EXTENSION quarvel VERSION '1.0';
SELECT count(*) AS functions_of_1_3 FROM tx_functions();
ALTER EXTENSION quarvel UPDATE TO '1.3';
SELECT extversion FROM pg_extension WHERE extname = 'quarvel';
SELECT * FROM tx_functions();
SELECT (SELECT count(*) FROM parse_tokens('int f(int x;) { g(1); return x; };')) AS tokens,
       format_program('int f(int x;) { g(1); return x; };') AS layout,
       parse_fingerprint('int f(int x;) { g(1); return x; };') AS fingerprint,
       (SELECT name FROM parse_functions('int f(int x;) { g(1); return x; };')) AS function;

DROP FUNCTION tx_functions;
DROP TABLE tx_programs;
DROP FUNCTION tx_same_tree;

-- the database as this file found it: the extension at the version it had
DROP EXTENSION quarvel CASCADE;
CREATE EXTENSION quarvel VERSION :'found_version';
SELECT * FROM qv_changes();
