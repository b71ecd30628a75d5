#!/usr/bin/env bash
# Inside bench/shards.sh: QUARVEL_SINGLE_* is the single server (the outer
# with-cluster.sh), QUARVEL_COORD_* the coordinator, QUARVEL_SHARD1..6_* the
# shards.  Lays out the 2-shard corpus in the coordinator's database c2
# (shards 1-2) and the 4-shard one in c4 (shards 3-6), loads the same
# corpus on the single server and, each shard its own programs, on the
# shards, then times the three sides in turn.
set -euo pipefail
lib=$(cd "$(dirname "$0")/../../scripts/lib/shards" && pwd)
out=$BENCH_OUT
samples=$out/shards-samples.txt
: >"$samples"

psql_at() {     # psql_at NAME DB [PSQL ARGS...]
    local host=QUARVEL_$1_HOST port=QUARVEL_$1_PORT db=$2
    shift 2
    psql -X -q -v ON_ERROR_STOP=1 -h "${!host}" -p "${!port}" -U postgres -d "$db" "$@"
}
load() {        # load NAME SHARDS SHARD: the programs of that shard
    psql_at "$1" postgres -v shards="$2" -v shard="$3" -f "$lib/shard.sql"
    psql_at "$1" postgres -v programs="$BENCH_PROGRAMS" -v functions="$BENCH_FUNCTIONS" \
        -v filter="satisfies_hash_partition('programs'::regclass, $2, $3 - 1, g::bigint)" -f "$lib/corpus.sql"
    psql_at "$1" postgres -c 'VACUUM ANALYZE programs'
}

t0=$(date +%s)
pids=()
load SINGLE 1 1 & pids+=($!)
for k in 1 2; do load "SHARD$k" 2 "$k" & pids+=($!); done
for k in 1 2 3 4; do load "SHARD$((k + 2))" 4 "$k" & pids+=($!); done
for p in "${pids[@]}"; do wait "$p"; done
for layout in 2 4; do
    psql_at COORD postgres -c "CREATE DATABASE c$layout"
    psql_at COORD "c$layout" -f "$lib/coordinator.sql"
    for k in $(seq 1 "$layout"); do
        s=$k; [ "$layout" = 4 ] && s=$((k + 2))
        host=QUARVEL_SHARD${s}_HOST port=QUARVEL_SHARD${s}_PORT
        psql_at COORD "c$layout" -v shards="$layout" -v shard="$k" \
            -v host="${!host}" -v port="${!port}" -f "$lib/coordinator-shard.sql"
    done
done
bytes=$(psql_at SINGLE postgres -At -c 'SELECT sum(octet_length(source)) FROM programs')
echo "corpus: $BENCH_PROGRAMS programs, $bytes bytes of source ($(( bytes / 1000000 )) MB), loaded in $(( $(date +%s) - t0 )) s"
if [ "$bytes" -lt 200000000 ]; then
    echo "(under 200 MB of source: not the figure; raise --programs or --functions)"
fi

query=$(awk '/^-- query: per_nodename$/ {on = 1; next} on && /^$/ {exit} on' "$lib/queries.sql")
# the three sides give the same figures, and the layouts push the count down
want=$(psql_at SINGLE postgres -At -c "$query")
for layout in 2 4; do
    got=$(psql_at COORD "c$layout" -At -c "$query")
    [ "$got" = "$want" ] || { echo "c$layout gives other figures than the single server" >&2; exit 1; }
    psql_at COORD "c$layout" -At -c "EXPLAIN (VERBOSE, COSTS OFF) $query" >"$out/shards-plan-c$layout.txt"
    n=$(grep -c 'Remote SQL: SELECT program, nodename, count(\*) FROM public.nodes GROUP BY 1, 2' "$out/shards-plan-c$layout.txt")
    a=$(grep -c 'Async Foreign Scan' "$out/shards-plan-c$layout.txt")
    [ "$n" = "$layout" ] && [ "$a" = "$layout" ] || { echo "c$layout: the count is not pushed to every shard" >&2; exit 1; }
done
psql_at SINGLE postgres -At -c "EXPLAIN $query" >"$out/shards-plan-single.txt"
echo "nodes: $(echo "$want" | awk -F'|' '{s += $2} END {print s}')"

time_side() {   # time_side SIDE: seconds of one run of the query
    local t
    t=$(date +%s.%N)
    case $1 in
        single) psql_at SINGLE postgres -c "$query" >/dev/null ;;
        2) psql_at COORD c2 -c "$query" >/dev/null ;;
        4) psql_at COORD c4 -c "$query" >/dev/null ;;
    esac || return 1
    awk -v a="$t" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f\n", b - a }'
}
sides=(single 2 4)
for r in $(seq 1 "$BENCH_ROUNDS"); do
    line="$r"
    for i in 0 1 2; do
        side=${sides[$(( (i + r) % 3 ))]}
        s=$(time_side "$side") || { echo "round $r: the query failed on side $side" >&2; exit 1; }
        echo "$r $side $s" >>"$samples"
    done
    echo "round $r: $(grep "^$r " "$samples" | awk '{printf "%s %.2f s  ", $2, $3}')"
done

awk -v cores="$(nproc)" -v bytes="$bytes" -v md="$out/shards-results.md" '
    function median(a, n,   i, j, t) {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
        return n % 2 ? a[(n+1)/2] : (a[n/2] + a[n/2+1]) / 2
    }
    { t[$2, $1] = $3; rounds[$1] = 1 }
    END {
        n = 0
        for (r in rounds) { n++; s[n] = t["single", r]; c2[n] = t["2", r]; c4[n] = t["4", r]
                            p2[n] = t["single", r] / t["2", r]; p4[n] = t["single", r] / t["4", r] }
        ms = median(s, n); m2 = median(c2, n); m4 = median(c4, n); q2 = median(p2, n); q4 = median(p4, n)
        printf "| side | median | ratio to one server | paired | goal | met |\n|---|---|---|---|---|---|\n" > md
        printf "| one server | %.2f s | — | — | — | — |\n", ms > md
        printf "| coordinator + 2 shards | %.2f s | %.2f× | %.2f× | ≥ 1.8× | %s |\n", m2, ms / m2, q2, (ms / m2 >= 1.8 ? "yes" : "**no**") > md
        printf "| coordinator + 4 shards | %.2f s | %.2f× | %.2f× | ≥ 3× | %s |\n", m4, ms / m4, q4, (ms / m4 >= 3 ? "yes" : "**no**") > md
        printf "\n%d rounds, %d bytes of source, %d cores (nproc)\n", n, bytes, cores > md
        close(md)
        while ((getline l < md) > 0) print l
    }' "$samples"
