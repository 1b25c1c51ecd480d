#!/bin/sh
# Fuzzes the query parser, the survey file parser, the binary index reader,
# the SEG-Y stream reader, the DCT brick payload decoder, volume header
# values as a damaged index gives them, the zlib expansion of a brick and
# reads of volumes with damaged tiles and brick sizes, with libFuzzer, under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   sh scripts/fuzz.sh                 60 s per target
#   FUZZ_SECONDS=600 sh scripts/fuzz.sh
#   FUZZ_TARGETS=index_v6 sh scripts/fuzz.sh   one target only
#   FUZZ_STEP=build sh scripts/fuzz.sh   only build the targets
#   FUZZ_STEP=run sh scripts/fuzz.sh     only run targets built before
#
# Building and running are separate steps so that a machine shared by
# several builds can serialise the compiling (for instance under flock)
# without holding anyone up for the minutes the fuzzing takes.
#
# The targets are built with clang-14 in fuzz-build/ (override with
# FUZZ_BUILD).  The seed corpora in tests/fuzz/corpus stay as they are; what
# the fuzzer learns goes to fuzz-build/corpus, and inputs that crash go to
# fuzz-build/crashes/<target>/.  The exit status is non-zero when any target
# found a problem.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${FUZZ_BUILD:-$ROOT/fuzz-build}
SECONDS_EACH=${FUZZ_SECONDS:-60}
CC=${FUZZ_CC:-clang-14}
CXX=${FUZZ_CXX:-clang++-14}
TARGETS=${FUZZ_TARGETS:-"query_parse survey_parse index_v6 segy_stream su_stream dct_payload volume_header zlib_expand damaged_tile"}
STEP=${FUZZ_STEP:-all}
case $STEP in
  all|build|run) ;;
  *) echo "fuzz: FUZZ_STEP must be all, build or run (not $STEP)" >&2; exit 2 ;;
esac

if [ "$STEP" != run ]; then
  if ! command -v "$CXX" >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ]; then
      echo "installing clang-14 and its fuzzer runtime"
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq
      apt-get install -y -qq clang-14 libclang-rt-14-dev >/dev/null
    else
      echo "fuzz: $CXX not found (install clang-14 and libclang-rt-14-dev)" >&2
      exit 1
    fi
  fi

  # Recoverable UB would only print; make it stop the run like a crash.
  FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
    -DBUILD_TESTING=OFF -DZEMIO_FUZZ=ON >/dev/null
  for target in $TARGETS; do
    cmake --build "$BUILD" --target "${target}_fuzz" -j "${JOBS:-2}"
  done
fi
[ "$STEP" = build ] && exit 0

status=0
for target in $TARGETS; do
  seeds="$ROOT/tests/fuzz/corpus/${target%_parse}"
  corpus="$BUILD/corpus/$target"
  crashes="$BUILD/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  echo "fuzz: $target for ${SECONDS_EACH}s"
  # -close_fd_mask=3 silences the parsers' warnings; sanitizer reports still
  # reach the terminal.
  if ! "$BUILD/${target}_fuzz" -max_total_time="$SECONDS_EACH" -close_fd_mask=3 \
      -dict="$ROOT/tests/fuzz/${target%_parse}.dict" -artifact_prefix="$crashes/" \
      -print_final_stats=1 "$corpus" "$seeds"; then
    echo "fuzz: $target found a problem; see $crashes" >&2
    status=1
  fi
done
exit $status
