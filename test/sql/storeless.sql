-- Runs without a node store: parse_fingerprint (the nodes' shapes alone)
-- and parse_functions (each definition as the parser reduces it) give,
-- byte for byte, what they give from the tree view of a store
-- (quarvel.debug_stored_runs), over accepted programs, every prefix of
-- them (rejected ones, some with a leftover right after a complete
-- function) and mutations of them.
SELECT qv_mark();
SELECT extversion AS found_version FROM pg_extension WHERE extname = 'quarvel' \gset
-- against version 1.3's declarations, whatever version the database has
DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION '1.3';

CREATE TEMP TABLE sl_base (src text);
INSERT INTO sl_base VALUES
 (E'int scale(int n;) {\n    log(''start'');\n    int k = 2;;\n    loop tick(1); loop tock(''a''); end; end;\n    return n * k / limit(10) * again(2);\n};\nvoid main(float x = 5;) {\n    run(0);\n    return x;\n};\n'),
 (E'int f(int x;) { g(1); return x; };\nint h(int y;) { k(2); return y; };\nint broken(int z;) { return; };'),
 (E'void g(float q = ''s'';) { loop loop a(1); end; end; int z = 3; return a / b * c(''x'') / 7; };');

CREATE TEMP TABLE sl_text (n serial, src text);
INSERT INTO sl_text (src) SELECT substr(src, 1, k) FROM sl_base, generate_series(0, length(src)) k;
SELECT setseed(0.25);
INSERT INTO sl_text (src)
SELECT CASE m % 3 WHEN 0 THEN overlay(src PLACING substr('(){};=*/ .x1''#', 1 + (random() * 13)::int, 1) FROM p FOR 1)
                  WHEN 1 THEN overlay(src PLACING '' FROM p FOR 1)
                  ELSE overlay(src PLACING repeat(substr(src, p, 1), 2) FROM p FOR 1) END
FROM sl_base, generate_series(1, 200) m, LATERAL (SELECT 1 + (random() * (length(src) - 1))::int AS p) q;

CREATE FUNCTION sl_results() RETURNS TABLE (n int, fingerprint text, functions text)
LANGUAGE sql AS $$
    SELECT n, parse_fingerprint(src),
           (SELECT string_agg(f::text, ' | ' ORDER BY f.n) FROM parse_functions(src) f)
    FROM sl_text
$$;

CREATE TEMP TABLE sl_without AS SELECT * FROM sl_results();
SET quarvel.debug_stored_runs = on;
CREATE TEMP TABLE sl_stored AS SELECT * FROM sl_results();
RESET quarvel.debug_stored_runs;

SELECT count(*) AS texts,
       count(a.fingerprint) AS accepted,
       count(a.functions) AS with_functions,
       count(*) FILTER (WHERE a.fingerprint IS DISTINCT FROM b.fingerprint
                           OR a.functions IS DISTINCT FROM b.functions) AS differ
FROM sl_without a JOIN sl_stored b USING (n);

-- a leftover token right after a complete function: parse_tree hangs it
-- under the function, whose summary and fingerprint are of the definition
-- as it was reduced (the same as without the token), both ways
SELECT id, nodename, content, parent, depth FROM parse_tree('int f(int x;) { g(1); return x; }; 5')
ORDER BY id DESC LIMIT 2;
SELECT name, statements, fingerprint FROM parse_functions('int f(int x;) { g(1); return x; }; 5');
SET quarvel.debug_stored_runs = on;
SELECT name, statements, fingerprint FROM parse_functions('int f(int x;) { g(1); return x; }; 5');
RESET quarvel.debug_stored_runs;
SELECT fingerprint FROM parse_functions('int f(int x;) { g(1); return x; };');

-- the fixed values, both ways
SELECT parse_fingerprint($$int f(int x;) { g(1); return x; };$$);
SET quarvel.debug_stored_runs = on;
SELECT parse_fingerprint($$int f(int x;) { g(1); return x; };$$);
RESET quarvel.debug_stored_runs;

DROP FUNCTION sl_results();

-- the database as this file found it: the extension at the version it had
DROP EXTENSION quarvel CASCADE;
CREATE EXTENSION quarvel VERSION :'found_version';
SELECT * FROM qv_changes();
