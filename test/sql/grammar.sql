-- Grammar and tree building: shapes of accepted programs.
SELECT qv_mark();
SELECT qv_tree(src) FROM (VALUES
    -- both operators group to the right, with equal precedence
    ($$int f(int x;) { g(1); return a * b / c; };$$),
    ($$int f(int x;) { g(1); return a / b * c; };$$),
    -- calls and constants in expressions
    ($$int f(int x;) { g(1); return g(2) * 'w' / 7; };$$),
    -- declarations as parameter and statement, with and without a value
    ($$void main(float x = 5;) { int z;; float w = 'q';; run(0); return x; };$$),
    -- nested loops
    ($$int f(int x;) { loop loop g(1); end; h(2); end; return x; };$$)
) AS cases(src);

-- Rejected programs: parse answers FAILED, and the nodes made before the
-- error stay (an unadopted leaf keeps the previous node as its parent).
SELECT qv_nodes(src) FROM (VALUES
    -- only the closing "."
    (''),
    -- a declaration in a body needs its own ";" and the list's
    ($$int f(int x;) { int z; return z; };$$),
    -- a body needs a statement before return
    ($$int f(int x;) { return x; };$$),
    -- call arguments are constants only
    ($$int f(int x;) { g(x); return x; };$$),
    -- a loop needs a statement
    ($$int f(int x;) { loop end; return x; };$$),
    -- a function needs its ";": the fndef node stays
    ($$int f(int x;) { g(1); return x; }$$),
    -- the "expr" of x is made after the leaf of y, then the error
    ($$int f(int x;) { g(1); return x y; };$$),
    -- the type node is made before the name is read
    ('int f'),
    -- exactly one parameter
    ($$int f(int x; int y;) { g(1); return x; };$$),
    ($$int f() { g(1); return x; };$$)
) AS cases(src);

-- A "." inside the text ends the program there: the tree is complete, the
-- second "." is then a syntax error.
SELECT qv_summary($$int f(int x;) { g(1); return x; }; .$$);

-- Parse stack limits: one function with 4995 statements is accepted, with
-- 4996 the stack is exhausted; 4994 functions are accepted, 4995 not; a
-- return expression of 4995 operands is accepted, 4996 not.
SELECT n, qv_summary(qv_deep('statements', n))
FROM (VALUES (4995), (4996)) AS s(n);
SELECT n, qv_summary(qv_deep('functions', n))
FROM (VALUES (4994), (4995)) AS s(n);
SELECT n, qv_summary(qv_deep('operands', n))
FROM (VALUES (4995), (4996)) AS s(n);
-- a rejected run's rows are still well formed
SELECT qv_wellformed(nodes), cardinality(nodes)
FROM qv_cycle(qv_deep('statements', 4996));

-- the database as this file found it
SELECT * FROM qv_changes();
