#!/bin/sh
# Aggregate upload throughput of distnode against nginx (sendfile on), side by side: N peers
# each fetch the same cached file in packets of the same size, over the peer protocol from
# distnode and as HTTP range requests from nginx, both driven by distpeer.
#
#   bench/upload_vs_nginx.sh BUILD_DIR [extra hyperfine arguments]
#
# Runs in a network namespace of its own (root), so the fixed ports clash with nothing.
# Environment: SIZE_MB (256), PEERS (32), PACKET (262144), PIPELINE (4), RUNS (5);
# LIMIT_KB (1024) and CAP_SECONDS (10) for the per-peer cap run; CAP_ONLY=1 runs only that.
set -eu
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
shift
SIZE_MB=${SIZE_MB:-256}
PEERS=${PEERS:-32}
PACKET=${PACKET:-262144}
PIPELINE=${PIPELINE:-4}
RUNS=${RUNS:-5}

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
cp "$BUILD/src/distserver/app/programs/distnode" "$ROOT/bin/"
chmod 755 "$ROOT"
FILE="$ROOT/films/film.rmvb"
head -c "$((SIZE_MB * 1048576))" /dev/urandom > "$FILE"
chmod 644 "$FILE"
# A 2 GiB file (sparse: only the cap matters here) under a per-peer cap of LIMIT_KB KB/s. The cap
# engages once the session has sent for 500 ms by the server's one-second clock; until then a
# loopback peer takes what it can, so the file must outlast that first burst.
LIMIT_KB=${LIMIT_KB:-1024}
CAP_SECONDS=${CAP_SECONDS:-10}
LIMITED_SIZE=2147483648
mkdir -p "$ROOT/films/limited"
echo "distfiles.upload.speed.max.kb=$LIMIT_KB" > "$ROOT/films/limited/distfiles.conf"
LIMITED="$ROOT/films/limited/capped.rmvb"
truncate -s "$LIMITED_SIZE" "$LIMITED"
SIZE=$(stat -c %s "$FILE")

cat > "$ROOT/conf/distserver.conf" <<CONF
distserver.upload.server.port=18000
distserver.admin.server.port=13078
distserver.seedfile.dir.list=$ROOT/films
distserver.peer.read.timeout.ms=30000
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
events { worker_connections 1024; }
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
P2P="$PEER load 127.0.0.1:18000 $GCID $SIZE --peers $PEERS --packet $PACKET --pipeline $PIPELINE"
HTTP="$PEER http-load 127.0.0.1:18080 /film.rmvb $SIZE --peers $PEERS --packet $PACKET --pipeline $PIPELINE"
LIMITED_GCID=$("$BUILD/tools/distcid/distcid" "$LIMITED" | sed -n "s/.*GCID=\([0-9A-F]*\).*/\1/p")
# The peer writes each packet where it belongs, so the blocks allocated in its output file are
# the bytes it has got: sampled after the first burst (3 s) and CAP_SECONDS later.
"$PEER" get 127.0.0.1:18000 "$LIMITED_GCID" "$LIMITED_SIZE" -o "$ROOT/capped.out" \
    --packet 65536 --pipeline 1 --timeout-ms 60000 > /dev/null 2>&1 &
GET_PID=$!
got() { echo $(( $(stat -c %b "$ROOT/capped.out" 2>/dev/null || echo 0) * 512 )); }
sleep 3
FIRST=$(got)
sleep "$CAP_SECONDS"
LAST=$(got)
kill "$GET_PID" 2>/dev/null; wait "$GET_PID" 2>/dev/null || true
rm -f "$ROOT/capped.out"
echo "one peer under a cap of $LIMIT_KB KB/s: $FIRST bytes in the first 3 s, then" \
    "$(( LAST - FIRST )) bytes in $CAP_SECONDS s = $(( (LAST - FIRST) / 1024 / CAP_SECONDS )) KB/s"
[ -z "${CAP_ONLY:-}" ] || exit 0
echo "$P2P"; $P2P
echo "$HTTP"; $HTTP

if [ -n "${PROFILE:-}" ]; then
    # Where distnode's time goes during one load run (all its threads).
    perf record -q -F 999 -g -p "$NODE_PID" -o "$PROFILE" -- sleep 6 2>/dev/null &
    PERF_PID=$!
    sleep 0.5
    $P2P
    wait "$PERF_PID" || true
    exit 0
fi
hyperfine --warmup 1 --runs "$RUNS" -n distnode "$P2P" -n nginx "$HTTP" "$@"
