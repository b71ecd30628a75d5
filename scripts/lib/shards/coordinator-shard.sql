-- One shard seen from the coordinator: its server, how to log in, and its
-- table and views as partitions of the coordinator's tables.
-- psql variables: shards, shard (1 to shards), host (the shard's socket
-- directory or host name), port.
SELECT format('shard%s', :shard) AS server, :shard - 1 AS remainder \gset

-- async_capable: the shards' scans under one Append run at the same time.
-- extensions: quarvel's functions may be sent to the shard in conditions.
-- fetch_size: rows per round trip; a node row is about 80 bytes.
-- batch_size: programs per INSERT sent to the shard.
CREATE SERVER :"server" FOREIGN DATA WRAPPER postgres_fdw
    OPTIONS (host :'host', port :'port', dbname 'postgres',
             async_capable 'true', extensions 'quarvel',
             fetch_size '10000', batch_size '100');

-- The throwaway clusters trust their unix sockets; see "Logging in".
CREATE USER MAPPING FOR CURRENT_USER SERVER :"server"
    OPTIONS (user 'postgres');

SELECT format('programs_%s', :shard) AS part \gset
CREATE FOREIGN TABLE :"part" PARTITION OF programs
    FOR VALUES WITH (MODULUS :shards, REMAINDER :remainder)
    SERVER :"server" OPTIONS (table_name 'programs');
SELECT format('nodes_%s', :shard) AS part \gset
CREATE FOREIGN TABLE :"part" PARTITION OF nodes
    FOR VALUES WITH (MODULUS :shards, REMAINDER :remainder)
    SERVER :"server" OPTIONS (table_name 'nodes');
SELECT format('rejected_%s', :shard) AS part \gset
CREATE FOREIGN TABLE :"part" PARTITION OF rejected
    FOR VALUES WITH (MODULUS :shards, REMAINDER :remainder)
    SERVER :"server" OPTIONS (table_name 'rejected');
SELECT format('calls_%s', :shard) AS part \gset
CREATE FOREIGN TABLE :"part" PARTITION OF calls
    FOR VALUES WITH (MODULUS :shards, REMAINDER :remainder)
    SERVER :"server" OPTIONS (table_name 'calls');

-- fetch_size: the candidates a shard sends per round trip of an ordered
-- query; LIMIT is not sent to a partition's shard (see doc/scaling.md).
SELECT format('shingles_%s', :shard) AS part \gset
CREATE FOREIGN TABLE :"part" PARTITION OF shingles
    FOR VALUES WITH (MODULUS :shards, REMAINDER :remainder)
    SERVER :"server" OPTIONS (table_name 'shingles', fetch_size '100');
