-- The cycle genLexerStream -> parse -> extract, and what each call does in
-- each state.  Every test file runs in a backend of its own, so the module
-- starts idle here.
SELECT qv_mark();

-- idle: nothing to parse, nothing to deliver
SELECT parse();
SELECT * FROM "extract"();

-- genLexerStream returns its second argument, whatever the first is
SELECT genLexerStream('int', 'x');
SELECT genLexerStream('main', '{"a": [1, 2]}'::jsonb);
SELECT genLexerStream('(', '\x00ff'::bytea);
-- extract before parse fails and leaves the collected text
SELECT * FROM "extract"();
SELECT parse();
-- "int main ( ." is rejected at the "."; the nodes made before it stay
SELECT * FROM "extract"();

-- null arguments give null and append nothing
SELECT genLexerStream(NULL, 'x'::text) IS NULL AS null_piece,
       genLexerStream('int', NULL::text) IS NULL AS null_passthrough;
SELECT parse();

-- the second argument must be of a variable-length type; the text is untouched
SELECT genLexerStream('int f(int x;) {', ''::text);
SELECT genLexerStream('oops', 1);
SELECT genLexerStream('oops', now());
-- text appended in a transaction that rolls back stays appended
BEGIN;
SELECT genLexerStream('g(1);', ''::text);
ROLLBACK;
SELECT genLexerStream('return x; };', ''::text);
SELECT qv_tree('') AS not_idle_yet;   -- appends a blank and parses the whole text
-- after a complete cycle a new text starts: ids begin at 0 again
SELECT qv_summary($$int f(int x;) { g(1); return x; };$$);

-- An abandoned row set leaves head at the node of its last row: the next
-- extract starts there again.
SELECT genLexerStream($$int f(int x;) { g('hi'); return x * 2; };$$, ''::text);
SELECT parse();
SELECT ("extract"()).id LIMIT 3;
SELECT ("extract"()).id LIMIT 2;
-- parse in the parsed state answers FAILED and changes nothing
SELECT parse();
SELECT count(*), min(id), max(id) FROM "extract"();
SELECT * FROM "extract"();

-- In the parsed state genLexerStream drops the waiting nodes and starts a
-- new text.
SELECT genLexerStream($$int f(int x;) { g('hi'); return x * 2; };$$, ''::text);
SELECT parse();
SELECT ("extract"()).id LIMIT 1;
SELECT genLexerStream($$void g(int y;) { h(1); return y; };$$, ''::text);
SELECT parse();
SELECT count(*), max(id), string_agg(content, ' ' ORDER BY id) FILTER (WHERE op = 'a') FROM "extract"();

-- A cursor still walking dropped nodes finishes its own rows and leaves the
-- new cycle alone.
BEGIN;
SELECT genLexerStream($$int f(int x;) { g('hi'); return x * 2; };$$, ''::text);
SELECT parse();
DECLARE walk CURSOR FOR SELECT "extract"() AS node;
FETCH 2 FROM walk;
SELECT genLexerStream($$void g(int y;) { h(1); return y; };$$, ''::text);
SELECT parse();
FETCH 3 FROM walk;
FETCH ALL FROM walk;
-- the new cycle is intact
SELECT count(*), max(id) FROM "extract"();
CLOSE walk;
COMMIT;
SELECT * FROM "extract"();

-- Two call sites in one query walk side by side; the first to finish ends
-- the cycle, the other finishes its own walk.
SELECT genLexerStream($$int f(int x;) { g(1); return x; };$$, ''::text);
SELECT parse();
SELECT ("extract"()).id AS a, ("extract"()).nodename AS b;
SELECT * FROM "extract"();

-- A row set in a transaction that rolls back still drops the tree.
BEGIN;
SELECT genLexerStream($$int f(int x;) { g(1); return x; };$$, ''::text);
SELECT parse();
SELECT count(*) FROM "extract"();
ROLLBACK;
SELECT * FROM "extract"();

-- A run that made one node delivers one row.
SELECT qv_nodes('f');

-- Declarations of extract other than the extension's own.
CREATE FUNCTION extract_scalar() RETURNS SETOF integer
    AS '$libdir/quarvel', 'extract' LANGUAGE C;
CREATE FUNCTION extract_seven() RETURNS TABLE (id int, version int, refversion int,
    op char(1), content text, nodename text, nextsibling int)
    AS '$libdir/quarvel', 'extract' LANGUAGE C;
CREATE TYPE qv_interior AS ENUM ('START', 'fndeflst', 'fndef', 'expr', 'const');
CREATE FUNCTION extract_interior() RETURNS TABLE (id text, version bigint, refversion numeric,
    op text, content varchar, nodename qv_interior, nextsibling text, parent bigint)
    AS '$libdir/quarvel', 'extract' LANGUAGE C;
SELECT genLexerStream($$int f(int x;) { g('hi'); return x * 2; };$$, ''::text);
SELECT parse();
-- a result that is not a row of eight columns is refused; nothing changes
SELECT * FROM extract_scalar();
SELECT * FROM extract_seven();
-- each value goes through its column's input function: the leaf INTCONST
-- (node 15) is no qv_interior, and head stays at the node of that row
SELECT (extract_interior()).nodename LIMIT 3;
SELECT * FROM extract_interior();
SELECT count(*), max(id) FROM "extract"();
-- the text columns are cut at 253 bytes on this path as well
CREATE FUNCTION extract_loose() RETURNS TABLE (id text, version text, refversion text,
    op text, content text, nodename text, nextsibling text, parent text)
    AS '$libdir/quarvel', 'extract' LANGUAGE C;
SELECT genLexerStream('int f(int x;) { g(1); return ' || repeat('y', 300) || '; };', ''::text);
SELECT parse();
SELECT id, op, length(content), nodename, nextsibling, parent FROM extract_loose() WHERE id::int BETWEEN 10 AND 13;

DROP FUNCTION extract_scalar, extract_seven, extract_interior, extract_loose;
DROP TYPE qv_interior;

-- the database as this file found it
SELECT * FROM qv_changes();
