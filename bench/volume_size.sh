#!/bin/sh
# Does a read cost what it returns, whatever the size of the volume?
#
# Beside the shared workload (200 inlines x 400 crosslines, see common.sh),
# a volume 4 times larger (800 inlines of the same crosslines and samples),
# written with the workload's tile size so that one tile holds the same
# traces in both.  Times whole `zemio read` processes in turns:
#     the same 200 traces of one crossline:  cl:N  against  il:1000-1199+cl:N
#     the same 400 traces of one inline:     il:N  against  il:N
# (the ratio should be about 1) and, for scale, the whole crossline of the
# larger volume (800 traces).
#
# usage: bench/volume_size.sh BUILD_DIR
#        RUNS=N to change the number of timed rounds (default 7)
set -eu

BUILD=${1:?usage: volume_size.sh BUILD_DIR}
RUNS=${RUNS:-7}
NAME=volume_size
. "$(dirname "$0")/common.sh"
bench_workload

tile_size=$("$ZEMIO" summary file="$WL_VOL" csv |
  awk -F, '$2 == "Tile size (IL)" { il = $3 + 0 } $2 == "Tile size (CL)" { cl = $3 + 0 }
           END { if (il && cl) print il "," cl }')
[ -n "$tile_size" ] || { echo "$NAME: no tile size in the summary of $WL_VOL" >&2; exit 1; }
LARGE_IL_LAST=$((WL_IL_FIRST + 4 * (WL_IL_LAST - WL_IL_FIRST + 1) - 1))
LARGE=$CACHE/stack4.vol
if [ ! -d "$LARGE" ] || [ "$ZEMIO" -nt "$LARGE.stamp" ]; then
  echo "writing $LARGE ($((LARGE_IL_LAST - WL_IL_FIRST + 1)) inlines, tile size $tile_size)..."
  rm -rf "$LARGE" "$LARGE.part"
  "$SYNTH" --il "$WL_IL_FIRST:$LARGE_IL_LAST" --xl "$WL_XL_FIRST:$WL_XL_LAST" --ns "$WL_NS" \
    --dt "$WL_DT" |
    "$ZEMIO" write file="$LARGE.part" tile_size="$tile_size" \
      "subgrid=il:$WL_IL_FIRST-$LARGE_IL_LAST[1]+cl:$WL_XL_FIRST-$WL_XL_LAST[1]" 2> "$CACHE/err" ||
    { cat "$CACHE/err" >&2; echo "$NAME: zemio write of $LARGE failed" >&2; exit 1; }
  mv "$LARGE.part" "$LARGE"
  touch "$LARGE.stamp"
fi
cat "$LARGE"/* > /dev/null

exec "$PY" -B "$BENCH_DIR/volume_size.py" --zemio "$ZEMIO" --small "$WL_VOL" --large "$LARGE" \
  --inlines "$WL_IL_FIRST-$WL_IL_LAST" --inline 1099 --crossline 2200 --runs "$RUNS"
