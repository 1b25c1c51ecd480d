#!/bin/sh
# Installs the Debian packages zemio builds against, when some are missing.
# Runs apt only as root; otherwise it names what is missing and carries on,
# leaving CMake to report anything the build really cannot find.
set -e
# Build: compiler, CMake, the libraries the core links, GoogleTest.
PACKAGES="cmake make g++ pkg-config libsqlite3-dev zlib1g-dev libfftw3-dev libpcre2-dev libgtest-dev libbenchmark-dev"
# SEG-Y input and output.
PACKAGES="$PACKAGES libsegyio-dev"
# The Java library and its tests.
PACKAGES="$PACKAGES openjdk-17-jdk-headless sqlite3"
# The Python package, its tests and quick-look pictures (Debian's python3).
PACKAGES="$PACKAGES python3 python3-dev pybind11-dev python3-numpy python3-dask python3-distributed python3-matplotlib python3-pytest"
# Ingest on many machines, and the peers the benchmarks compare against.
PACKAGES="$PACKAGES parallel python3-segyio libzfp-dev"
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
