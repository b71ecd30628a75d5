#!/usr/bin/env bash
# Builds the Debian packages postgresql-15-quarvel (the module, the control
# file and every SQL script) and quarvel-tree (the client and its manual
# page) with dpkg-buildpackage, checks them with lintian, and leaves them in
# a folder it names at the end.
#
#   scripts/package.sh [OUTDIR]     (default: dist/ in the tree)
#
# The build dependencies (debian/control) are installed with apt-get, with
# sudo unless run as root.  The tree's files (tracked, and new ones not
# ignored) are built in a copy under /tmp that everyone may read: the
# regression run that the build makes starts its server as postgres when
# built as root, and postgres must read the tree.  Run as root in a
# tree of another user, a folder in the tree is given to that user.  The
# packages install with
#   sudo apt-get install ./dist/postgresql-15-quarvel_*.deb ./dist/quarvel-tree_*.deb
set -euo pipefail
[ $# -le 1 ] || { echo "usage: $0 [OUTDIR]" >&2; exit 2; }
out=${1:+$(realpath -m "$1")}
cd "$(dirname "$0")/.."
top=$(pwd)
out=${out:-$top/dist}

sudo=()
[ "$(id -u)" = 0 ] || sudo=(sudo)
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300)

# what the build needs: dpkg-dev and a compiler (build-essential), then
# debian/control's Build-Depends, then lintian for the check
need=(build-essential dpkg-dev lintian)
missing=()
for p in "${need[@]}"; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || ! dpkg-checkbuilddeps >/dev/null 2>&1; then
    echo "installing the build dependencies" >&2
    "${apt[@]}" update -qq
    [ ${#missing[@]} -eq 0 ] ||
        "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    "${apt[@]}" build-dep -y -qq --no-install-recommends ./ >/dev/null
fi

version=$(dpkg-parsechangelog -SVersion)
owner=$(stat -c %U "$top")
give_back() {
    case $out in
    "$top"/*) if [ "$(id -u)" = 0 ] && [ "$owner" != root ] && [ -d "$out" ]; then
                  chown -R "$owner": "$out"
              fi ;;
    esac
}
work=$(mktemp -d /tmp/quarvel-package.XXXXXX)
trap 'rm -rf "$work"; give_back' EXIT
chmod 755 "$work"
src=$work/quarvel-$version
mkdir "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # the tracked files and the new ones not ignored, as they are in the tree
    git ls-files -z -co --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf - | tar -xf - -C "$src"
else
    tar --exclude=./dist -cf - . | tar -xf - -C "$src"
    make -s -C "$src" clean >/dev/null 2>&1 || true
fi
chmod -R a+rX "$src"

mkdir -p "$out"
log=$out/build.log
# the build's regression cluster (pg_virtualenv) listens on localhost: on a
# port of its own rather than the first free one from 5432, which two builds
# at once (or a build beside a starting server) would both take
if [ -z "${PGPORT:-}" ]; then
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        PGPORT=$((20000 + RANDOM % 40000))
        (: </dev/tcp/127.0.0.1/$PGPORT) 2>/dev/null || break
    done
    export PGPORT
fi
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 4 ] || jobs=4
(cd "$src" && dpkg-buildpackage -us -uc -b -j"$jobs") >"$log" 2>&1 || {
    tail -n 60 "$log" >&2
    echo "$0: dpkg-buildpackage failed (the last lines of its output above; all of it in $log)" >&2
    exit 1
}

# the regression suite runs during the build against the packaged files
# (pg_virtualenv); a build that skipped it says so here
if ! grep -Eq '^ *All [0-9]+ tests passed' "$log"; then
    case " ${DEB_BUILD_OPTIONS:-} " in
    *" nocheck "*) echo "the regression suite did not run (DEB_BUILD_OPTIONS=nocheck)" ;;
    *) grep -E 'pg_virtualenv|skipping' "$log" >&2 || true
       echo "$0: the regression suite did not run during the build" >&2
       exit 1 ;;
    esac
else
    echo "during the build: $(grep -E '^ *All [0-9]+ tests passed' "$log" | sed 's/^ *//; s/ *$//') (pg_buildext installcheck)"
fi

debs=()
for f in "$work"/*.deb; do
    debs+=("$out/$(basename "$f")")
done
rm -f "$out"/postgresql-*-quarvel*_*.deb "$out"/quarvel-tree*_*.deb
cp "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$out/"

echo "== lintian"
status=0
lintian --fail-on error --info "$out"/postgresql-15-quarvel_"$version"_*.deb \
    "$out"/quarvel-tree_"$version"_*.deb || status=$?

echo "packages of quarvel $version in $out:"
for f in "${debs[@]}"; do
    echo "  $(basename "$f")"
done
echo "install them with: sudo apt-get install $out/postgresql-15-quarvel_${version}_*.deb $out/quarvel-tree_${version}_*.deb"
[ $status = 0 ] || echo "$0: lintian reports errors" >&2
exit $status
