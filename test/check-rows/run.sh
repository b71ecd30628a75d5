#!/usr/bin/env bash
# Run by scripts/check-rows.sh inside the cluster: checks that a backend
# loads the checking build of the module (the copy in the private
# installation), runs the regression suite, and reads every benchmark
# program of $QUARVEL_ROWS_INPUT through "extract"() and parse_tree.  A row
# laid out differently from heap_form_tuple's is an ERROR, so any failure of
# a statement here fails the check.
set -uo pipefail
cd "$(dirname "$0")/../.."

. scripts/lib/private-install.sh
private_module_loaded '%quarvel-rows.%/quarvel.so' ||
    { echo "the server did not load the checking build of the module" >&2; exit 1; }

failed=()
scripts/run-suites.sh --regress-only || failed+=(regress)

echo "== benchmark programs, rows checked"
for f in "$QUARVEL_ROWS_INPUT"/*.qv; do
    # the program as a psql variable: the same text for both callers
    if out=$(psql -X -q -At -v ON_ERROR_STOP=1 -v file="$f" 2>&1 <<'SQL'
\set source `cat :file`
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS quarvel;
SET quarvel.echo = off;
SELECT genLexerStream(:'source', ''::text) IS NOT NULL;
SELECT parse();
SELECT count(*), sum(id::bigint + parent), sum(length(content)) FROM "extract"();
SELECT count(*), sum(id::bigint + parent), sum(length(content)) FROM parse_tree(:'source');
SQL
    ); then
        echo "ok - $(basename "$f"): $(tr '\n' ' ' <<<"$out")"
    else
        echo "not ok - $(basename "$f"): $out"
        failed+=("$(basename "$f")")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "rows checked: all laid out as heap_form_tuple lays them"
