#!/bin/sh
# What does the brick layout buy a user who wants one slice of a stack?
#
# On the shared workload (200 inlines x 400 crosslines x 1000 samples, see
# common.sh), with every file in memory, times whole processes in turns:
#     zemio read query=il:1099 | cl:2200 | time:1000    > /dev/null
#     su_scan il 1099 | cl 2200 | time 1000 < the SU file > /dev/null
#       (the Seismic Unix way: read every header and its samples with
#       stdio, keep the matching traces; bench/su_scan.c)
#     python3: segyio.open + mmap + depth_slice of the SEG-Y copy
# and prints each ratio, pair by pair, against its target.
#
# usage: bench/read_vs_scan.sh BUILD_DIR
#        RUNS=N to change the number of timed rounds (default 7)
set -eu

BUILD=${1:?usage: read_vs_scan.sh BUILD_DIR}
RUNS=${RUNS:-7}
NAME=read_vs_scan
. "$(dirname "$0")/common.sh"
need_segyio
bench_su_scan
bench_workload

exec "$PY" -B "$BENCH_DIR/read_vs_scan.py" --zemio "$ZEMIO" --scan "$SU_SCAN" --su "$WL_SU" \
  --segy "$WL_SEGY" --volume "$WL_VOL" --inline 1099 --crossline 2200 --time 1000 \
  --runs "$RUNS"
