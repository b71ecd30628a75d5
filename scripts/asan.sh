#!/usr/bin/env bash
# Runs every test suite (the short fuzz run included) against a server that
# has the module built with AddressSanitizer, and reports how many sanitizer
# reports the server's processes wrote: the run passes only with none.
#
#   scripts/asan.sh              the suites, leak checking off
#   scripts/asan.sh --leaks      the same, and every backend checks for
#                                leaks when it exits (see doc/reliability.md)
#   scripts/asan.sh [--leaks] -- COMMAND [ARG...]
#                                COMMAND in the cluster instead of the suites
#
# The module is built with `make SANITIZE=address` in a copy of the tree and
# installed into a private installation (scripts/lib/private-install.sh), so
# the module installed for everyone else on the machine is left alone.  The server runs with libasan and the
# stub of test/asan/stub.cpp preloaded (libasan alone makes the server hang
# at start-up).  A sanitizer report ends the backend and the postmaster
# restarts: the reports are counted as files, not exit codes (but for the
# files that say only that LeakSanitizer's tracer failed; see below).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib/private-install.sh

leaks=0
[ "${1:-}" = --leaks ] && { leaks=1; shift; }
if [ "${1:-}" = -- ]; then
    shift
    run=("$@")
else
    [ $# -eq 0 ] || { echo "usage: $0 [--leaks] [-- COMMAND [ARG...]]" >&2; exit 2; }
    run=()
fi

scripts/deps.sh || exit 1
libasan=$(g++ -print-file-name=libasan.so)
libasan=$(readlink -f "$libasan")
[ -f "$libasan" ] || { echo "$0: libasan not found (apt-get install g++)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-asan.XXXXXX")
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

private_install "$work" SANITIZE=address || exit 1
# the suites run the tree's own quarvel-tree client (made as the tree's owner)
owner=$(stat -c %U .)
if [ "$(id -u)" = 0 ] && [ "$owner" != root ]; then
    runuser -u "$owner" -- make -s quarvel-tree || exit 1
else
    make -s quarvel-tree || exit 1
fi
g++ -shared -fPIC -O2 -o "$work/stub.so" test/asan/stub.cpp || exit 1

mkdir "$work/reports"
chmod 777 "$work/reports"
options="detect_leaks=$leaks:log_path=$work/reports/asan:handle_abort=1:allocator_may_return_null=1"
if [ $leaks = 1 ]; then
    # leaks are reported but end nothing; the server's own start-up
    # allocations are suppressed (test/asan/lsan.supp).  Without the
    # interception of __tls_get_addr, LeakSanitizer's tracer does not crash
    # in a parallel query's workers (it did in some of them, reading the
    # dynamic TLS of the libraries they load)
    options="$options:exitcode=0:intercept_tls_get_addr=0"
    export_lsan="LSAN_OPTIONS=suppressions=$root/test/asan/lsan.supp:print_suppressions=0"
else
    export_lsan=
fi

status=0
QUARVEL_PG_WRAPPER="$work/postgres" \
QUARVEL_PG_ENV="LD_PRELOAD=$libasan:$work/stub.so ASAN_OPTIONS=$options $export_lsan" \
    scripts/with-cluster.sh test/asan/suites.sh "${run[@]}" || status=$?

# A report file is a fault unless all it says is that LeakSanitizer's own
# tracer failed: at exit, LeakSanitizer stops the process's threads with a
# helper thread and ptrace, and that helper may crash ("Tracer caught
# signal 11 ... LeakSanitizer has encountered a fatal error") before it
# looked at any memory.  Such a process was not checked; it is named, not
# counted.
reports=0
unchecked=()
for f in "$work/reports"/*; do
    [ -f "$f" ] || continue
    if grep -q '^Tracer caught signal' "$f" &&
        grep -q 'LeakSanitizer has encountered a fatal error' "$f" &&
        ! grep -Eq 'ERROR: (AddressSanitizer|LeakSanitizer: detected)|SUMMARY: ' "$f"; then
        unchecked+=("${f##*.}")
        continue
    fi
    echo "== $f"
    cat "$f"
    reports=$((reports + 1))
done
if [ ${#unchecked[@]} -gt 0 ]; then
    echo "processes not checked for leaks (LeakSanitizer's tracer failed, no report): ${unchecked[*]}"
fi
echo "sanitizer reports: $reports"
[ "$reports" -eq 0 ] || status=1
exit $status
