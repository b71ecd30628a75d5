-- Lexical rules, seen through the leaves of the tree: which tokens the text
-- yields, and which bytes start no token (those go to standard output).
SELECT qv_mark();

-- Accepted programs: keywords, identifiers and constants.
SELECT qv_tree(src) FROM (VALUES
    -- keywords only in lower case; a longer identifier beats a keyword
    ($$int int2(int loops;) { ends(1); Int(2); INT(3); returnx(4); return 0; };$$),
    ($$void f(float x;) { g('abc'); return 'a1'; };$$),
    -- carriage return, vertical tab, form feed are not blanks, but start no token
    (E'int\rf(int\x0bx;) {\x0cg(1); return x; };'),
    -- tab and line feed are blanks
    (E'int\tf(int\nx;)\n{\n\tg(1);\n\treturn x;\n};'),
    -- bytes that start no token are skipped by the parser
    (E'int f(int x;) { g(1); return x; }; #@$\\"?_!~'),
    ($$int f(int x;) { g(-5); return x; };$$),
    -- bytes above 127 are never part of a token
    ($$int f(int x;) { g(1); return xé; };$$),
    -- a % is an ordinary byte
    ($$int f(int x;) { g(1); return %d; };$$)
) AS cases(src);

-- Texts whose tokens the grammar rejects: the nodes made so far show how
-- the text was split.
SELECT qv_nodes(src) FROM (VALUES
    -- an underscore splits an identifier
    ($$int f(int x;) { g(1); return x_y; };$$),
    -- a string constant begins with a letter: '1a' is ' 1 a '
    ($$int f(int x;) { g('1a'); return x; };$$),
    ($$int f(int x;) { g('a_b'); return x; };$$),
    ($$int f(int x;) { g(''); return x; };$$),
    -- a lone apostrophe, then an identifier
    ($$int f(int x;) { g('ab); return x; };$$),
    -- no fractions: 3.14 is 3, ".", 14
    ($$int f(int x;) { g(1); return 3.14; };$$),
    -- runs of blanks are skipped whole: a and b are two identifiers
    (E'int f(int x;) { g(1); return a  \t\n b; };'),
    -- upper-case keywords are identifiers
    ('INT f(int x;) { g(1); return x; };'),
    ('int f(int x;) { g(1); retURN x; };')
) AS cases(src);

-- Tokens never span pieces: "in" and "t" are two identifiers.
SELECT genLexerStream('int f(int x;) { g(1); return x * in', ''::text) IS NOT NULL;
SELECT genLexerStream('t; };', ''::text) IS NOT NULL;
SELECT parse();
SELECT id, op, content, nodename FROM "extract"() WHERE op = 'a' AND id > 10;

-- A string constant keeps both apostrophes; a 300-byte identifier is
-- delivered as its first 253 bytes.
SELECT u.content, length(u.content)
FROM qv_cycle($$int f(int x;) { g('hello'); return $$ || repeat('z', 300) || $$; };$$) c,
     unnest(c.nodes) u
WHERE u.nodename IN ('STRCONST', 'ID') AND u.content NOT IN ('f', 'x', 'g')
ORDER BY u.id;

-- the database as this file found it
SELECT * FROM qv_changes();
