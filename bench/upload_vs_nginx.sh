#!/bin/sh
# Aggregate upload throughput of distnode against nginx (sendfile on), side by side: N peers
# each fetch the same cached file, over the peer protocol from distnode and as HTTP range
# requests from nginx, both driven by distpeer. Two shapes, each in one hyperfine call:
#   big    requests of PACKET bytes answered in one packet each (nginx: ranges of PACKET);
#   small  requests of REQUEST bytes answered in the default 4 KiB packets (nginx: ranges of
#          REQUEST bytes).
# Before that, a per-peer cap run for each cap in CAPS_KB.
#
#   bench/upload_vs_nginx.sh BUILD_DIR [extra hyperfine arguments]
#
# Runs in a network namespace of its own (root), so the fixed ports clash with nothing.
# Environment: SIZE_MB (256), PEERS (32), PACKET (262144), REQUEST (1048576), PIPELINE (4),
# RUNS (5), SHAPES ("big small"), MECHANISM (epoll), DISTNODE (the program to run; default the
# build's); CAPS_KB ("1024") and CAP_SECONDS (20: the measured 10-second windows start over
# the 10 s after the first second) for the per-peer cap runs (CAPS_KB= skips them); CAP_ONLY=1
# runs only those.
set -eu
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
shift
SIZE_MB=${SIZE_MB:-256}
PEERS=${PEERS:-32}
PACKET=${PACKET:-262144}
PIPELINE=${PIPELINE:-4}
RUNS=${RUNS:-5}
REQUEST=${REQUEST:-1048576}
SHAPES=${SHAPES:-big small}
MECHANISM=${MECHANISM:-epoll}

if [ -z "${TARN_BENCH_NETNS:-}" ]; then
    exec env TARN_BENCH_NETNS=1 unshare -n "$0" "$BUILD" "$@"
fi
ip link set lo up

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/upload-bench.XXXXXX")
NODE_PID=
cleanup() {
    [ -n "$NODE_PID" ] && kill "$NODE_PID" 2>/dev/null && wait "$NODE_PID" 2>/dev/null
    [ -f "$ROOT/nginx.pid" ] && kill "$(cat "$ROOT/nginx.pid")" 2>/dev/null
    rm -rf "$ROOT"
}
trap cleanup EXIT INT TERM

mkdir -p "$ROOT/bin" "$ROOT/conf" "$ROOT/films" "$ROOT/sysfile" "$ROOT/sessionlog" \
    "$ROOT/stat" "$ROOT/dat" "$ROOT/seedfilelist" "$ROOT/nginx"
cp "${DISTNODE:-$BUILD/src/distserver/app/programs/distnode}" "$ROOT/bin/distnode"
chmod 755 "$ROOT"
FILE="$ROOT/films/film.rmvb"
head -c "$((SIZE_MB * 1048576))" /dev/urandom > "$FILE"
chmod 644 "$FILE"
# A 256 MiB file (sparse: only the cap matters here) under a per-peer cap, one directory per cap.
CAPS_KB=${CAPS_KB-1024}
CAP_SECONDS=${CAP_SECONDS:-20}
LIMITED_SIZE=268435456
for cap in $CAPS_KB; do
    mkdir -p "$ROOT/films/cap$cap"
    echo "distfiles.upload.speed.max.kb=$cap" > "$ROOT/films/cap$cap/distfiles.conf"
    # Files of one size are one file to the server's caches: each cap gets its own size.
    truncate -s "$((LIMITED_SIZE - cap))" "$ROOT/films/cap$cap/capped.rmvb"
done
SIZE=$(stat -c %s "$FILE")

cat > "$ROOT/conf/distserver.conf" <<CONF
distserver.upload.server.port=18000
distserver.admin.server.port=13078
distserver.seedfile.dir.list=$ROOT/films
distserver.peer.read.timeout.ms=30000
distserver.event.mechanism=$MECHANISM
# The default total limit (588 MiB/s) would bind on loopback; nginx has none either.
distserver.upload.policy.total.speed.max.kb=0
CONF
echo "distfiles.pub.active=1" > "$ROOT/conf/distfiles.conf"
cat > "$ROOT/conf/log4c_distserver.properties" <<CONF
log4cplus.rootLogger=WARN, FILE
log4cplus.logger.DistServerService=INFO
log4cplus.appender.FILE=log4cplus::FileAppender
log4cplus.appender.FILE.File=$ROOT/distnode.log
log4cplus.appender.FILE.layout=log4cplus::PatternLayout
log4cplus.appender.FILE.layout.ConversionPattern=%m%n
CONF
cat > "$ROOT/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $ROOT/nginx.pid;
error_log $ROOT/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:18080;
        root $ROOT/films;
    }
}
CONF

(cd "$ROOT/bin" && exec ./distnode > "$ROOT/distnode.out" 2>&1) &
NODE_PID=$!
nginx -c "$ROOT/nginx/nginx.conf" -p "$ROOT/nginx"
i=0
until grep -q "TarnDistServer is running." "$ROOT/distnode.log" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 3000 ] || { echo "distnode did not start"; tail "$ROOT/distnode.out" "$ROOT/distnode.log"; exit 1; }
    sleep 0.1
done
GCID=$("$BUILD/tools/distcid/distcid" "$FILE" | sed -n "s/.*GCID=\([0-9A-F]*\).*/\1/p")
[ -n "$GCID" ] || { echo "no GCID for $FILE"; exit 1; }
cat "$FILE" > /dev/null

PEER="$BUILD/tools/distpeer/distpeer"
# The peer writes each packet where it belongs, so the blocks allocated in its output file are
# the bytes it has got: sampled every 250 ms from the first request on for CAP_SECONDS + 1 s.
# Reported: the bytes of the first second, and the rate over every 10-second window that starts
# at a sample after the first second (from sample to sample, so each window is 10 s and at most
# one sampling step longer), as its lowest and highest ratio to the cap.
for cap in $CAPS_KB; do
    LIMITED="$ROOT/films/cap$cap/capped.rmvb"
    LSIZE=$(stat -c %s "$LIMITED")
    LIMITED_GCID=$("$BUILD/tools/distcid/distcid" "$LIMITED" | sed -n "s/.*GCID=\([0-9A-F]*\).*/\1/p")
    rm -f "$ROOT/capped.out" "$ROOT/samples"
    T0=$(date +%s.%N)
    "$PEER" get 127.0.0.1:18000 "$LIMITED_GCID" "$LSIZE" -o "$ROOT/capped.out" \
        --packet 65536 --pipeline 1 --timeout-ms 60000 > /dev/null 2>&1 &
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
    awk -v cap="$cap" -v t0="$T0" '
        { n++; b[n] = $1; t[n] = $2 - t0 }
        END {
            rate = cap * 1024
            for (i = 1; i <= n && t[i] < 1; i++) { }
            first = b[i]; tf = t[i]; lo = 1e9; hi = 0; windows = 0
            for (; i <= n; i++) {
                for (j = i + 1; j <= n && t[j] - t[i] < 10; j++) { }
                if (j > n) break
                r = (b[j] - b[i]) / (t[j] - t[i]) / rate
                if (r < lo) lo = r
                if (r > hi) hi = r
                windows++
            }
            printf "cap %d KB/s: %d bytes in the first %.2f s (%.2f s of the cap); %d windows of 10 s from then on: %.3f to %.3f x the cap\n",
                cap, first, tf, first / rate, windows, lo, hi
        }' "$ROOT/samples"
done
[ -z "${CAP_ONLY:-}" ] || exit 0

TICKS=$(getconf CLK_TCK)
# User and system time of the given processes, in clock ticks.
cpu_ticks() {
    for pid in "$@"; do cat "/proc/$pid/stat"; done | awk '{ sub(/.*\) /, ""); t += $12 + $13 } END { print t }'
}
for shape in $SHAPES; do
    if [ "$shape" = big ]; then
        P2P="$PEER load 127.0.0.1:18000 $GCID $SIZE --peers $PEERS --packet $PACKET --pipeline $PIPELINE"
        HTTP="$PEER http-load 127.0.0.1:18080 /film.rmvb $SIZE --peers $PEERS --packet $PACKET --pipeline $PIPELINE"
    else
        P2P="$PEER load 127.0.0.1:18000 $GCID $SIZE --peers $PEERS --packet $REQUEST --max-packet 0 --pipeline $PIPELINE"
        HTTP="$PEER http-load 127.0.0.1:18080 /film.rmvb $SIZE --peers $PEERS --packet $REQUEST --pipeline $PIPELINE"
    fi
    # One run of each first, with the CPU time the server spent on it (all its threads, or
    # all nginx processes): a figure that the neighbours' load disturbs less than wall time.
    NGINX_PIDS="$(cat "$ROOT/nginx.pid") $(ps -o pid= --ppid "$(cat "$ROOT/nginx.pid")")"
    echo "$P2P"; A=$(cpu_ticks "$NODE_PID"); $P2P; B=$(cpu_ticks "$NODE_PID")
    echo "distnode $shape: CPU $(( (B - A) * 1000 / TICKS )) ms"
    echo "$HTTP"; A=$(cpu_ticks $NGINX_PIDS); $HTTP; B=$(cpu_ticks $NGINX_PIDS)
    echo "nginx $shape: CPU $(( (B - A) * 1000 / TICKS )) ms"
    if [ -n "${PROFILE:-}" ]; then
        # Where distnode's time goes during one load run (all its threads).
        perf record -q -F 999 -g -p "$NODE_PID" -o "$PROFILE.$shape" -- sleep 6 2>/dev/null &
        PERF_PID=$!
        sleep 0.5
        $P2P
        wait "$PERF_PID" || true
        continue
    fi
    uptime
    hyperfine --warmup 1 --runs "$RUNS" -n "distnode $shape" "$P2P" -n "nginx $shape" "$HTTP" "$@"
    uptime
done
