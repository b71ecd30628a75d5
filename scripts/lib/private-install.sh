# Sourced by scripts that run the suites against a module built another way
# (scripts/asan.sh, scripts/check-rows.sh, scripts/test-private.sh).
#
#   private_install WORK [MAKE ARGUMENTS...]
#
# builds the module with the make arguments in a copy of the tree (WORK/build),
# so that the tree's own objects stay as they are, and installs it, with a
# copy of the postgres binary, into WORK/tree, a private directory that
# mirrors the PostgreSQL installation: the server finds $libdir and the
# extension files next to its binary, so the module installed for everyone
# else on the machine is left alone.  WORK/postgres is the command prefix
# for scripts/with-cluster.sh (QUARVEL_PG_WRAPPER) that runs the private
# binary.  Returns non-zero, with the build's output on stderr, if the build
# fails.  (private_mirror WORK does the second half for files installed
# into WORK/tree another way.)
private_install() {
    local work=$1
    shift
    mkdir "$work/build"
    cp -r Makefile quarvel.control src sql client "$work/build/"
    rm -f "$work/build"/src/*.o "$work/build"/src/*.bc "$work/build"/src/lexer.cpp \
        "$work/build"/src/grammar.cpp "$work/build"/src/grammar.hpp "$work/build"/src/recovery.cpp \
        "$work/build"/src/recovery.hpp "$work/build"/*.so
    # and the built install scripts, which the copy made newer than their sources
    make -s -C "$work/build" clean >/dev/null 2>&1
    make -s -C "$work/build" -j4 "$@" >"$work/build.log" 2>&1 &&
        make -s -C "$work/build" "$@" install DESTDIR="$work/tree" >>"$work/build.log" 2>&1 || {
        cat "$work/build.log" >&2
        return 1
    }
    private_mirror "$work"
}

# Completes WORK/tree, in which a module's files are installed as under /,
# into a private installation: a copy of the postgres binary, links to the
# installed server's other files, and WORK/postgres, the wrapper that runs it.
private_mirror() {
    local work=$1
    local bindir pkglibdir sharedir f
    bindir=$(pg_config --bindir)
    pkglibdir=$(pg_config --pkglibdir)
    sharedir=$(pg_config --sharedir)
    mkdir -p "$work/tree$bindir" "$work/tree$pkglibdir" "$work/tree$sharedir/extension"
    cp "$bindir/postgres" "$work/tree$bindir/postgres"
    for f in "$pkglibdir"/*; do
        [ -e "$work/tree$pkglibdir/$(basename "$f")" ] || ln -s "$f" "$work/tree$pkglibdir/"
    done
    for f in "$sharedir"/*; do
        [ "$(basename "$f")" = extension ] || ln -s "$f" "$work/tree$sharedir/"
    done
    for f in "$sharedir"/extension/*; do
        [ -e "$work/tree$sharedir/extension/$(basename "$f")" ] || ln -s "$f" "$work/tree$sharedir/extension/"
    done
    cat >"$work/postgres" <<WRAPPER
#!/bin/sh
# with-cluster.sh passes the installed postgres first: run the private copy
shift
exec "$work/tree$bindir/postgres" "\$@"
WRAPPER
    chmod 755 "$work/postgres"
}

private_module_loaded() {
    local loaded
    loaded=$(psql -X -q -At -v pattern="$1" <<'SQL'
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS quarvel;
SELECT parse() IS NOT NULL AS loaded \gset
SELECT count(*) FROM regexp_split_to_table(pg_read_file('/proc/self/maps'), E'\n') m
WHERE m LIKE :'pattern';
DROP EXTENSION quarvel;
SQL
    )
    [ "${loaded:-0}" -gt 0 ]
}
