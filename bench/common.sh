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
