#!/bin/sh
# How much slower is `zemio analyse` than merely moving the bytes?
#
# Generates a large synthetic SU stream once (kept under /tmp and reused),
# then times, with the file in the page cache,
#     cat FILE | zemio analyse fold_map=...
# against
#     cat FILE | cat > /dev/null
# (the same pipe shape, so both pay for the pipe), a few runs each, and
# prints the median of each and their ratio.
#
# usage: bench/analyse_vs_cat.sh BUILD_DIR [GB]      (default 1 GB)
#        RUNS=N to change the number of runs (default 5)
set -eu

BUILD=${1:?usage: analyse_vs_cat.sh BUILD_DIR [GB]}
GB=${2:-1}
RUNS=${RUNS:-5}
ZEMIO=$BUILD/zemio
SYNTH=$BUILD/zemio_synth
for tool in "$ZEMIO" "$SYNTH"; do
  [ -x "$tool" ] || { echo "analyse_vs_cat: $tool not built" >&2; exit 1; }
done

MB=$(awk -v gb="$GB" 'BEGIN { printf "%d", gb * 1024 }')
[ "$MB" -gt 0 ] || { echo "analyse_vs_cat: size must be positive" >&2; exit 1; }
DATA=/tmp/zemio-bench-${MB}M.su
# 1000-sample traces on a grid of 500 crosslines, as many inlines as it takes.
if [ ! -s "$DATA" ]; then
  echo "generating $DATA (${MB} MB)..."
  "$SYNTH" --il 1:1000000 --xl 1:500 --ns 1000 --size "${MB}M" > "$DATA.part"
  mv "$DATA.part" "$DATA"
fi

WORK=$(mktemp -d /tmp/zemio-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT INT TERM

now() { date +%s.%N; }

# Seconds taken by one run of the pipeline named by $1.
time_one() {
  rm -f "$WORK"/fold*
  start=$(now)
  case $1 in
    analyse) cat "$DATA" | "$ZEMIO" analyse fold_map="$WORK/fold" 2>"$WORK/err" ||
               { cat "$WORK/err" >&2; echo "analyse_vs_cat: zemio analyse failed" >&2; exit 1; } ;;
    cat) cat "$DATA" | cat > /dev/null ;;
  esac
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Warm the page cache.
cat "$DATA" > /dev/null

: > "$WORK/t_analyse"
: > "$WORK/t_cat"
i=0
while [ "$i" -lt "$RUNS" ]; do
  time_one cat >> "$WORK/t_cat"
  time_one analyse >> "$WORK/t_analyse"
  i=$((i + 1))
done

size=$(wc -c < "$DATA")
m_cat=$(median < "$WORK/t_cat")
m_analyse=$(median < "$WORK/t_analyse")
echo "analyse_vs_cat: $size bytes, $RUNS runs each"
echo "  cat | cat           : $(tr '\n' ' ' < "$WORK/t_cat")s  median ${m_cat}s"
echo "  cat | zemio analyse : $(tr '\n' ' ' < "$WORK/t_analyse")s  median ${m_analyse}s"
awk -v a="$m_analyse" -v c="$m_cat" 'BEGIN { printf "  median ratio analyse / cat: %.2f\n", a / c }'
