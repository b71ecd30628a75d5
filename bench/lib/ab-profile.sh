#!/usr/bin/env bash
# For bench/ab.sh (AB_COMMAND=bench/lib/ab-profile.sh): a flat perf profile
# of each build's backend over AB_PROFILE_CALLS warm append + parse calls
# of one class (AB_PROFILE_CLASS, default dense), echo as set by
# AB_PROFILE_ECHO (on).  Reports go to $AB_OUT/profile-<side>.txt.
set -euo pipefail
out=${AB_OUT:?}
class=${AB_PROFILE_CLASS:-dense}
calls=${AB_PROFILE_CALLS:-10}
# AB_PROFILE_SQL: the statement profiled instead, @S@ standing for the
# build's schema (the check table of bench/lib/stateless.sh is loaded first)
work_sql=${AB_PROFILE_SQL:-}
if [ -n "$work_sql" ]; then
    BENCH_OUT=$out/.. STATELESS_LOAD_ONLY=1 bash "$(dirname "$0")/stateless.sh"
fi
echo=${AB_PROFILE_ECHO:-on}
q() { psql -X -q -At -v ON_ERROR_STOP=1 "$@"; }
for side in base new; do
    s=ab_$side
    data="$out/perf-$side.data"
    prefix=quarvel; [ $side = base ] && prefix=quarvelbase
    q <<SQL >/dev/null
SET $prefix.echo = $echo;
SELECT $s.user_parse('$class'), $s.user_parse('$class');
SELECT pg_backend_pid() AS pid \gset
\setenv PERF_PID :pid
\! perf record -F 4000 -p "\$PERF_PID" -o "$data" >/dev/null 2>&1 & echo \$! > "$data.pid"; sleep 0.5
$(if [ -n "$work_sql" ]; then for i in $(seq 1 "$calls"); do echo "${work_sql//@S@/$s};"; done; else echo "SELECT sum($s.user_parse('$class')) FROM generate_series(1, $calls);"; fi)
\! kill -INT "\$(cat "$data.pid")"; sleep 1
SQL
    : >"${QUARVEL_SERVER_OUT:-/dev/null}" || true
    perf report -i "$data" --no-children --sort dso,symbol --stdio 2>/dev/null |
        grep -v "^#" | grep -v "^$" | head -40 >"$out/profile-$side.txt" || true
    echo "== $side: $(perf report -i "$data" --stdio 2>/dev/null | sed -n "s/^# Event count (approx.): //p") cpu-clock ns"
    head -25 "$out/profile-$side.txt"
done
