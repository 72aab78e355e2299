#!/bin/sh
# Aggregate upload throughput of distnode against nginx (sendfile on), side by side: N peers
# each fetch the same cached file, over the peer protocol from distnode and as HTTP range
# requests from nginx, both driven by distpeer. Two shapes, each in one hyperfine call per
# peer count:
#   big    requests of PACKET bytes answered in one packet each (nginx: ranges of PACKET);
#   small  requests of REQUEST bytes answered in the default 4 KiB packets (nginx: ranges of
#          REQUEST bytes).
# Before that, a per-peer cap run for each cap in CAPS_KB.
#
#   bench/upload_vs_nginx.sh BUILD_DIR [extra hyperfine arguments]
#
# Every run of the hyperfine calls is wrapped so that the server's CPU time (user + system
# from the kernel's accounting in /proc: all of distnode's threads, or nginx's master and
# workers) is read before and after it; the table at the end gives, per shape and peer
# count, both mean wall times, their ratio, the server CPU per run averaged over all measured
# runs (warm-up excluded) and its ratio, with the load average before and after the call.
#
# Runs in a network namespace of its own (root), so the fixed ports clash with nothing.
# Environment: PEERS ("32"; a list of N or N:MB, N peers each fetching a file of MB MiB,
# e.g. "32 256:64"), SIZE_MB (256, the file size where PEERS gives none), PACKET (262144),
# REQUEST (1048576), PIPELINE (4), RUNS (5), WARMUP (1), SHAPES ("big small"), MECHANISM
# (epoll), DISTNODE (the program to run; default the build's), RESULTS (a file that also
# gets the table); CAPS_KB ("1024"), CAP_SECONDS (20: the measured windows start over the
# CAP_SECONDS - CAP_WINDOW seconds after the first second), CAP_WINDOW (10, seconds),
# CAP_PACKET (65536: bytes per REQUEST, answered in one packet) and CAP_PIPELINE (1) for the
# per-peer cap runs (CAPS_KB= skips them); CAP_ONLY=1 runs only those. PROFILE=PATH records distnode's threads with perf
# during one load run per shape and peer count (PATH.SHAPE.PEERS), and nginx's processes during
# one run of the same load (PATH.nginx.SHAPE.PEERS), instead of timing them.
set -eu
TARN_BENCH_LIB=$(cd "$(dirname "$0")" && pwd)/lib/distnode_bench.sh
export TARN_BENCH_LIB
. "$TARN_BENCH_LIB"
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
shift
SIZE_MB=${SIZE_MB:-256}
PEERS=${PEERS:-32}
WARMUP=${WARMUP:-1}
PACKET=${PACKET:-262144}
PIPELINE=${PIPELINE:-4}
RUNS=${RUNS:-5}
REQUEST=${REQUEST:-1048576}
SHAPES=${SHAPES:-big small}
MECHANISM=${MECHANISM:-epoll}

enter_netns "$0" "$BUILD" "$@"

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/upload-bench.XXXXXX")
NODE_PID=
cleanup() {
    [ -n "$NODE_PID" ] && kill "$NODE_PID" 2>/dev/null && wait "$NODE_PID" 2>/dev/null
    [ -f "$ROOT/nginx.pid" ] && kill "$(cat "$ROOT/nginx.pid")" 2>/dev/null
    rm -rf "$ROOT"
}
trap cleanup EXIT INT TERM

make_tree "$ROOT" "$BUILD" "$ROOT/films" 30000
echo "distserver.event.mechanism=$MECHANISM" >> "$ROOT/conf/distserver.conf"
mkdir -p "$ROOT/films" "$ROOT/sysfile"
# One film per file size the peer counts ask for.
for row in $PEERS; do
    mb=${row#*:}; [ "$mb" = "$row" ] && mb=$SIZE_MB
    film="$ROOT/films/film$mb.rmvb"
    [ -f "$film" ] || head -c "$((mb * 1048576))" /dev/urandom > "$film"
    chmod 644 "$film"
done
# A 256 MiB file (sparse: only the cap matters here) under a per-peer cap, one directory per cap.
CAPS_KB=${CAPS_KB-1024}
CAP_SECONDS=${CAP_SECONDS:-20}
CAP_WINDOW=${CAP_WINDOW:-10}
CAP_PACKET=${CAP_PACKET:-65536}
CAP_PIPELINE=${CAP_PIPELINE:-1}
LIMITED_SIZE=268435456
for cap in $CAPS_KB; do
    mkdir -p "$ROOT/films/cap$cap"
    echo "distfiles.upload.speed.max.kb=$cap" > "$ROOT/films/cap$cap/distfiles.conf"
    # Files of one size are one file to the server's caches: each cap gets its own size.
    truncate -s "$((LIMITED_SIZE - cap))" "$ROOT/films/cap$cap/capped.rmvb"
done

(cd "$ROOT/bin" && exec ./distnode > "$ROOT/distnode.out" 2>&1) &
NODE_PID=$!
# The cap runs need no nginx.
[ -n "${CAP_ONLY:-}" ] || nginx -c "$ROOT/nginx/nginx.conf" -p "$ROOT/nginx"
wait_for_node "$ROOT"
gcid_of() {
    "$BUILD/tools/distcid/distcid" "$1" | sed -n "s/.*GCID=\([0-9A-F]*\).*/\1/p"
}

PEER="$BUILD/tools/distpeer/distpeer"
# The peer writes each packet where it belongs, so the blocks allocated in its output file are
# the bytes it has got: sampled every 250 ms from the first request on for CAP_SECONDS + 1 s.
# Reported: when the first request was all in (to the sampling step), the bytes of the first
# second, and the rate over every window of CAP_WINDOW seconds
# that starts at a sample after the first second (from sample to sample, so each window is
# CAP_WINDOW s and at most one sampling step longer), as its lowest and highest ratio to the cap.
for cap in $CAPS_KB; do
    LIMITED="$ROOT/films/cap$cap/capped.rmvb"
    LSIZE=$(stat -c %s "$LIMITED")
    LIMITED_GCID=$("$BUILD/tools/distcid/distcid" "$LIMITED" | sed -n "s/.*GCID=\([0-9A-F]*\).*/\1/p")
    rm -f "$ROOT/capped.out" "$ROOT/samples"
    T0=$(date +%s.%N)
    "$PEER" get 127.0.0.1:18000 "$LIMITED_GCID" "$LSIZE" -o "$ROOT/capped.out" \
        --packet "$CAP_PACKET" --pipeline "$CAP_PIPELINE" --timeout-ms 60000 > /dev/null 2>&1 &
    GET_PID=$!
    END=$(echo "$T0 $CAP_SECONDS" | awk '{ printf "%.3f", $1 + $2 + 1.05 }')
    while :; do
        now=$(date +%s.%N)
        echo "$(( $(stat -c %b "$ROOT/capped.out" 2>/dev/null || echo 0) * 512 )) $now" >> "$ROOT/samples"
        [ "$(echo "$now $END" | awk '{ print ($1 >= $2) }')" = 1 ] && break
        sleep 0.25
    done
    kill "$GET_PID" 2>/dev/null; wait "$GET_PID" 2>/dev/null || true
    rm -f "$ROOT/capped.out"
    awk -v cap="$cap" -v t0="$T0" -v win="$CAP_WINDOW" -v packet="$CAP_PACKET" '
        { n++; b[n] = $1; t[n] = $2 - t0; if (done == "" && $1 >= packet) done = t[n] }
        END {
            rate = cap * 1024
            for (i = 1; i <= n && t[i] < 1; i++) { }
            first = b[i]; tf = t[i]; lo = 1e9; hi = 0; windows = 0
            for (; i <= n; i++) {
                for (j = i + 1; j <= n && t[j] - t[i] < win; j++) { }
                if (j > n) break
                r = (b[j] - b[i]) / (t[j] - t[i]) / rate
                if (r < lo) lo = r
                if (r > hi) hi = r
                windows++
            }
            printf "cap %d KB/s: %d bytes in the first %.2f s (%.2f s of the cap); %d windows of %g s from then on: %.3f to %.3f x the cap\n",
                cap, first, tf, first / rate, windows, win, lo, hi
            printf "cap %d KB/s: the first request (%d bytes) was in by %s s (%.2f s at the cap)\n",
                cap, packet, done == "" ? "no sample within the run:" : sprintf("%.2f", done),
                packet / rate
        }' "$ROOT/samples"
done
[ -z "${CAP_ONLY:-}" ] || exit 0

TICKS=$(getconf CLK_TCK)
NGINX_PIDS=$(nginx_pids "$ROOT")
# Runs a command between two readings of the servers' CPU ticks and appends the difference
# to a file: measure FILE "PIDS" COMMAND...
cat > "$ROOT/measure" <<'SCRIPT'
#!/bin/sh
. "$TARN_BENCH_LIB"
out=$1; pids=$2; shift 2
a=$(cpu_ticks "$pids"); "$@"; rc=$?; b=$(cpu_ticks "$pids")
echo $((b - a)) >> "$out"
exit $rc
SCRIPT
chmod 755 "$ROOT/measure"
# Mean of the lines of a file after the first $WARMUP, in ms.
mean_cpu_ms() {
    awk -v skip="$WARMUP" -v hz="$TICKS" 'NR > skip { t += $1; n++ } END { if (n) printf "%.0f", t * 1000 / hz / n; else print 0 }' "$1"
}
SUMMARY="$ROOT/summary"
for row in $PEERS; do
    peers=${row%%:*}
    mb=${row#*:}; [ "$mb" = "$row" ] && mb=$SIZE_MB
    film="$ROOT/films/film$mb.rmvb"
    size=$(stat -c %s "$film")
    gcid=$(gcid_of "$film")
    [ -n "$gcid" ] || { echo "no GCID for $film"; exit 1; }
    cat "$film" > /dev/null
    for shape in $SHAPES; do
        if [ "$shape" = big ]; then
            P2P="$PEER load 127.0.0.1:18000 $gcid $size --peers $peers --packet $PACKET --pipeline $PIPELINE"
            HTTP="$PEER http-load 127.0.0.1:18080 /film$mb.rmvb $size --peers $peers --packet $PACKET --pipeline $PIPELINE"
        else
            P2P="$PEER load 127.0.0.1:18000 $gcid $size --peers $peers --packet $REQUEST --max-packet 0 --pipeline $PIPELINE"
            HTTP="$PEER http-load 127.0.0.1:18080 /film$mb.rmvb $size --peers $peers --packet $REQUEST --pipeline $PIPELINE"
        fi
        if [ -n "${PROFILE:-}" ]; then
            # Where distnode's time goes during one load run (all its threads).
            $P2P > /dev/null
            perf record -q -F 999 -g -p "$NODE_PID" -o "$PROFILE.$shape.$peers" -- sleep 6 2>/dev/null &
            PERF_PID=$!
            sleep 0.5
            $P2P
            wait "$PERF_PID" || true
            # nginx's master and workers under the same load, to compare with.
            perf record -q -F 999 -g -p "$(echo $NGINX_PIDS | tr ' ' ',')" \
                -o "$PROFILE.nginx.$shape.$peers" -- sleep 6 2>/dev/null &
            PERF_PID=$!
            sleep 0.5
            $HTTP
            wait "$PERF_PID" || true
            continue
        fi
        tag="$shape.$peers"
        rm -f "$ROOT/cpu.node.$tag" "$ROOT/cpu.nginx.$tag"
        load_before=$(cut -d' ' -f1 /proc/loadavg)
        echo "$shape, $peers peers, $size-byte file: load average $(cut -d' ' -f1-3 /proc/loadavg)"
        hyperfine --warmup "$WARMUP" --runs "$RUNS" --export-csv "$ROOT/hf.$tag.csv" \
            -n "distnode $shape $peers" "$ROOT/measure $ROOT/cpu.node.$tag '$NODE_PID' $P2P" \
            -n "nginx $shape $peers" "$ROOT/measure $ROOT/cpu.nginx.$tag '$NGINX_PIDS' $HTTP" "$@"
        load_after=$(cut -d' ' -f1 /proc/loadavg)
        node_cpu=$(mean_cpu_ms "$ROOT/cpu.node.$tag")
        nginx_cpu=$(mean_cpu_ms "$ROOT/cpu.nginx.$tag")
        awk -F, -v shape="$shape" -v peers="$peers" -v nc="$node_cpu" -v xc="$nginx_cpu" \
            -v l0="$load_before" -v l1="$load_after" '
            NR == 2 { dm = $2; ds = $3 }
            NR == 3 { xm = $2; xs = $3 }
            END {
                printf "| %s | %d | %.3f s ± %.3f | %.3f s ± %.3f | %.2f | %.2f s | %.2f s | %.2f | %s to %s |\n",
                    shape, peers, dm, ds, xm, xs, xm / dm, nc / 1000, xc / 1000,
                    (xc > 0 ? nc / xc : 0), l0, l1
            }' "$ROOT/hf.$tag.csv" >> "$SUMMARY"
    done
done
if [ -f "$SUMMARY" ]; then
    {
        echo "| Shape | Peers | distnode wall | nginx wall | wall ratio nginx / distnode | distnode CPU per run | nginx CPU per run | CPU ratio distnode / nginx | load average |"
        echo "|---|---|---|---|---|---|---|---|---|"
        cat "$SUMMARY"
    } | tee ${RESULTS:+"$RESULTS"}
fi
