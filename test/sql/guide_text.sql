-- The snippets of the guide's chapter "Programs as text" (doc/guide.md), in
-- the guide's order, with the output the guide shows.  A change here means
-- the guide must change too.
SELECT qv_mark();

CREATE TABLE program (
    program int PRIMARY KEY,
    source  text NOT NULL
);
INSERT INTO program VALUES
    (1, E'int f(int x;) {\n    g(''hi'');\n    return x * 2;\n};\n'),
    (2, $$int twice(int n;) { log('go'); return n * 7; };$$),
    (3, E'int scale(int n;) {\n    log(''start'');\n    int k = 2;;\n    loop tick(1); end;\n    return n * k / limit(10);\n};\nvoid main(float x = 5;) {\n    scale(0);\n    return x;\n};\n'),
    (4, E'int f(int x;) {\n  g(''hi'');\n  return x * ;\n};'),
    (5, E'int g(int y;) { log(''go''); return y * 3; };\nvoid main(float z = 1;) { scale(7); return z; };');

-- Tokens
SELECT n, kind, text, start_line, start_col, end_line, end_col
FROM parse_tokens($$int f(int x;) { g('hi'); return x * 2; }; #$$)
WHERE n <= 3 OR kind IN ('STRCONST', 'stray');

-- Highlighting a program
SELECT string_agg(piece, '' ORDER BY n) AS html
FROM (SELECT t.n,
             repeat(E'\n', t.start_line - lag(t.end_line, 1, 1) OVER w)
             || repeat(' ', t.start_col - 1 - CASE WHEN t.start_line = lag(t.end_line) OVER w
                                                   THEN lag(t.end_col) OVER w ELSE 0 END)
             || CASE WHEN t.kind IN ('int', 'void', 'float', 'loop', 'end', 'return')
                         THEN '<b>' || t.text || '</b>'
                     WHEN t.kind = 'ID' THEN '<i>' || t.text || '</i>'
                     WHEN t.kind IN ('INTCONST', 'STRCONST') THEN '<u>' || t.text || '</u>'
                     ELSE t.text END AS piece
      FROM program p, parse_tokens(p.source) t
      WHERE p.program = 1
      WINDOW w AS (ORDER BY t.n)) AS pieces;

-- The canonical layout
SELECT format_program(source) FROM program WHERE program = 2;

SELECT program, format_program(source) = source AS canonical, parse_check(source)
FROM program ORDER BY program;

UPDATE program SET source = format_program(source)
WHERE format_program(source) <> source
RETURNING program;

SELECT source FROM program WHERE program = 3;

-- Near-duplicates
SELECT parse_fingerprint('int f(int x;) { g(1); return x; };'),
       left(encode(sha256('SLFTi))n)VTi))n))BsCn)Kd)))))En)))))'), 'hex'), 32);

SELECT parse_fingerprint(source) AS fingerprint, array_agg(program ORDER BY program) AS programs
FROM program
WHERE parse_fingerprint(source) IS NOT NULL
GROUP BY 1 HAVING count(*) > 1;

SELECT f.fingerprint, count(*),
       string_agg(p.program || ':' || f.name || ' at ' || f.start_line || ':' || f.start_col, ', '
                  ORDER BY p.program, f.n) AS functions
FROM program p, parse_functions(p.source) f
GROUP BY f.fingerprint HAVING count(*) > 1
ORDER BY functions;

WITH f AS (SELECT p.program, f.* FROM program p, parse_functions(p.source) f)
SELECT a.program, a.name, a.start_line, b.program AS other, b.name AS other_name, b.start_line AS other_line
FROM f a JOIN f b ON a.fingerprint = b.fingerprint AND (a.program, a.n) < (b.program, b.n)
ORDER BY a.program, a.n, b.program, b.n;

-- Functions, calls and sizes
SELECT p.program, f.n, f.name, f.type, f.parameter_type, f.parameter_name, f.statements,
       f.loops, f.max_loop_depth, f.calls
FROM program p, parse_functions(p.source) f
ORDER BY p.program, f.n;

SELECT p.program, f.name AS caller, c.callee, count(*) AS calls,
       EXISTS (SELECT FROM parse_functions(p.source) d WHERE d.name = c.callee) AS defined_here
FROM program p, parse_functions(p.source) f, unnest(f.calls) AS c(callee)
GROUP BY p.program, f.name, c.callee
ORDER BY p.program, f.name, c.callee;

SELECT p.program, f.name, f.statements, f.loops, f.end_line - f.start_line + 1 AS lines
FROM program p, parse_functions(p.source) f
ORDER BY f.statements DESC, p.program, f.n
LIMIT 3;

DROP TABLE program;

-- the database as this file found it
SELECT * FROM qv_changes();
