#!/bin/sh
# A short tour of zemio on a small synthetic 3D survey.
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

echo
echo "Done.  The survey file is now complete; README.md shows how to write the traces"
echo "into a volume with it and read them back by query."
