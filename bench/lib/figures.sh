#!/usr/bin/env bash
# Runs inside scripts/with-cluster.sh (PGHOST etc. set): loads the inputs,
# measures every figure with the two sides of each comparison alternating,
# and writes the raw samples to $BENCH_OUT/samples.txt, one
# "figure side run value" a line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${BENCH_OUT:?}
rounds=${BENCH_ROUNDS:-5}
# the server-side figures take a second or less a run: three times the rounds
srounds=$(( rounds * 3 ))
secs=${BENCH_SECONDS:-5}
pgbench="$(pg_config --bindir)/pgbench"
samples="$out/samples.txt"
: >"$samples"

q() { psql -X -q -At -v ON_ERROR_STOP=1 "$@"; }
note() { printf '%s\n' "$*" >&2; }
# the server's standard output receives the echo of every parsed text: the
# capture file is opened without O_APPEND, so truncating it frees the space
# (the server goes on writing at its offset, into a sparse file)
trim_echo() { [ -n "${QUARVEL_SERVER_OUT:-}" ] && : >"$QUARVEL_SERVER_OUT" || true; }

# ---- inputs: copied where the server (another OS user) can read them
inputs="$QUARVEL_CLUSTER_DIR/inputs"
mkdir -p "$inputs"
cp "$out"/in/* "$inputs"/
chmod 755 "$inputs"; chmod 644 "$inputs"/*
q -f "$here/setup.sql" >/dev/null
for f in example program10m program1m json10m dense indented deep; do
    q -c "INSERT INTO bench_text VALUES ('$f', pg_read_file('$inputs/$f.txt'))"
done
q -c "INSERT INTO bench_lines (line) SELECT string_to_table(rtrim(pg_read_file('$inputs/lines.txt'), E'\n'), E'\n')"
bytes10m=$(q -c "SELECT octet_length(body) FROM bench_text WHERE name = 'program10m'")
jbytes=$(q -c "SELECT octet_length(body) FROM bench_text WHERE name = 'json10m'")
[ "$bytes10m" = "$jbytes" ] || { note "json text is $jbytes bytes, program $bytes10m"; exit 1; }
nlines=$(q -c "SELECT count(*) FROM bench_lines")
# short lines in an all-visible table: filled by COPY in the transaction that
# created it, then vacuumed
q -c "BEGIN" -c "CREATE TABLE bench_short (line text NOT NULL)" \
  -c "COPY bench_short FROM '$inputs/short.txt'" -c "COMMIT" -c "VACUUM (ANALYZE) bench_short" >/dev/null
nshort=$(q -c "SELECT count(*) FROM bench_short")
classes="dense indented deep"
declare -A cbytes
for c in $classes; do
    cbytes[$c]=$(q -c "SELECT octet_length(body) FROM bench_text WHERE name = '$c'")
done
note "inputs: program ${bytes10m} bytes, json ${jbytes} bytes, ${nlines} lines"

# sides alternate; every other round starts with the second side
order() { if [ $(( $1 % 2 )) = 1 ]; then echo "$2 $3"; else echo "$3 $2"; fi; }
# BENCH_ONLY="parse extract ..." measures only the figures named
want() { [ -z "${BENCH_ONLY:-}" ] || [[ " $BENCH_ONLY " == *" $1 "* ]]; }

if want cycle; then
# ---- cycle and scale-up: pgbench, pooled connections, simple protocol
example=$(q -c "SELECT body FROM bench_text WHERE name = 'example'")
lit=$(printf '%s' "$example" | tr '\n' ' ' | sed "s/'/''/g")
printf '%s\n' "SELECT genLexerStream('$lit', ''::text);" 'SELECT parse();' \
    'SELECT * FROM "extract"();' >"$out/cycle.sql"
printf 'SELECT 1;\nSELECT 1;\nSELECT 1;\n' >"$out/select1.sql"
# the floor of the SQL surface, no module: the same statement texts and
# results from built-ins (the piece through concat(), 'OK' as cstring, the
# example's rows from a table)
q -c "SELECT genLexerStream(body, ''::text) IS NULL FROM bench_text WHERE name = 'example'" \
    -c "SELECT parse()" -c 'CREATE TABLE bench_example_rows AS SELECT * FROM "extract"()' >/dev/null
printf '%s\n' "SELECT concat('$lit', ''::text);" "SELECT 'OK'::cstring;" \
    'SELECT * FROM bench_example_rows;' >"$out/floor.sql"
bench_tps() {				# script clients -> tps
    local log
    log=$("$pgbench" -n -M simple -c "$2" -j "$2" -T "$secs" -f "$out/$1.sql" 2>&1) || {
        note "$log"; return 1; }
    if grep -q 'aborted' <<<"$log"; then note "$log"; return 1; fi
    sed -n 's/^tps = \([0-9.]*\) .*without.*/\1/p' <<<"$log"
}
note "cycle: ${rounds} rounds x 1, 2, 4 connections x ${secs} s"
for r in $(seq 1 "$rounds"); do
    for c in 1 2 4; do
        for side in $(order "$r" cycle select1); do
            echo "cycle/$c $side $r $(bench_tps "$side" "$c")" >>"$samples"
        done
        if [ "$c" != 2 ]; then
            echo "cycle/$c floor $r $(bench_tps floor "$c")" >>"$samples"
        fi
    done
    trim_echo
done
fi

if want parse; then
# ---- parse against the casts of a JSON text of the same size
note "parse: ${srounds} rounds"
sql=""
for r in $(seq 1 "$srounds"); do
    # three sides: rotate the starting one
    case $(( r % 3 )) in
        1) sides="quarvel jsonb json" ;;
        2) sides="jsonb json quarvel" ;;
        0) sides="json quarvel jsonb" ;;
    esac
    for side in $sides; do
        case $side in
            quarvel) sql+="SELECT 'parse quarvel $r', $bytes10m / bench_parse('program10m');"$'\n' ;;
            *) sql+="SELECT 'parse $side $r', $bytes10m / bench_cast('json10m', '$side');"$'\n' ;;
        esac
    done
done
q -F ' ' -c "SELECT bench_parse('program10m')" >/dev/null   # warm-up
trim_echo
q -F ' ' <<<"$sql" >>"$samples"
trim_echo
fi

if want extract; then
# ---- extract against generate_series
note "extract: ${srounds} rounds"
nodes=$(q -F ' ' -c "SELECT nodes FROM bench_extract('program1m')")
q -c "SELECT bench_series($nodes), bench_extract('program1m')" >/dev/null   # warm-up
sql=""
for r in $(seq 1 "$srounds"); do
    for side in $(order "$r" quarvel series); do
        if [ "$side" = quarvel ]; then
            sql+="SELECT 'extract quarvel $r', $nodes / seconds FROM bench_extract('program1m');"$'\n'
        else
            sql+="SELECT 'extract series $r', $nodes / bench_series($nodes);"$'\n'
        fi
    done
done
q -F ' ' <<<"$sql" >>"$samples"
echo "extract nodes 0 $nodes" >>"$samples"
trim_echo
fi

if want append; then
# ---- append: genLexerStream once per line against length()
note "append: ${srounds} rounds"
sql="SELECT bench_append('quarvel'), bench_append('length');"$'\n'   # warm-up
for r in $(seq 1 "$srounds"); do
    for side in $(order "$r" quarvel length); do
        sql+="SELECT 'append $side $r', $nlines / bench_append('$side');"$'\n'
    done
done
q -F ' ' <<<"$sql" 2>/dev/null | grep '^append' >>"$samples"
trim_echo
fi

if want memory; then
# ---- memory: private resident memory held after parse, fresh backend each run
note "memory: ${rounds} runs"
for r in $(seq 1 "$rounds"); do
    q -F " " -v r="$r" >>"$samples" <<'SQL'
SELECT genLexerStream(body, ''::text) IS NOT NULL AS appended FROM bench_text WHERE name = 'example' \gset
SELECT parse() AS ok \gset
SELECT count(*) AS warm FROM "extract"() \gset
SELECT bench_rss() AS before \gset
SELECT genLexerStream(body, ''::text) IS NOT NULL AS appended FROM bench_text WHERE name = 'program1m' \gset
SELECT parse() AS ok \gset
SELECT bench_rss() AS after \gset
SELECT sum(total_bytes) AS ctx FROM pg_backend_memory_contexts WHERE name = 'quarvel nodes' \gset
SELECT count(*) AS nodes FROM "extract"() \gset
SELECT 'memory rss ' || :'r' || ' ' || round((:after - :before)::numeric / :nodes, 2);
SELECT 'memory arena ' || :'r' || ' ' || round(:ctx::numeric / :nodes, 2);
SQL
done
trim_echo
fi

if want user; then
# ---- append + parse as a user does it, on every input class, against the
# casts of the 10 MB JSON text; with the echo at its default (on) and off
note "user: ${srounds} rounds x classes ${classes}"
allsides=""
for c in $classes; do allsides+=" $c $c-noecho"; done
allsides+=" jsonb json"
# one session a round (a warm-up parse first), the echo file truncated after it
for r in $(seq 1 "$srounds"); do
    sql="SELECT bench_user_parse('dense');"$'\n'
    # rotate the starting side from round to round
    for side in $(tr ' ' '\n' <<<"${allsides# }" | awk -v k="$r" '{a[NR] = $0}
                  END {for (i = 0; i < NR; i++) print a[(i + k) % NR + 1]}'); do
        case $side in
            jsonb|json) sql+="SELECT 'user $side $r', $jbytes / bench_user_cast('json10m', '$side');"$'\n' ;;
            *-noecho) c=${side%-noecho}
                sql+="SELECT 'user/$c noecho $r', ${cbytes[$c]} / bench_user_parse('$c', false);"$'\n' ;;
            *) sql+="SELECT 'user/$side quarvel $r', ${cbytes[$side]} / bench_user_parse('$side');"$'\n' ;;
        esac
    done
    q -F ' ' <<<"$sql" | grep '^user' >>"$samples"
    trim_echo
done
fi

if want fresh; then
# ---- the same append + parse in a fresh backend (after one example cycle,
# which loads the module) against a repeat in a backend that has just parsed
# the same program and drops its tree with the new text
note "fresh: $(( rounds * 2 )) rounds x classes ${classes}"
warmup="SELECT genLexerStream(body, ''::text) IS NULL FROM bench_text WHERE name = 'example'; SELECT parse() IS NULL; SELECT count(*) FROM \"extract\"();"
for r in $(seq 1 $(( rounds * 2 ))); do
    for c in $classes; do
        for side in $(order "$r" fresh warm); do
            if [ "$side" = fresh ]; then
                v=$(q -c "$warmup" -c "SELECT ${cbytes[$c]} / bench_user_parse('$c')" | tail -1)
            else
                v=$(q -c "$warmup" -c "SELECT bench_user_parse('$c')" \
                      -c "SELECT ${cbytes[$c]} / bench_user_parse('$c')" | tail -1)
            fi
            echo "fresh/$c $side $r $v" >>"$samples"
            trim_echo
        done
    done
done
fi

if want lines; then
# ---- append per line: plain statements over the all-visible table of short
# lines, timed by psql (\timing); an untimed parse() closes each text
note "lines: ${srounds} rounds over ${nshort} short lines"
{
    echo "SELECT count(genLexerStream(line, ''::text)) FROM bench_short;"
    echo "SELECT parse() IS NULL;"
    echo "SELECT count(length(line)) FROM bench_short;"
    for r in $(seq 1 "$srounds"); do
        for side in $(order "$r" quarvel length); do
            echo "\\echo lines $side $r"
            echo "\\timing on"
            if [ "$side" = quarvel ]; then
                echo "SELECT count(genLexerStream(line, ''::text)) FROM bench_short;"
                echo "\\timing off"
                echo "SELECT parse() IS NULL;"
            else
                echo "SELECT count(length(line)) FROM bench_short;"
                echo "\\timing off"
            fi
        done
    done
} >"$out/lines.sql"
q -f "$out/lines.sql" | awk -v n="$nshort" '
    /^lines / { tag = $0; next }
    /^Time: / && tag != "" { print tag, n / ($2 / 1000); tag = "" }' >>"$samples"
trim_echo
fi

if want classmem; then
# ---- memory held after parse on every input class, fresh backend each run
note "classmem: ${rounds} runs x classes ${classes}"
for r in $(seq 1 "$rounds"); do
    for c in $classes; do
        q -F " " -v r="$r" -v c="$c" >>"$samples" <<'SQL'
SELECT genLexerStream(body, ''::text) IS NOT NULL AS appended FROM bench_text WHERE name = 'example' \gset
SELECT parse() AS ok \gset
SELECT count(*) AS warm FROM "extract"() \gset
SELECT bench_rss() AS before \gset
SELECT genLexerStream(body, ''::text) IS NOT NULL AS appended FROM bench_text WHERE name = :'c' \gset
SELECT parse() AS ok \gset
SELECT bench_rss() AS after \gset
SELECT count(*) AS nodes FROM "extract"() \gset
SELECT 'memory/' || :'c' || ' rss ' || :'r' || ' ' || round((:after - :before)::numeric / :nodes, 2);
SELECT 'memory/' || :'c' || ' nodes ' || :'r' || ' ' || :nodes;
SQL
        trim_echo
    done
done
fi

# ---- stateless functions: figures kept in a file of their own
# (in a subshell: a failure there is reported and the other figures stay)
if want stateless && [ -f "$here/stateless.sh" ]; then
    ( . "$here/stateless.sh" ) || note "stateless figures failed (bench/lib/stateless.sh)"
fi
