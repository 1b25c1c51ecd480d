#!/bin/sh
# Does reading by query cost what the query selects, not what the volume holds?
#
# 1. Two 3D volumes, N and 4N inlines of the same crosslines, cut into tiles
#    of the same size (left to itself zemio chooses larger tiles for larger
#    surveys, which would change what one read loads).  Reading one
#    inline (the same number of traces from both) should take about as long
#    from either (ratio <= 1.5); reading one crossline selects 4x the traces
#    from the larger one, so its time per trace is compared.  Against that:
#    a full scan of the SU files, which grows with them (~4x).
# 2. A time slice: with the reads the engine makes listed (verbose), it
#    reads no header bricks and only the one sample brick of the window in
#    each tile.
# 3. An interactive session on a warm cache: 1000 single-trace queries, one
#    round trip each; the mean time per query.
#
# usage: bench/read_scaling.sh BUILD_DIR [N]      (default N = 100 inlines)
#        RUNS=K to change the number of timed runs (default 5)
set -eu

BUILD=${1:?usage: read_scaling.sh BUILD_DIR [N]}
N=${2:-100}
RUNS=${RUNS:-5}
NAME=read_scaling
. "$(dirname "$0")/common.sh"
command -v python3 >/dev/null || { echo "read_scaling: python3 is needed for the client" >&2; exit 1; }

XL=200
NS=250
N4=$((4 * N))
WORK=$(mktemp -d /tmp/zemio-read-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT INT TERM


# "WALL CPU": the fastest wall-clock time and the median processor time
# (user + system, of every process of the run) of RUNS runs, in seconds.
# The processor time is the steadier figure on a machine shared with other
# work; the wall time includes waiting for it.
time_runs() {
  python3 - "$RUNS" "$@" <<'PY'
import resource, statistics, subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
walls, cpus = [], []
for _ in range(runs):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    walls.append(time.perf_counter() - start)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpus.append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    if r.returncode != 0:
        sys.exit("read_scaling: %s failed: %s" % (" ".join(cmd), r.stderr.decode()))
print("%.4f %.4f" % (min(walls), statistics.median(cpus)))
PY
}
wall() { echo "${1% *}"; }
cpu() { echo "${1#* }"; }

make_volume() { # name inlines
  "$SYNTH" --il 1:"$2" --xl 1:$XL --ns $NS > "$WORK/$1.su"
  "$ZEMIO" write file="$WORK/$1" subgrid="il:1-$2[1]+cl:1-$XL[1]" sample_size=32 tile_size=10 \
    < "$WORK/$1.su" 2> "$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
}

echo "writing volumes of $N and $N4 inlines x $XL crosslines x $NS samples..."
make_volume small "$N"
make_volume large "$N4"

read_q() { time_runs "$ZEMIO" read file="$WORK/$1" query="$2"; }
# Finding one crossline without the volume means reading every trace.
scan() { time_runs sh -c 'cat "$1" | cat > /dev/null' scan "$WORK/$1.su"; }
cat "$WORK/small.su" "$WORK/large.su" > /dev/null

il=$((N / 2))
xl=$((XL / 2))
row() { # label small-result large-result
  printf '   %-36s %8s %8s %6s   %8s %8s %6s\n' "$1" "$(wall "$2")" "$(wall "$3")" \
    "$(ratio "$(wall "$3")" "$(wall "$2")")" "$(cpu "$2")" "$(cpu "$3")" \
    "$(ratio "$(cpu "$3")" "$(cpu "$2")")"
}
t_il_s=$(read_q small "il:$il")
t_il_l=$(read_q large "il:$il")
t_xl_s=$(read_q small "cl:$xl")
t_xl_l=$(read_q large "cl:$xl")
t_scan_s=$(scan small)
t_scan_l=$(scan large)

echo
echo "1. Read cost against volume size (seconds; wall: fastest of $RUNS, cpu: median)"
printf '   %-36s %8s %8s %6s   %8s %8s %6s\n' "" "wall $N" "$N4" "ratio" "cpu $N" "$N4" "ratio"
row "one inline ($XL traces)" "$t_il_s" "$t_il_l"
row "one crossline ($N vs $N4 traces)" "$t_xl_s" "$t_xl_l"
row "full scan of the SU file (cat|cat)" "$t_scan_s" "$t_scan_l"
per_s=$(awk -v t="$(cpu "$t_xl_s")" -v n="$N" 'BEGIN { printf "%.6f", t / n }')
per_l=$(awk -v t="$(cpu "$t_xl_l")" -v n="$N4" 'BEGIN { printf "%.6f", t / n }')
echo "   crossline cpu per trace: $per_s vs $per_l (ratio $(ratio "$per_l" "$per_s"))"
verdict=$(awk -v r="$(ratio "$(cpu "$t_il_l")" "$(cpu "$t_il_s")")" 'BEGIN { print (r <= 1.5) ? "ok" : "TOO SLOW" }')
echo "   one inline, cpu ratio <= 1.5: $verdict"

echo
echo "2. Bytes read for a time slice of the $N-inline volume"
# The engine names every region it reads in verbose mode:
#   "reading <bytes> bytes of tile <key> starting at offset <start>"
"$ZEMIO" read file="$WORK/small" query="time:500" verbose 2> "$WORK/slice.err" > "$WORK/slice.su"
"$ZEMIO" summary file="$WORK/small" > "$WORK/summary.txt" 2>&1 || true
"$ZEMIO" read file="$WORK/small" query="il:1+cl:1" verbose 2> "$WORK/trace.err" > /dev/null
awk -v slice_bytes="$(wc -c < "$WORK/slice.su")" '
  FNR == 1 { file++ }
  /reading [0-9]+ bytes of tile .* starting at offset/ {
    for (i = 1; i <= NF; i++) {
      if ($i == "reading") b = $(i + 1)
      if ($i == "offset") o = $(i + 1)
    }
    if (file == 1) { n++; bytes += b; if (min == "" || o + 0 < min) min = o + 0; if (b > maxb) maxb = b }
    else { whole = b }
  }
  END {
    printf "   regions read: %d, %d bytes in all (%d bytes of SU traces out)\n", n, bytes, slice_bytes
    printf "   largest region: %d bytes; a whole-trace read of one tile loads %d bytes\n", maxb, whole
    printf "   lowest offset read in a tile: %d (0 would mean the header brick was read)\n", min
    print (min > 0) ? "   no header brick read: ok" : "   HEADER BRICK READ"
  }' "$WORK/slice.err" "$WORK/trace.err"
if command -v strace >/dev/null 2>&1; then
  strace -f -e trace=pread64 -o "$WORK/strace.txt" \
    "$ZEMIO" read file="$WORK/small" query="time:500" > /dev/null 2>&1 || true
  awk -F', ' '/^[0-9]+ +pread64/ { n++; split($3, a, ")"); sz += $3 } END {
    printf "   strace: %d pread64 calls, %d bytes requested\n", n, sz }' "$WORK/strace.txt"
fi

echo
echo "3. Interactive session, 1000 single-trace queries on a warm cache"
python3 - "$ZEMIO" "$WORK/small" "$N" "$XL" "$NS" <<'EOF'
import socket, subprocess, sys, time, random
zemio, volume, n_il, n_xl, ns = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
port = listener.getsockname()[1]
proc = subprocess.Popen([zemio, "read", "file=" + volume, "interactive=2",
                         "output_file=socket:%d" % port], stderr=subprocess.DEVNULL)
listener.settimeout(30)
conn, _ = listener.accept()
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
reply = 13 + 4 * ns + 1

def query(il, xl):
    conn.sendall(b"il:%d+cl:%d\n" % (il, xl))
    got = 0
    while got < reply:
        chunk = conn.recv(65536)
        if not chunk:
            sys.exit("zemio closed the connection")
        got += len(chunk)

random.seed(7)
points = [(random.randint(1, n_il), random.randint(1, n_xl)) for _ in range(1000)]
for il, xl in points:          # warm the tile cache
    query(il, xl)
start = time.perf_counter()
for il, xl in points:
    query(il, xl)
elapsed = time.perf_counter() - start
conn.close()
proc.wait(timeout=30)
print("   mean time per query: %.3f ms (%d bytes of reply each; zemio exit status %d)"
      % (elapsed * 1000 / len(points), reply, proc.returncode))
print("   target < 1 ms: %s" % ("ok" if elapsed / len(points) < 0.001 else "MISSED"))
EOF
