-- parse_matches and format_program read an accepted program from the
-- parser's own plain view (no node store), and parse_matches first looks
-- for the leaf texts a match needs as tokens of the source.  Both give what
-- the tree view of a store gives (quarvel.debug_stored_runs) over accepted
-- programs, every prefix of them and mutations of them, and the look for
-- texts never skips a program whose tree has the leaf.
SELECT qv_mark();

CREATE TEMP TABLE sm_base (src text);
INSERT INTO sm_base VALUES
 (E'int scale(int n;) {\n    log(''start'');\n    int k = 2;;\n    loop tick(1); loop tock(''a''); end; end;\n    return n * k / limit(10) * again(2);\n};\nvoid main(float x = 5;) {\n    run(0);\n    return x;\n};\n'),
 (E'int f(int x;) { g(1); loop loop k(12); end; end; return f(2) * x / 0; };\nfloat h(float y = ''k'';) { k1(2); return y / k(0); };'),
 (E'void g(float q = ''s'';) { loop loop a(1); end; end; int z = 3;; return a / b * c(''x'') / 7; };');

CREATE TEMP TABLE sm_text (n serial, src text);
INSERT INTO sm_text (src) SELECT substr(src, 1, k) FROM sm_base, generate_series(0, length(src)) k;
SELECT setseed(0.5);
INSERT INTO sm_text (src)
SELECT CASE m % 3 WHEN 0 THEN overlay(src PLACING substr('(){};=*/ .x1''#k', 1 + (random() * 14)::int, 1) FROM p FOR 1)
                  WHEN 1 THEN overlay(src PLACING '' FROM p FOR 1)
                  ELSE overlay(src PLACING repeat(substr(src, p, 1), 2) FROM p FOR 1) END
FROM sm_base, generate_series(1, 150) m, LATERAL (SELECT 1 + (random() * (length(src) - 1))::int AS p) q;

CREATE TEMP TABLE sm_pattern (pattern text);
INSERT INTO sm_pattern VALUES
 ('(loopStmt ... (fnCall callee: (ID "k")) @call)'),
 ('(loopStmt body: (stmtLst item: (stmt (loopStmt))))'),
 ('(fndef name: (ID) @f body: (stmtLst ... (loopStmt)+ @loops))'),
 ('(stmtLst item: (stmt)? @s rest: (stmtLst item: (stmt (loopStmt))))'),
 ('(varDecl !value) @decl'),
 ('(varDecl name: (ID) @n value: (const)? @v)'),
 ('[(loopStmt) (varDecl value: (_))] @x'),
 ('(expr left: (_) right: (expr (const (INTCONST "0")))) @e (#operator? @e "/")'),
 ('(fndef name: (ID) @f ... (fnCall callee: (ID) @g)) (#eq? @f @g)'),
 ('(fndef name: (ID) @f ... (fnCall callee: (ID) @g)) (#not-eq? @f @g)'),
 ('(fnCall callee: (ID) @c) (#match? @c "^k")'),
 ('(fnCall callee: (ID) @c argument: (const) @a) (#eq? @c "k")'),
 ('(const (STRCONST "''k''"))'),
 ('(type (FLOAT "float"))'),
 ('(ID)');

CREATE FUNCTION sm_results() RETURNS TABLE (n int, layout text, matches text)
LANGUAGE sql AS $$
    SELECT n, format_program(src),
           (SELECT string_agg(parse_matches(src, pattern)::text, ' ' ORDER BY pattern) FROM sm_pattern)
    FROM sm_text
$$;

CREATE TEMP TABLE sm_without AS SELECT * FROM sm_results();
SET quarvel.debug_stored_runs = on;
CREATE TEMP TABLE sm_stored AS SELECT * FROM sm_results();
RESET quarvel.debug_stored_runs;

SELECT count(*) AS texts,
       count(a.layout) AS accepted,
       count(*) FILTER (WHERE a.matches LIKE '%true%') AS with_a_match,
       count(*) FILTER (WHERE a.layout IS DISTINCT FROM b.layout
                           OR a.matches IS DISTINCT FROM b.matches) AS differ
FROM sm_without a JOIN sm_stored b USING (n);

-- each pattern matches in some texts and not in others
SELECT p.pattern, count(*) FILTER (WHERE parse_matches(t.src, p.pattern)) AS matching
FROM sm_pattern p, sm_text t GROUP BY p.pattern ORDER BY p.pattern;

-- the texts a match needs, looked for as tokens: a leaf's text next to
-- bytes that would make one token of both is no token of it ("ak", "k1",
-- "x12", "512"), next to any other it may be ("5k" is a number and a name,
-- "12k" too, "'k'" a string).  parse_matches of a leaf agrees with
-- parse_tree, which makes every tree, accepted or not.
CREATE TEMP TABLE sm_leaf (src text);
INSERT INTO sm_leaf VALUES
 ('int f(int x;) { ak(1); ka(2); k1(3); return x12 / 512; };'),
 ('int f(int x;) { k(1); return 12; };'),
 ('int f(int x;) { g(5k'),
 ('int f(int x;) { g(12k'),
 ('int f(int x;) { g(''k''); return x; };'),
 ('int f(int k;) { g(1); return k; }'),
 ('k'),
 ('12'),
 ('int f(int x;) { intk(1); return x; };'),
 ('floatx f(int x;) { g(1); return x; };'),
 ('int f(int x;) { g(1); return x; };float');
CREATE TEMP TABLE sm_want (kind text, content text);
INSERT INTO sm_want VALUES
 ('ID', 'k'), ('ID', 'k1'), ('ID', 'ak'), ('INTCONST', '12'), ('INTCONST', '5'),
 ('INTCONST', '512'), ('STRCONST', '''k'''), ('INT', 'int'), ('FLOAT', 'float');

SELECT l.src, w.kind, w.content,
       parse_matches(l.src, format('(%s "%s")', w.kind, w.content)) AS kind_and_text,
       parse_matches(l.src, format('(_ "%s")', w.content)) AS text,
       EXISTS (SELECT 1 FROM parse_tree(l.src) t WHERE t.nodename = w.kind AND t.content = w.content) AS in_tree
FROM sm_leaf l, sm_want w
WHERE parse_matches(l.src, format('(%s "%s")', w.kind, w.content))
   <> EXISTS (SELECT 1 FROM parse_tree(l.src) t WHERE t.nodename = w.kind AND t.content = w.content)
   OR parse_matches(l.src, format('(_ "%s")', w.content))
   <> EXISTS (SELECT 1 FROM parse_tree(l.src) t WHERE t.content = w.content)
ORDER BY 1, 2, 3;

SELECT w.kind, w.content, count(*) FILTER (WHERE parse_matches(l.src, format('(%s "%s")', w.kind, w.content))) AS matching
FROM sm_leaf l, sm_want w GROUP BY 1, 2 ORDER BY 1, 2;

-- the same against the token texts of the mutated programs above
SELECT count(*) AS pairs,
       count(*) FILTER (WHERE parse_matches(t.src, format('(_ "%s")', k.text))) AS matching,
       count(*) FILTER (WHERE parse_matches(t.src, format('(_ "%s")', k.text))
                        <> EXISTS (SELECT 1 FROM parse_tree(t.src) x WHERE x.content = k.text)) AS differ
FROM (SELECT DISTINCT text FROM sm_base, parse_tokens(src) WHERE kind IN ('ID', 'INTCONST', 'STRCONST', 'int', 'float', 'void')) k,
     (SELECT * FROM sm_text WHERE n % 7 = 0) t;

DROP FUNCTION sm_results();
SELECT * FROM qv_changes();
