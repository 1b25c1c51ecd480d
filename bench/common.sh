# Shared by the benchmark scripts (sourced, not run by bench/run.sh).
#
# Before sourcing, set BUILD and NAME (the script's name, for messages).

ZEMIO=$BUILD/zemio
SYNTH=$BUILD/zemio_synth
for tool in "$ZEMIO" "$SYNTH"; do
  [ -x "$tool" ] || { echo "$NAME: $tool not built" >&2; exit 1; }
done

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }

# The large inline-sorted stream the throughput benchmarks share: traces of
# STREAM_NS samples on a grid of STREAM_XL crosslines, as many inlines as it
# takes to reach GB gigabytes.  Generated once under /tmp and reused; sets DATA.
STREAM_NS=1000
STREAM_XL=500
bench_stream() {
  mb=$(awk -v gb="$1" 'BEGIN { printf "%d", gb * 1024 }')
  [ "$mb" -gt 0 ] || { echo "$NAME: size must be positive" >&2; exit 1; }
  DATA=/tmp/zemio-bench-${mb}M.su
  if [ ! -s "$DATA" ]; then
    echo "generating $DATA (${mb} MB)..."
    "$SYNTH" --il 1:1000000 --xl 1:$STREAM_XL --ns $STREAM_NS --size "${mb}M" > "$DATA.part"
    mv "$DATA.part" "$DATA"
  fi
}

# Debian's Python, which has numpy and segyio (another python3 may come
# first on PATH without them).
PY=/usr/bin/python3
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)

# The workload of the read, write and session benchmarks: a stacked volume of
# 200 inlines x 400 crosslines x 1000 samples at 4 ms (80,000 traces, a
# 339 MB SU file), as a viewer's user would have it:
#   WL_SU    the SU file, inline-sorted
#   WL_SEGY  the same traces as SEG-Y (IEEE floats, inline at byte 189,
#            crossline at 193), the file segyio reads
#   WL_VOL   the 16-bit volume zemio writes from WL_SU with its default tile
#            size
# Made once in CACHE (on tmpfs when it has room) and reused; each is made
# again when the program that made it has been rebuilt since.  About 1 GB;
# a second volume of 4 times the inlines (volume_size.sh) adds 1 GB more.
WL_IL_FIRST=1000
WL_IL_LAST=1199
WL_XL_FIRST=2000
WL_XL_LAST=2399
WL_NS=1000
WL_DT=4000
WL_SUBGRID="subgrid=il:$WL_IL_FIRST-$WL_IL_LAST[1]+cl:$WL_XL_FIRST-$WL_XL_LAST[1]"

# A cache folder on tmpfs when it has 4 GB free, otherwise under /tmp.
bench_cache_dir() {
  free_kb=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
  if [ -n "$free_kb" ] && [ "$free_kb" -gt 4194304 ]; then
    echo /dev/shm/zemio-bench-workload
  else
    echo /tmp/zemio-bench-workload
  fi
}

need_segyio() {
  "$PY" -c 'import numpy, segyio' 2>/dev/null ||
    { echo "$NAME: $PY lacks numpy or segyio (make setup installs python3-segyio)" >&2; exit 1; }
}

# Writes volume $1 from SU file $2 (further arguments go to zemio write),
# by way of a temporary name so that an interrupted write leaves nothing
# that looks finished.
write_volume() {
  vol=$1 su=$2
  shift 2
  rm -rf "$vol" "$vol.part"
  "$ZEMIO" write file="$vol.part" "$@" < "$su" 2> "$vol.err" ||
    { cat "$vol.err" >&2; echo "$NAME: zemio write of $vol failed" >&2; exit 1; }
  mv "$vol.part" "$vol"
  rm -f "$vol.err"
}

bench_workload() {
  CACHE=$(bench_cache_dir)
  mkdir -p "$CACHE"
  WL_SU=$CACHE/stack.su
  WL_SEGY=$CACHE/stack.sgy
  WL_VOL=$CACHE/stack.vol
  if [ ! -s "$WL_SU" ] || [ "$SYNTH" -nt "$WL_SU" ]; then
    echo "generating $WL_SU..."
    "$SYNTH" --il "$WL_IL_FIRST:$WL_IL_LAST" --xl "$WL_XL_FIRST:$WL_XL_LAST" --ns "$WL_NS" \
      --dt "$WL_DT" > "$WL_SU.part"
    mv "$WL_SU.part" "$WL_SU"
  fi
  if [ ! -s "$WL_SEGY" ] || [ "$WL_SU" -nt "$WL_SEGY" ]; then
    need_segyio
    echo "converting it to $WL_SEGY..."
    "$PY" "$BENCH_DIR/su_to_segy.py" "$WL_SU" "$WL_SEGY"
  fi
  if [ ! -d "$WL_VOL" ] || [ "$ZEMIO" -nt "$WL_VOL.stamp" ] || [ "$WL_SU" -nt "$WL_VOL.stamp" ]; then
    echo "writing $WL_VOL..."
    write_volume "$WL_VOL" "$WL_SU" "$WL_SUBGRID"
    touch "$WL_VOL.stamp"
  fi
  # Warm the page cache: every figure is taken with the files in memory.
  cat "$WL_SU" "$WL_SEGY" "$WL_VOL"/* > /dev/null
}

# The SU scan the slices are compared with, built beside zemio from
# bench/su_scan.c when it is missing or older than its source; sets SU_SCAN.
bench_su_scan() {
  SU_SCAN=$BUILD/su_scan
  if [ ! -x "$SU_SCAN" ] || [ "$BENCH_DIR/su_scan.c" -nt "$SU_SCAN" ]; then
    ${CC:-cc} -O2 -Wall -Wextra -o "$SU_SCAN" "$BENCH_DIR/su_scan.c" ||
      { echo "$NAME: cannot build $SU_SCAN" >&2; exit 1; }
  fi
}
