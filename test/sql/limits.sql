-- The size limits' errors.  Each limit is far past what a test can reach, so
-- a superuser's debug setting lowers it (0, the default, keeps the built-in
-- one): the store's nodes, its blocks of leaf texts, the row the module lays
-- out itself; and the GIN support of shingle_ops refuses a strategy it does
-- not serve, here reached through an operator class that names one.

-- the nodes of a store: 4,000 is lowered to the next block, 4,096
CREATE TABLE limits_program AS
SELECT 'int f(int x;) { ' || repeat('g(1); ', n) || 'return x; };' AS source, n
FROM (VALUES (600), (800)) AS v(n);
SELECT n, (SELECT count(*) FROM parse_tree(source)) AS nodes FROM limits_program ORDER BY n;
SET quarvel.debug_max_nodes = 4000;
SELECT n, (SELECT count(*) FROM parse_tree(source)) AS nodes FROM limits_program WHERE n = 600;
SELECT n, (SELECT count(*) FROM parse_tree(source)) AS nodes FROM limits_program WHERE n = 800;
SELECT parse_tree_json(source) IS NULL FROM limits_program WHERE n = 800;
RESET quarvel.debug_max_nodes;
SELECT n, (SELECT count(*) FROM parse_tree(source)) AS nodes FROM limits_program WHERE n = 800;

-- the blocks of a store's leaf texts: 200 names of 101 bytes need more than 2
CREATE TABLE limits_names AS
SELECT 'int f(int x;) { '
       || (SELECT string_agg(repeat('n', 98) || lpad(i::text, 3, '0') || '(1); ', '')
           FROM generate_series(1, 200) AS i)
       || 'return x; };' AS source;
SET quarvel.debug_max_text_blocks = 2;
SELECT count(*) FROM limits_names, parse_tree(source);
SET quarvel.debug_max_text_blocks = 4;
SELECT count(*) FROM limits_names, parse_tree(source);
RESET quarvel.debug_max_text_blocks;

-- a row: a token of 2,000 bytes (parse_tokens gives it whole) in a row of at most 1,000
SET quarvel.debug_max_row_size = 1000;
SELECT count(*), max(length(text)) FROM parse_tokens('int ' || repeat('a', 2000) || ' x;');
SELECT count(*), max(length(text)) FROM parse_tokens('int ' || repeat('a', 500) || ' x;');
RESET quarvel.debug_max_row_size;
SELECT count(*), max(length(text)) FROM parse_tokens('int ' || repeat('a', 2000) || ' x;');

-- the settings are a superuser's
CREATE ROLE limits_user;
SET ROLE limits_user;
SET quarvel.debug_max_nodes = 4000;
RESET ROLE;
DROP ROLE limits_user;

-- a GIN operator class with the support of shingle_ops and a strategy it has not
CREATE OPERATOR CLASS limits_shingle_ops
FOR TYPE integer[] USING gin AS
    OPERATOR 1 %~ (integer[], integer[]),
    OPERATOR 2 @> (anyarray, anyarray),
    FUNCTION 1 btint4cmp(int4, int4),
    FUNCTION 2 gin_extract_value_shingles(integer[], internal, internal),
    FUNCTION 3 gin_extract_query_shingles(integer[], internal, int2, internal, internal,
                                          internal, internal),
    FUNCTION 4 gin_consistent_shingles(internal, int2, integer[], int4, internal, internal,
                                       internal, internal),
    FUNCTION 6 gin_triconsistent_shingles(internal, int2, integer[], int4, internal,
                                          internal, internal),
    STORAGE int4;
CREATE TABLE limits_shingles AS
SELECT parse_shingles(source) AS s FROM limits_program;
CREATE INDEX ON limits_shingles USING gin (s limits_shingle_ops);
SET enable_seqscan = off;
SELECT count(*) FROM limits_shingles WHERE s %~ (SELECT parse_shingles(source) FROM limits_program WHERE n = 600);
SELECT count(*) FROM limits_shingles WHERE s @> ARRAY[1];
RESET enable_seqscan;

DROP TABLE limits_program, limits_names, limits_shingles;
DROP OPERATOR FAMILY limits_shingle_ops USING gin;
