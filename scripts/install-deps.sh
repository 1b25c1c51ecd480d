#!/bin/sh
# Installs the Debian packages zemio builds against, when some are missing.
# Runs apt only as root; otherwise it names what is missing and carries on,
# leaving CMake to report anything the build really cannot find.
set -e
PACKAGES="cmake make g++ pkg-config libsqlite3-dev zlib1g-dev libfftw3-dev libpcre2-dev libgtest-dev libbenchmark-dev openjdk-17-jdk-headless"
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq $missing >/dev/null
else
  echo "missing packages (run as root to install):$missing" >&2
fi
