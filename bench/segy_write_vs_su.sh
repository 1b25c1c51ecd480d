#!/bin/sh
# How much does writing a volume from SEG-Y cost against writing the same
# traces from SU?
#
# On the shared workload's geometry (200 inlines x 400 crosslines x 1000
# samples, see common.sh) the same 80,000 traces in three streams, all
# made from one 32-bit volume so that they hold exactly the same traces:
#     stack.su        zemio read query=il:* full_headers           (SU)
#     stack.sgy       the same with type=segy       (big-endian IEEE floats)
#     stack_ibm.sgy   stack.sgy with IBM float samples   (segy_to_ibm.py)
# and, with every file in memory and the volumes on tmpfs, times in turns
#     zemio write file=VOL subgrid=... < stack.su
#     zemio write type=segy file=VOL subgrid=... < stack.sgy
#     zemio write type=segy file=VOL subgrid=... < stack_ibm.sgy
# with a sync before every run.  Prints the medians and the medians of the
# paired ratios SEG-Y / SU (target 1.5 or less), and checks that the
# volumes written from SU and from the IEEE SEG-Y read back the same.
#
# The streams are kept in their own folder (FOLDER, default
# /dev/shm/zemio-bench-segy, or /tmp when tmpfs is short), about 1.4 GB.
#
# usage: bench/segy_write_vs_su.sh BUILD_DIR
#        RUNS=N to change the number of timed rounds (default 7)
set -eu

BUILD=${1:?usage: segy_write_vs_su.sh BUILD_DIR}
RUNS=${RUNS:-7}
NAME=segy_write_vs_su
. "$(dirname "$0")/common.sh"
"$PY" -c 'import numpy' 2>/dev/null || { echo "$NAME: $PY lacks numpy" >&2; exit 1; }

free_kb=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
if [ -n "$free_kb" ] && [ "$free_kb" -gt 3145728 ]; then
  FOLDER=${FOLDER:-/dev/shm/zemio-bench-segy}
else
  FOLDER=${FOLDER:-/tmp/zemio-bench-segy}
fi
mkdir -p "$FOLDER"
SU=$FOLDER/stack.su
SEGY=$FOLDER/stack.sgy
IBM=$FOLDER/stack_ibm.sgy

# Made again when the programs that made them have been rebuilt since.
if [ ! -s "$IBM" ] || [ "$ZEMIO" -nt "$IBM" ] || [ "$SYNTH" -nt "$IBM" ]; then
  echo "generating the streams in $FOLDER..."
  rm -rf "$FOLDER/source.vol" "$SU" "$SEGY" "$IBM"
  "$SYNTH" --il "$WL_IL_FIRST:$WL_IL_LAST" --xl "$WL_XL_FIRST:$WL_XL_LAST" --ns "$WL_NS" \
    --dt "$WL_DT" > "$FOLDER/synth.su"
  "$ZEMIO" write file="$FOLDER/source.vol" sample_size=32 "$WL_SUBGRID" \
    < "$FOLDER/synth.su" 2> "$FOLDER/err" || { cat "$FOLDER/err" >&2; exit 1; }
  rm -f "$FOLDER/synth.su"
  "$ZEMIO" read file="$FOLDER/source.vol" query=il:\* full_headers > "$SU.part"
  "$ZEMIO" read file="$FOLDER/source.vol" query=il:\* full_headers type=segy > "$SEGY.part"
  rm -rf "$FOLDER/source.vol" "$FOLDER/err"
  "$PY" "$BENCH_DIR/segy_to_ibm.py" "$SEGY.part" "$IBM.part"
  mv "$SU.part" "$SU"
  mv "$SEGY.part" "$SEGY"
  mv "$IBM.part" "$IBM"
fi
cat "$SU" "$SEGY" "$IBM" > /dev/null

exec "$PY" -B "$BENCH_DIR/segy_write_vs_su.py" --zemio "$ZEMIO" --subgrid "$WL_SUBGRID" \
  --runs "$RUNS" --su "$SU" --segy "$SEGY" --ibm "$IBM" --folder "$FOLDER"
