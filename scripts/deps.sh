#!/usr/bin/env bash
# Installs, with apt-get, whatever of the build and test dependencies is
# missing (Debian 12, PostgreSQL 15).  Uses sudo unless run as root.
set -euo pipefail

packages=(make g++ re2c bison postgresql-15 postgresql-server-dev-15 libpq-dev python3-jsonschema
          libipc-run-perl libdbd-pg-perl graphviz chromium time)
missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" = 0 ] || sudo=(sudo)
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 \
    install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
