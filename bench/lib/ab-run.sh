#!/usr/bin/env bash
# Runs inside scripts/with-cluster.sh for bench/ab.sh: binds the two builds'
# functions in schemas of their own, loads the inputs, times both builds
# alternately and writes "figure side run value" lines to $AB_OUT/samples.txt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${AB_OUT:?}
rounds=${AB_ROUNDS:-7}
repeats=${AB_REPEATS:-5}
figures=${AB_FIGURES:-user check}
classes=${AB_CLASSES:-dense indented deep}
samples="$out/samples.txt"
: >"$samples"

q() { psql -X -q -At -v ON_ERROR_STOP=1 "$@"; }
note() { printf '%s\n' "$*" >&2; }
trim_echo() { [ -n "${QUARVEL_SERVER_OUT:-}" ] && : >"$QUARVEL_SERVER_OUT" || true; }
order() { if [ $(( $1 % 2 )) = 1 ]; then echo "$2 $3"; else echo "$3 $2"; fi; }
want() { [[ " $figures " == *" $1 "* ]]; }

# ---- the two builds' functions, each in its schema
q -c 'CREATE EXTENSION quarvel' >/dev/null
for side in base new; do
    lib=quarvel; [ $side = base ] && lib=quarvel_base
    q >/dev/null <<SQL
CREATE SCHEMA ab_$side;
CREATE FUNCTION ab_$side.genLexerStream(piece text, passthrough anycompatible)
    RETURNS anycompatible AS '\$libdir/$lib', 'genLexerStream' LANGUAGE C STRICT VOLATILE;
CREATE FUNCTION ab_$side.parse() RETURNS cstring AS '\$libdir/$lib', 'parse' LANGUAGE C VOLATILE;
CREATE FUNCTION ab_$side."extract"()
    RETURNS TABLE (id integer, version integer, refversion integer, op char(1),
                   content text, nodename text, nextsibling integer, parent integer)
    AS '\$libdir/$lib', 'extract' LANGUAGE C VOLATILE ROWS 1000;
CREATE FUNCTION ab_$side.parse_check(source text) RETURNS text
    AS '\$libdir/$lib', 'parse_check' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
-- bench_user_parse of bench/lib/setup.sql, bound to this build
CREATE FUNCTION ab_$side.user_parse(prog text) RETURNS float8 LANGUAGE plpgsql AS \$\$
DECLARE
    t0 timestamptz;
    r text;
BEGIN
    t0 := clock_timestamp();
    PERFORM ab_$side.genLexerStream(body, ''::text) FROM ab_text WHERE name = prog;
    r := ab_$side.parse()::text;
    IF r <> 'OK' THEN
        RAISE EXCEPTION 'parse of % answered %', prog, r;
    END IF;
    RETURN extract(epoch FROM clock_timestamp() - t0);
END \$\$;
-- the scanner and the parser's automaton alone: parse_check of a class's
-- program (makes no node); the text detoasted before the clock starts
CREATE FUNCTION ab_$side.scan(prog text) RETURNS float8 LANGUAGE plpgsql AS \$\$
DECLARE
    t0 timestamptz;
    src text;
BEGIN
    SELECT body || '' INTO src FROM ab_text WHERE name = prog;
    t0 := clock_timestamp();
    IF ab_$side.parse_check(src) IS NOT NULL THEN
        RAISE EXCEPTION 'check of % rejected it', prog;
    END IF;
    RETURN extract(epoch FROM clock_timestamp() - t0);
END \$\$;
SQL
done
libs=$(q -c "SELECT ab_base.parse() IS NULL, ab_new.parse() IS NULL" \
         -c "SELECT count(*) FROM regexp_split_to_table(pg_read_file('/proc/self/maps'), E'\n') m
             WHERE m ~ '/quarvel(_base)?\.so\$' AND m ~ ' r-xp '" | tail -1)
[ "$libs" = 2 ] || { note "expected both libraries in one backend, found $libs"; exit 1; }

if want user || want scan || [ -n "${AB_COMMAND:-}" ]; then
inputs="$QUARVEL_CLUSTER_DIR/inputs"
mkdir -p "$inputs"
cp "$out"/in/*.txt "$inputs"/
chmod 755 "$inputs"; chmod 644 "$inputs"/*
q -c "CREATE TABLE ab_text (name text PRIMARY KEY, body text NOT NULL)" \
  -c "ALTER TABLE ab_text ALTER body SET STORAGE EXTERNAL" >/dev/null
for f in example $classes; do
    q -c "INSERT INTO ab_text VALUES ('$f', pg_read_file('$inputs/$f.txt'))"
done
declare -A cbytes
for c in $classes; do
    cbytes[$c]=$(q -c "SELECT octet_length(body) FROM ab_text WHERE name = '$c'")
done
fi
# AB_COMMAND: run that command against the two builds instead of the figures
if [ -n "${AB_COMMAND:-}" ]; then exec "$AB_COMMAND"; fi

# sessions FIRST_SQL FIRST_FIGURE FUNCTION FIGURE: per round and class one
# session per build, the builds alternating: FIRST_SQL (@S@ the build's
# schema), one call of @S@.FUNCTION(class) sampled as FIRST_FIGURE (none
# when empty), then $repeats sampled as FIGURE
sessions() {
    local first=$1 firstfig=$2 fn=$3 fig=$4 r c side s sql k
    for r in $(seq 1 "$rounds"); do
        for c in $classes; do
            for side in $(order "$r" base new); do
                s=ab_$side
                sql="${first//@S@/$s}"$'\n'
                if [ -n "$firstfig" ]; then
                    sql+="SELECT '$firstfig/$c $side $r', ${cbytes[$c]} / $s.$fn('$c');"
                else
                    sql+="SELECT $s.$fn('$c') IS NULL;"
                fi
                for k in $(seq 1 "$repeats"); do
                    sql+=$'\n'"SELECT '$fig/$c $side $r.$k', ${cbytes[$c]} / $s.$fn('$c');"
                done
                q -F ' ' <<<"$sql" | grep -E "^($firstfig|$fig)/" >>"$samples"
                trim_echo
            done
        done
    done
}

if want user; then
note "user: $rounds rounds x classes $classes, a fresh append + parse and $repeats repeats a session"
sessions "SELECT @S@.genLexerStream(body, ''::text) IS NULL FROM ab_text WHERE name = 'example';
SELECT @S@.parse() IS NULL; SELECT count(*) FROM @S@.\"extract\"();" fresh user_parse warm
fi

if want scan; then
note "scan: $rounds rounds x classes $classes, $repeats parse_check calls a session after one unmeasured"
sessions "" "" scan scan
fi

if want check; then
# the 20,000 programs and documents of the stateless figures
BENCH_OUT=$out/.. STATELESS_LOAD_ONLY=1 bash "$here/stateless.sh"
serial='SET max_parallel_workers_per_gather = 0;'
ms() {
    local t
    t=$(q -c "$serial" -c '\timing on' -c "$1" | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' | tail -n 1)
    [ -n "$t" ] || { note "no time for: $1"; return 1; }
    echo "$t"
}
from() { if [ -z "$2" ]; then echo "$1"; else echo "(SELECT * FROM $1 WHERE style = '$2' OFFSET 0) AS $1"; fi; }
note "check: $rounds rounds, whole table, dense, indented; base, new and ::json rotating"
for style in "" dense indented; do
    f=check${style:+/$style}
    n=$(q -c "SELECT sum(octet_length(source)) FROM programs${style:+ WHERE style = '$style'}")
    stmt_base="SELECT count(*) FROM $(from programs "$style") WHERE ab_base.parse_check(source) IS NULL"
    stmt_new="SELECT count(*) FROM $(from programs "$style") WHERE ab_new.parse_check(source) IS NULL"
    stmt_json="SELECT count(*) FROM $(from docs "$style") WHERE doc::json IS NOT NULL"
    for s in base new json; do v=stmt_$s; ms "${!v}" >/dev/null; done
    for r in $(seq 1 "$rounds"); do
        case $(( r % 3 )) in
            1) sides="base new json" ;;
            2) sides="new json base" ;;
            0) sides="json base new" ;;
        esac
        for s in $sides; do
            v=stmt_$s
            t=$(ms "${!v}")
            echo "$f $s $r $(awk -v n="$n" -v t="$t" 'BEGIN { printf "%.0f\n", n / (t / 1000) }')" >>"$samples"
        done
    done
done
fi
