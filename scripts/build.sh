#!/usr/bin/env bash
# Builds and installs the extension (dependencies first) and builds the
# client ./quarvel-tree, then says what went where.  Extra arguments go to
# make, e.g. scripts/build.sh SANITIZE=address.
#
# From a root shell in a tree that belongs to another user, the build runs as
# that user, so no root-owned file is left in the tree.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

owner=$(stat -c %U .)
asowner=()
if [ "$(id -u)" = 0 ] && [ "$owner" != root ]; then
    asowner=(runuser -u "$owner" --)
fi
sudo=()
[ "$(id -u)" = 0 ] || sudo=(sudo)

jobs=$(nproc 2>/dev/null || echo 2)
"${asowner[@]}" make -s -j"$jobs" "$@"
"${sudo[@]}" make -s install "$@" >/dev/null

version=$(sed -n "s/^default_version *= *'\(.*\)'/\1/p" quarvel.control)
echo "installed the extension quarvel $version for PostgreSQL $(pg_config --version | sed 's/^PostgreSQL //'):"
echo "  $(pg_config --pkglibdir)/quarvel.so"
echo "  $(pg_config --sharedir)/extension/quarvel.control and quarvel--*.sql"
echo "built the client: $(pwd)/quarvel-tree (./quarvel-tree --help)"
echo "in a database of your server: CREATE EXTENSION quarvel;"
