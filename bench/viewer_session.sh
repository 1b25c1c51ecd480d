#!/bin/sh
# What does a viewer wait for, once its session is open?
#
# One `zemio read interactive=2` process on the shared workload's volume
# (200 inlines x 400 crosslines x 1000 samples, see common.sh) serves a
# viewer over a loopback connection (the viewer, bench/viewer_session.py,
# listens; zemio connects).  The viewer sends repeated inline, crossline,
# time-slice and single-trace queries, each timed from sending the query
# line to receiving the trailer, and after each the same read from segyio
# with one open, memory-mapped handle on the SEG-Y copy (f.iline[n],
# f.xline[n], f.depth_slice[k], f.trace[i]).  Prints the median per kind and
# the median of the paired ratios against the targets (time slice at most 5
# times segyio's, inline at most 10 times).
#
# usage: bench/viewer_session.sh BUILD_DIR
#        REPS=N for the number of timed queries of each kind (default 100;
#        fewer when a kind would take more than SESSION_SECONDS, default 20,
#        in zemio)
set -eu

BUILD=${1:?usage: viewer_session.sh BUILD_DIR}
REPS=${REPS:-100}
SECONDS_PER_KIND=${SESSION_SECONDS:-20}
NAME=viewer_session
. "$(dirname "$0")/common.sh"
need_segyio
bench_workload

exec "$PY" -B "$BENCH_DIR/viewer_session.py" --zemio "$ZEMIO" --volume "$WL_VOL" --segy "$WL_SEGY" \
  --time 1000 --reps "$REPS" --seconds "$SECONDS_PER_KIND"
