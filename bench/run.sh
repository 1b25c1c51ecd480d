#!/bin/sh
# Runs every benchmark: the scripts in bench/ (each given the build folder)
# and the micro-benchmark programs built from bench/*_bench.cpp.
#
# usage: bench/run.sh BUILD_DIR
set -u

BUILD=${1:?usage: run.sh BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
status=0

for script in "$HERE"/*.sh; do
  case $(basename "$script") in run.sh | common.sh) continue ;; esac
  echo "== $(basename "$script")"
  sh "$script" "$BUILD" || status=1
done

for src in "$HERE"/*_bench.cpp; do
  [ -e "$src" ] || continue
  prog=$BUILD/$(basename "$src" .cpp)
  echo "== $(basename "$prog")"
  if [ -x "$prog" ]; then
    "$prog" || status=1
  else
    echo "not built (configure with -DZEMIO_BENCH=ON)" >&2
    status=1
  fi
done

exit $status
