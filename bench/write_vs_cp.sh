#!/bin/sh
# How much slower is `zemio write` than copying the same bytes?
#
# On the shared workload's SU file (200 inlines x 400 crosslines x 1000
# samples, 339 MB, see common.sh), in the page cache, times in turns
#     zemio write file=VOL subgrid=... < FILE      (16-bit samples, the default)
#     cp FILE COPY
# with a sync before every run, first with input and outputs on tmpfs
# (/dev/shm: no disk, so the figure is the work itself, whatever a write
# does to make its files durable), then on the disk (/tmp).  Prints the
# medians and the median of the paired ratios (target 2 or less, aim 1.5),
# checks that the data files hold every tile exactly once (sorted input puts
# each tile on disk once) and reports the write's peak memory.
#
# usage: bench/write_vs_cp.sh BUILD_DIR
#        RUNS=N to change the number of timed rounds (default 7)
set -eu

BUILD=${1:?usage: write_vs_cp.sh BUILD_DIR}
RUNS=${RUNS:-7}
NAME=write_vs_cp
. "$(dirname "$0")/common.sh"
bench_workload

# The disk run reads its input from the disk's copy (a page-cache copy of it).
DISK_SU=/tmp/zemio-bench-workload/stack.su
if [ "$WL_SU" != "$DISK_SU" ] && { [ ! -s "$DISK_SU" ] || [ "$WL_SU" -nt "$DISK_SU" ]; }; then
  mkdir -p "$(dirname "$DISK_SU")"
  cp "$WL_SU" "$DISK_SU.part"
  mv "$DISK_SU.part" "$DISK_SU"
fi
cat "$DISK_SU" > /dev/null

places=""
case $WL_SU in
  /dev/shm/*) places="tmpfs:$WL_SU:/dev/shm" ;;
  *) echo "$NAME: /dev/shm has no room for the workload: disk figures only" >&2 ;;
esac
exec "$PY" -B "$BENCH_DIR/write_vs_cp.py" --zemio "$ZEMIO" --subgrid "$WL_SUBGRID" --runs "$RUNS" \
  $places "disk:$DISK_SU:/tmp"
