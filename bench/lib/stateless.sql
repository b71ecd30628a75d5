-- The stateless functions' benchmark tables: 20,000 generated programs and
-- 20,000 JSON documents, document i exactly as long as program i and laid
-- out the same way (dense or indented).  Filled by bench/lib/stateless.sh
-- with psql's \copy from the files its generator writes, then vacuumed, as
-- a user would load a column of programs; nodes (each tree's node count,
-- for the generate_series side of a figure) is filled after the load.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS quarvel;

DROP TABLE IF EXISTS programs, docs;
CREATE TABLE programs (id integer PRIMARY KEY, style text NOT NULL, source text NOT NULL,
    nodes integer);
CREATE TABLE docs (id integer PRIMARY KEY, style text NOT NULL, doc text NOT NULL);
