#!/bin/sh
# How much slower is `zemio write` than copying the same bytes?
#
# Generates a large inline-sorted synthetic SU stream once (kept under /tmp
# and reused; the same file analyse_vs_cat.sh uses), then times, with the
# file in the page cache,
#     zemio write file=VOL subgrid=... < FILE       (16-bit samples, the default)
# against
#     cp FILE COPY
# a few runs each, and prints the median of each and their ratio (the
# target is 2 or less).  It also checks that the data files hold exactly
# tiles x tile_bytes -- sorted input must put every tile on disk once --
# and reports the peak memory of the write.
#
# usage: bench/write_vs_cp.sh BUILD_DIR [GB]      (default 1 GB)
#        RUNS=N to change the number of runs (default 5)
set -eu

BUILD=${1:?usage: write_vs_cp.sh BUILD_DIR [GB]}
GB=${2:-1}
RUNS=${RUNS:-5}
NAME=write_vs_cp
. "$(dirname "$0")/common.sh"

bench_stream "$GB"
NS=$STREAM_NS
XL=$STREAM_XL
size=$(wc -c < "$DATA")
traces=$((size / (240 + 4 * NS)))
inlines=$(((traces + XL - 1) / XL))
SUBGRID="subgrid=il:1-$inlines[1]+cl:1-$XL[1]"

WORK=$(mktemp -d /tmp/zemio-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT INT TERM

# Seconds taken by one run of $1 (write or cp), starting from a quiet disk.
time_one() {
  rm -rf "$WORK/vol" "$WORK/copy"
  sync
  start=$(now)
  case $1 in
    write) "$ZEMIO" write file="$WORK/vol" "$SUBGRID" < "$DATA" 2>"$WORK/err" ||
             { cat "$WORK/err" >&2; echo "write_vs_cp: zemio write failed" >&2; exit 1; } ;;
    cp) cp "$DATA" "$WORK/copy" ;;
  esac
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }'
}

# Warm the page cache.
cat "$DATA" > /dev/null

: > "$WORK/t_write"
: > "$WORK/t_cp"
i=0
while [ "$i" -lt "$RUNS" ]; do
  time_one cp >> "$WORK/t_cp"
  time_one write >> "$WORK/t_write"
  i=$((i + 1))
done

m_cp=$(median < "$WORK/t_cp")
m_write=$(median < "$WORK/t_write")
# The writeback of earlier runs makes single runs swing widely (a cp of
# the same file can take 0.25 s or 2 s), so the runs are taken in pairs and
# the ratio is judged pair by pair; the fastest runs show the cost of each
# without that noise.
m_pair=$(paste "$WORK/t_write" "$WORK/t_cp" | awk '{ printf "%.4f\n", $1 / $2 }' | median)
min_cp=$(sort -n "$WORK/t_cp" | head -n 1)
min_write=$(sort -n "$WORK/t_write" | head -n 1)
echo "write_vs_cp: $size bytes ($traces traces of $NS samples, $SUBGRID), $RUNS runs each"
echo "  cp          : $(tr '\n' ' ' < "$WORK/t_cp")s  median ${m_cp}s  fastest ${min_cp}s"
echo "  zemio write : $(tr '\n' ' ' < "$WORK/t_write")s  median ${m_write}s  fastest ${min_write}s"
awk -v p="$m_pair" -v w="$min_write" -v c="$min_cp" 'BEGIN {
  r = w / c
  printf "  write / cp: median of paired ratios %.2f, fastest against fastest %.2f (target <= 2: %s)\n",
         p, r, (p <= 2 && r <= 2) ? "met" : "NOT met" }'

# The volume of the last run: every tile on disk exactly once.
status=0
tile_bytes=$("$ZEMIO" summary file="$WORK/vol" csv | awk -F, '$2 == "Tile bytes" { print $3 }')
data_bytes=$(cat "$WORK"/vol/3dvolume.* | wc -c)
if command -v sqlite3 > /dev/null; then
  tiles=$(sqlite3 "$WORK/vol/3D-3dvolume.single.idx" 'select count(*) from tile_index')
  if [ "$data_bytes" -eq $((tiles * tile_bytes)) ]; then
    echo "  data files: $data_bytes bytes = $tiles tiles x $tile_bytes bytes"
  else
    echo "  data files: $data_bytes bytes, but $tiles tiles x $tile_bytes bytes = $((tiles * tile_bytes))" >&2
    status=1
  fi
else
  echo "  data files: $data_bytes bytes (sqlite3 not installed: tile count not checked)"
fi

# Peak memory of one more write.
if [ -x /usr/bin/time ]; then
  rm -rf "$WORK/vol"
  /usr/bin/time -v "$ZEMIO" write file="$WORK/vol" "$SUBGRID" < "$DATA" 2> "$WORK/time" ||
    { cat "$WORK/time" >&2; exit 1; }
  awk -F': ' '/Maximum resident set size/ { printf "  peak memory of the write: %d MB\n", $2 / 1024 }
              /Elapsed \(wall clock\)/ { print "  that run: " $2 " wall" }' "$WORK/time"
else
  echo "  peak memory: /usr/bin/time not installed"
fi
exit $status
