#!/bin/sh
# A short tour of zemio on a small synthetic 3D survey: analyse it, write it
# into a brick volume, summarise the volume and read it back by query.
#
# usage: scripts/demo.sh BUILD_DIR        (make demo runs it)
set -eu

BUILD=${1:?usage: demo.sh BUILD_DIR}
ZEMIO=$BUILD/zemio
SYNTH=$BUILD/zemio_synth
for tool in "$ZEMIO" "$SYNTH"; do
  [ -x "$tool" ] || { echo "demo: $tool is missing; build first (make build)" >&2; exit 1; }
done

DEMO=$(mktemp -d /tmp/zemio-demo.XXXXXX)
trap 'rm -rf "$DEMO"' EXIT INT TERM

step() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; }

step "1. A synthetic 3D survey"
echo "Inlines 100-140 every 2nd, crosslines 1-60, 250 samples at 4 ms."
echo "A few bins are missing (every 37th) and the traces arrive as SU on a pipe."
show "zemio_synth --il 100:140:2 --xl 1:60 --ns 250 --dt 4000 --drop-every 37 > survey.su"
"$SYNTH" --il 100:140:2 --xl 1:60 --ns 250 --dt 4000 --drop-every 37 > "$DEMO/survey.su"
echo "($(wc -c < "$DEMO/survey.su") bytes)"

step "2. Analyse it"
echo "zemio reads the traces once and reports the inline and crossline ranges, their"
echo "steps and the largest number of traces in one bin (the fold)."
show "zemio analyse survey=survey.txt fold_map=fold.txt < survey.su"
"$ZEMIO" analyse survey="$DEMO/survey.txt" fold_map="$DEMO/fold.txt" < "$DEMO/survey.su" 2>&1

step "3. The survey file skeleton"
echo "The survey, subgrid and step lines are filled in from the data.  The three"
echo "survey_pt lines are placeholders: replace each with a real tie point"
echo "(inline/crossline, map x/y) before writing a volume with this file."
show "cat survey.txt"
cat "$DEMO/survey.txt"

step "4. The fold map"
echo "One line per bin: inline, crossline, number of traces.  0 marks a hole."
show "head -5 fold.txt; grep ' 0\$' fold.txt | head -3"
head -5 "$DEMO/fold.txt"
echo "..."
grep ' 0$' "$DEMO/fold.txt" | head -3
echo "($(wc -l < "$DEMO/fold.txt") bins, $(grep -c ' 0$' "$DEMO/fold.txt") of them empty)"

step "5. Tie the grid to the map"
echo "The synthetic bins are 25 m apart, x = 500000 + 25 * crossline and"
echo "y = 6000000 + 25 * inline; three corners of the grid give the tie points."
show "sed -e 's|^survey_pt1.*|...=100/1,500025/6002500|' ... survey.txt"
sed -i -e 's|^survey_pt1_IL_CL_X_Y=.*|survey_pt1_IL_CL_X_Y=100/1,500025/6002500|' \
       -e 's|^survey_pt2_IL_CL_X_Y=.*|survey_pt2_IL_CL_X_Y=100/60,501500/6002500|' \
       -e 's|^survey_pt3_IL_CL_X_Y=.*|survey_pt3_IL_CL_X_Y=140/1,500025/6003500|' "$DEMO/survey.txt"
grep '^survey_pt' "$DEMO/survey.txt"

step "6. Write the traces into a brick volume"
echo "The traces go into tiles of neighbouring bins, stored as 16-bit samples, with an"
echo "index of where every tile lies.  The input could arrive in any order."
show "zemio write file=survey.vol survey=survey.txt subgrid=zemio_generated < survey.su"
"$ZEMIO" write file="$DEMO/survey.vol" survey="$DEMO/survey.txt" subgrid=zemio_generated \
  < "$DEMO/survey.su" 2>&1
ls "$DEMO/survey.vol"

step "7. What the volume holds"
show "zemio summary file=survey.vol"
"$ZEMIO" summary file="$DEMO/survey.vol" 2>&1

# Reads a query to an SU file and says how many traces came back.
read_query() { # query output-name samples-per-trace
  show "zemio read file=survey.vol query=$1 > $2"
  "$ZEMIO" read file="$DEMO/survey.vol" query="$1" > "$DEMO/$2" 2> "$DEMO/read.err"
  cat "$DEMO/read.err"
  bytes=$(wc -c < "$DEMO/$2")
  echo "-> $2: $bytes bytes = $((bytes / (240 + 4 * $3))) traces of $3 samples"
}

step "8. Read it back by query"
echo "An inline: every crossline of inline 120, in crossline order.  Bins missing"
echo "from the survey are simply not returned."
read_query "il:120" inline120.su 250
echo
echo "A crossline: crossline 30 of every inline, from the last inline to the first."
read_query "cl:30+il:140-100[-2]" crossline30.su 250
echo
echo "A time slice: the sample at 500 ms of every trace.  Only the one brick of each"
echo "tile that holds it is read, so the stored headers are not returned."
read_query "time:500" slice500ms.su 1

step "9. The same from Python"
echo "The build's Python package reads the volume in-process, into numpy arrays."
PY_CODE='import zemio
with zemio.open("survey.vol") as v:
    t = v.read("il:120")
    print(t, "crosslines", t.headers["crossline"][0], "to", t.headers["crossline"][-1])'
show "PYTHONPATH=build/python /usr/bin/python3 -c '...'"
printf '%s\n' "$PY_CODE"
PACKAGE=$(cd "$BUILD" && pwd)/python
(cd "$DEMO" && PYTHONPATH="$PACKAGE" /usr/bin/python3 -c "$PY_CODE") 2>&1 ||
  echo "(the Python package needs Debian's python3 with numpy; make setup installs them)"

echo
echo "Done.  The volume answers any combination of inline, crossline and time ranges;"
echo "README.md describes the query language."
