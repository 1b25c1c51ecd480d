#!/bin/sh
# Reading from Python in one process: the zemio package against segyio.
#
# On the shared workload (200 inlines x 400 crosslines x 1000 samples, see
# common.sh), one Python process holds one open volume (zemio.open, with
# its tile cache) and one open, memory-mapped segyio handle on the SEG-Y
# copy, and reads the same time slices and inlines from both, in turns,
# after a warm-up read of each (bench/python_vs_segyio.py).  segyio returns
# samples alone, and so does zemio (read(..., headers=False)); the time
# slice and inline are also read with their SU headers, as read() returns
# them by default, to show what the headers cost.  Prints the
# median per kind and the median of the paired ratios against the targets
# (time slice at most 3 times segyio's f.depth_slice, inline at most 10
# times f.iline).
#
# usage: bench/python_vs_segyio.sh BUILD_DIR
#        REPS=N for the number of timed reads of each kind (default 50)
set -eu

BUILD=${1:?usage: python_vs_segyio.sh BUILD_DIR}
REPS=${REPS:-50}
NAME=python_vs_segyio
. "$(dirname "$0")/common.sh"
need_segyio
[ -f "$BUILD/python/zemio/__init__.py" ] ||
  { echo "$NAME: $BUILD/python/zemio is not built" >&2; exit 1; }
bench_workload

PYTHONPATH="$BUILD/python" exec "$PY" -B "$BENCH_DIR/python_vs_segyio.py" --volume "$WL_VOL" \
  --segy "$WL_SEGY" --time 1000 --reps "$REPS"
