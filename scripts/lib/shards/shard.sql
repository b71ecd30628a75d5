-- One shard: its part of the programs and the views the coordinator reads.
-- psql variables: shards (how many shards), shard (this one, 1 to shards).
CREATE EXTENSION IF NOT EXISTS quarvel;
SELECT format('programs_%s', :shard) AS part, :shard - 1 AS remainder \gset

-- The shard's programs table has the coordinator's partitioning with only
-- this shard's partition, so a program of another shard is refused here.
CREATE TABLE programs (
    program bigint NOT NULL,
    name    text   NOT NULL,
    source  text   NOT NULL,
    -- computed here as each program is stored (null for a rejected one)
    shingles integer[] GENERATED ALWAYS AS (parse_shingles(source)) STORED
) PARTITION BY HASH (program);
CREATE TABLE :"part" PARTITION OF programs (PRIMARY KEY (program))
    FOR VALUES WITH (MODULUS :shards, REMAINDER :remainder);

-- Every node of every program of this shard.
CREATE VIEW nodes AS
SELECT p.program, t.*
FROM programs p, parse_tree(p.source) t;

-- The programs of this shard that do not parse, and why.
CREATE VIEW rejected AS
SELECT p.program, p.name, c.message
FROM programs p, parse_check(p.source) AS c(message)
WHERE c.message IS NOT NULL;

-- Every call: the function it is in and the name it calls.  One parse per
-- program; the enclosing function is the fndef whose text holds the call.
CREATE VIEW calls AS
SELECT p.program, c.function, c.callee
FROM programs p, LATERAL (
    WITH t AS MATERIALIZED (SELECT * FROM parse_tree(p.source))
    SELECT fname.content AS function, callee.content AS callee
    FROM t def
    JOIN t fname ON fname.parent = def.id AND fname.nodename = 'ID'
    JOIN t callee ON callee.nodename = 'ID'
    JOIN t call ON call.id = callee.parent AND call.nodename = 'fnCall'
    WHERE def.nodename = 'fndef'
      AND (callee.start_line, callee.start_col) >= (def.start_line, def.start_col)
      AND (callee.end_line, callee.end_col) <= (def.end_line, def.end_col)
) c;

-- Each program's shingles, and the index that gives this shard's programs
-- nearest to a query program first (ORDER BY shingles <~> q).
CREATE VIEW shingles AS
SELECT program, shingles
FROM programs;
CREATE INDEX programs_nearest ON programs USING gist (shingles shingle_gist_ops);
