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
NAME=analyse_vs_cat
. "$(dirname "$0")/common.sh"
bench_stream "$GB"

WORK=$(mktemp -d /tmp/zemio-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT INT TERM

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
