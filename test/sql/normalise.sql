-- The normalised tokens, as similar_fragments and parse_shingles show them:
-- where each kind of token begins and ends when its keywords and marks
-- stand apart from the nodes around them (lines of their own, stray bytes
-- before them), and whether a callee is one the program defines when its
-- definition comes after the call, in an accepted program and in the
-- definitions recovered from a rejected one.
SELECT qv_mark();

-- nm_a's first function is 14 tokens: F 1-2, calls 3-4, 5-6 and 7-8, a
-- declaration 9-11 (to the list's ";", not its own), a call 12-13, loop 15,
-- a call 16-17, end 19-20, four calls 21-28, the return 30-34 (to the ";"
-- after the "}"); its second function is 4 tokens, lines 35-36
CREATE FUNCTION nm_a() RETURNS text LANGUAGE sql IMMUTABLE AS $f$ SELECT $$int f(int x = 1;)
{
a(1)
;
b(2)
;
c(3)
;
int y = 2
;
;
d(4)
;
'
loop
h(5)
;
#
end
;
k(6)
;
m(7)
;
n(8)
;
p(9)
;
'
return x
;
}
#
;
void g(float z;) { a(1); b(2); return z; }
;$$ $f$;

-- one token changed splits the first function's run in two, and the lines
-- of each part are where the tokens beside the change end and begin
SELECT v.changed, f.a_start_line, f.a_end_line, f.b_start_line, f.b_end_line, f.tokens
FROM (VALUES ('nothing', 'f(', 'f('),
             ('the call in the middle', 'd(4)', 'q(4)'),
             ('the call in the loop', 'h(5)', 'q(5)'),
             ('the call after the loop', 'k(6)', 'q(6)'),
             ('the declaration', 'int y', 'float y'),
             ('the third call', 'c(3)', 'q(3)')) v(changed, this, that),
     similar_fragments(nm_a(), replace(nm_a(), v.this, v.that)) f
ORDER BY v.changed, f.a_start_line;

-- a callee is the program's own when it is defined anywhere in it, before
-- or after the call: renaming it everywhere changes nothing, renaming its
-- definition alone makes it an external callee
SELECT v.renamed, parse_shingles(replace(p, 'g(', v.g) || replace(q, 'g(', v.def))
                  = parse_shingles(p || q) AS same
FROM (VALUES ('int f(int x;) { g(1); h(2); return g(3) * x / h(4); }; ',
              'int g(int y;) { f(1); return y; };')) s(p, q),
     (VALUES ('everywhere', 'w(', 'w('),
             ('its definition alone', 'g(', 'w('),
             ('its calls alone', 'w(', 'g(')) v(renamed, g, def)
ORDER BY v.renamed;

-- a rejected program's definitions, recovered: those with no error in
-- them are read at their places in the source, and a call of a function
-- defined after the call is the program's own, as in the accepted program
SELECT v.before, parse_shingles_recovered(v.before || p) = parse_shingles(p) AS as_accepted,
       parse_shingles_recovered(v.before || replace(p, 'g(', 'w(')) = parse_shingles(p) AS renamed
FROM (VALUES ('int f(int x;) { g(1); h(2); return g(3) * x; }; int g(int y;) { f(1); return y; };')) s(p),
     (VALUES ('int bad(int x;) { x x; return x; }; '),
             ('void broken(int z;) { loop g(1); return z; }; '),
             ('int f(int x;) { g(1) h(2); return x; }; ')) v(before)
ORDER BY v.before;

DROP FUNCTION nm_a();
SELECT * FROM qv_changes();
