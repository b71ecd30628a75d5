-- The scanner reads its text in blocks of 16 KB into a buffer of 64 KB that
-- doubles for a long token: a token that lies across a block's end, across
-- the buffer's end (moved to its start) or that outgrows the buffer comes
-- whole, at its offsets.  Each case puts one token at offset "at" of the
-- text and shows the tokens around it: kind, length, offsets of its first
-- and last byte.  A block ends before offset 16384, the buffer before 65536.
SELECT qv_mark();
SELECT extversion AS found_version FROM pg_extension WHERE extname = 'quarvel' \gset
-- the current version (parse_tokens), whatever version the database has
DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION '1.3';

WITH cases(name, at, tok) AS (VALUES
    ('name ends at a block end',        16384 - 3, repeat('a', 3)),
    ('name across a block end',         16384 - 2, repeat('a', 5)),
    ('keyword across a block end',      16384 - 3, 'return'),
    ('keyword prefix at a block end',   16384 - 6, 'returnx'),
    ('string across a block end',       16384 - 1, '''ab'''),
    ('open quote across a block end',   16384 - 2, '''abc'),
    ('number across the buffer end',    65536 - 7, repeat('9', 20)),
    ('name across two blocks',          16380, repeat('z', 20000)),
    ('name that doubles the buffer',    7, repeat('q', 200000)),
    ('string that doubles the buffer',  65530, '''' || repeat('s', 300000) || ''''),
    ('open quote over a long name',     100, '''' || repeat('o', 70000) || ' ')
)
SELECT name, string_agg(format('%s:%s@%s-%s', t.kind, octet_length(t.text),
                               t.start_col - 1, t.end_col - 1), ' ' ORDER BY t.n) AS tokens
FROM cases, parse_tokens('x;' || repeat(' ', at - 2) || tok || ' (') AS t
GROUP BY name, at ORDER BY at, name;

-- a run of blanks over several blocks is one gap; the parse sees the same
-- program as without it
SELECT parse_check('int f(int x;) {' || repeat(E' \n\t', 40000) || 'g(1); return x; };') IS NULL AS accepted,
       (SELECT string_agg(kind, ' ' ORDER BY n)
        FROM parse_tokens('int' || repeat(' ', 100000) || 'x')) AS tokens;

-- the same tree whatever the blocks: 4,000 copies of one function (300 KB)
-- make the START, and per copy a fndeflst and the function's nodes
WITH one(src) AS (VALUES ('void f(int x;){g(''a'');loop h(1); end;return x*y;};'))
SELECT (SELECT count(*) FROM one, parse_tree(repeat(src, 4000)))
       = 1 + 4000 * ((SELECT count(*) FROM one, parse_tree(src)) - 1) AS same_size,
       (SELECT count(DISTINCT (t.content, t.nodename)) FROM one, parse_tree(repeat(src, 4000)) t)
       = (SELECT count(DISTINCT (t.content, t.nodename)) FROM one, parse_tree(src) t) AS same_leaves;

-- the database as this file found it: the extension at the version it had
DROP EXTENSION quarvel;
CREATE EXTENSION quarvel VERSION :'found_version';
SELECT * FROM qv_changes();
