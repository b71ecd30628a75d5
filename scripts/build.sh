#!/usr/bin/env bash
# Builds and installs the extension (dependencies first).  Extra arguments
# go to make, e.g. scripts/build.sh SANITIZE=address.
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
