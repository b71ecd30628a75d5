# Sourced by the benchmark scripts: builds the tree's module into a private
# installation (scripts/lib/private-install.sh) and points
# scripts/with-cluster.sh at it, so that a benchmark never installs anything
# for the machine.  The installation goes when the script exits.
. scripts/lib/private-install.sh
scripts/deps.sh >/dev/null
bench_work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-bench.XXXXXX")
chmod 755 "$bench_work"
trap 'rm -rf "$bench_work"' EXIT
private_install "$bench_work" || exit 1
export QUARVEL_PG_WRAPPER="$bench_work/postgres"
