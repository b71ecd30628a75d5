-- The benchmark's inputs and timing helpers, in the throwaway cluster's
-- database.  Every helper reads its input before it starts the clock and
-- returns the seconds the timed statement took inside the server
-- (clock_timestamp() deltas), so connection, planning of the caller and
-- result transfer stay out of the figures.
CREATE EXTENSION IF NOT EXISTS quarvel;

-- inputs, loaded by name from the generator's files
CREATE TABLE bench_text (name text PRIMARY KEY, body text NOT NULL);
ALTER TABLE bench_text ALTER body SET STORAGE EXTERNAL;
CREATE TABLE bench_lines (n serial PRIMARY KEY, line text NOT NULL);

-- parse of a stored program: the text is appended first, untimed
CREATE FUNCTION bench_parse(prog text) RETURNS float8 LANGUAGE plpgsql AS $$
DECLARE
    src text := (SELECT body FROM bench_text WHERE name = prog);
    t0 timestamptz;
    r text;
BEGIN
    PERFORM genLexerStream(src, ''::text);
    t0 := clock_timestamp();
    r := parse()::text;
    IF r <> 'OK' THEN
        RAISE EXCEPTION 'parse of % answered %', prog, r;
    END IF;
    RETURN extract(epoch FROM clock_timestamp() - t0);
END $$;

-- the server casting a stored JSON text to json or jsonb
CREATE FUNCTION bench_cast(doc text, target text) RETURNS float8 LANGUAGE plpgsql AS $$
DECLARE
    src text := (SELECT body FROM bench_text WHERE name = doc);
    t0 timestamptz;
BEGIN
    t0 := clock_timestamp();
    IF target = 'jsonb' THEN
        PERFORM src::jsonb;
    ELSE
        PERFORM src::json;
    END IF;
    RETURN extract(epoch FROM clock_timestamp() - t0);
END $$;

-- the aggregate over "extract"() after an untimed append and parse
CREATE FUNCTION bench_extract(prog text, OUT seconds float8, OUT nodes bigint)
LANGUAGE plpgsql AS $$
DECLARE
    src text := (SELECT body FROM bench_text WHERE name = prog);
    t0 timestamptz;
    s bigint;
    m int;
BEGIN
    PERFORM genLexerStream(src, ''::text);
    IF parse()::text <> 'OK' THEN
        RAISE EXCEPTION 'parse of % failed', prog;
    END IF;
    t0 := clock_timestamp();
    SELECT count(*), sum(id + parent), max(length(content)) INTO nodes, s, m FROM "extract"();
    seconds := extract(epoch FROM clock_timestamp() - t0);
END $$;

-- the same aggregate over generate_series with the row's 8 columns derived
CREATE FUNCTION bench_series(n bigint) RETURNS float8 LANGUAGE plpgsql AS $$
DECLARE
    t0 timestamptz;
    c bigint;
    s bigint;
    m int;
BEGIN
    t0 := clock_timestamp();
    SELECT count(*), sum(id + parent), max(length(content)) INTO c, s, m
    FROM (SELECT i - 1 AS id, -1 AS version, -1 AS refversion,
                 (CASE WHEN i % 3 = 0 THEN 'a' ELSE '-' END)::char(1) AS op,
                 CASE WHEN i % 3 = 0 THEN 'w' || i ELSE '--' END AS content,
                 CASE WHEN i % 3 = 0 THEN 'ID' ELSE 'stmt' END AS nodename,
                 i AS nextsibling, i - 2 AS parent
          FROM generate_series(1, n::int) AS g(i)) AS row;
    RETURN extract(epoch FROM clock_timestamp() - t0);
END $$;

-- genLexerStream once per stored line, in one statement; parse() afterwards
-- (untimed) closes the text so that the next run starts a new one
CREATE FUNCTION bench_append(side text) RETURNS float8 LANGUAGE plpgsql AS $$
DECLARE
    t0 timestamptz;
    secs float8;
    c bigint;
BEGIN
    t0 := clock_timestamp();
    IF side = 'quarvel' THEN
        SELECT count(genLexerStream(line, ''::text)) INTO c FROM bench_lines;
    ELSE
        SELECT count(length(line)) INTO c FROM bench_lines;
    END IF;
    secs := extract(epoch FROM clock_timestamp() - t0);
    IF side = 'quarvel' THEN
        PERFORM parse();
    END IF;
    RETURN secs;
END $$;

-- the backend's own private resident memory, in bytes
CREATE FUNCTION bench_rss() RETURNS bigint LANGUAGE sql AS $$
    SELECT (regexp_match(pg_read_file('/proc/' || pg_backend_pid() || '/status'),
                         'RssAnon:\s+(\d+) kB'))[1]::bigint * 1024
$$;

-- append + parse as a user does it: the whole program appended from its
-- table row in one call, then parse(); the clock runs over both.  echo off
-- sets quarvel.echo for this call's transaction only.
CREATE FUNCTION bench_user_parse(prog text, echo boolean DEFAULT true) RETURNS float8
LANGUAGE plpgsql AS $$
DECLARE
    t0 timestamptz;
    r text;
BEGIN
    IF NOT echo THEN
        PERFORM set_config('quarvel.echo', 'off', true);
    END IF;
    t0 := clock_timestamp();
    PERFORM genLexerStream(body, ''::text) FROM bench_text WHERE name = prog;
    r := parse()::text;
    IF r <> 'OK' THEN
        RAISE EXCEPTION 'parse of % answered %', prog, r;
    END IF;
    RETURN extract(epoch FROM clock_timestamp() - t0);
END $$;

-- the other side of that figure: the cast of a stored JSON text, read from
-- its table row inside the clock as well
CREATE FUNCTION bench_user_cast(doc text, target text) RETURNS float8 LANGUAGE plpgsql AS $$
DECLARE
    t0 timestamptz;
BEGIN
    t0 := clock_timestamp();
    IF target = 'jsonb' THEN
        PERFORM body::jsonb FROM bench_text WHERE name = doc;
    ELSE
        PERFORM body::json FROM bench_text WHERE name = doc;
    END IF;
    RETURN extract(epoch FROM clock_timestamp() - t0);
END $$;
