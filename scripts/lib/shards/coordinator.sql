-- The coordinator: partitioned tables whose partitions will be the shards'
-- tables and views (coordinator-shard.sql adds one partition per shard).
CREATE EXTENSION IF NOT EXISTS postgres_fdw;
CREATE EXTENSION IF NOT EXISTS quarvel;

-- Aggregates grouped by the partition key go to the shards whole.
ALTER DATABASE :"DBNAME" SET enable_partitionwise_aggregate = on;
SET enable_partitionwise_aggregate = on;

CREATE TABLE programs (
    program bigint NOT NULL,
    name    text   NOT NULL,
    source  text   NOT NULL
) PARTITION BY HASH (program);

CREATE TABLE nodes (
    program bigint, id integer, version integer, refversion integer,
    op char(1), content text, nodename text, nextsibling integer,
    parent integer, depth integer, start_line integer, start_col integer,
    end_line integer, end_col integer
) PARTITION BY HASH (program);

CREATE TABLE rejected (
    program bigint, name text, message text
) PARTITION BY HASH (program);

CREATE TABLE calls (
    program bigint, function text, callee text
) PARTITION BY HASH (program);

CREATE TABLE shingles (
    program bigint, shingles integer[]
) PARTITION BY HASH (program);
