#!/bin/sh
# Many peers at once: IDLE peers hand-shake and then wait without a request while LOADERS other
# peers download the same cached file ROUNDS times each. Reports distnode's resident memory
# before and with the idle peers (the difference per idle session), the most peer connections
# open at once, whether every download completed and whether every idle peer is still answered
# afterwards.
#
#   bench/many_peers.sh BUILD_DIR
#
# Runs in a network namespace of its own (root), so the fixed ports clash with nothing.
# Environment: IDLE (2000), LOADERS (2000), SIZE_MB (4), ROUNDS (2), PACKET (65536),
# PIPELINE (2), HOLD_SECONDS (60: how long the idle peers wait; must outlast the downloads),
# MECHANISM (epoll).
set -eu
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
IDLE=${IDLE:-2000}
LOADERS=${LOADERS:-2000}
SIZE_MB=${SIZE_MB:-4}
ROUNDS=${ROUNDS:-2}
PACKET=${PACKET:-65536}
PIPELINE=${PIPELINE:-2}
HOLD_SECONDS=${HOLD_SECONDS:-60}
MECHANISM=${MECHANISM:-epoll}

if [ -z "${TARN_BENCH_NETNS:-}" ]; then
    exec env TARN_BENCH_NETNS=1 unshare -n "$0" "$BUILD"
fi
ip link set lo up
# One descriptor per peer on both sides, plus the server's own.
ulimit -n "$(ulimit -Hn)"

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/many-peers.XXXXXX")
NODE_PID=
HOLD_PID=
WATCH_PID=
cleanup() {
    for p in $WATCH_PID $HOLD_PID $NODE_PID; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$ROOT"
}
trap cleanup EXIT INT TERM

mkdir -p "$ROOT/bin" "$ROOT/conf" "$ROOT/films" "$ROOT/sysfile" "$ROOT/sessionlog" \
    "$ROOT/stat" "$ROOT/dat" "$ROOT/seedfilelist"
cp "$BUILD/src/distserver/app/programs/distnode" "$ROOT/bin/"
chmod 755 "$ROOT"
FILE="$ROOT/films/film.rmvb"
head -c "$((SIZE_MB * 1048576))" /dev/urandom > "$FILE"
chmod 644 "$FILE"
SIZE=$(stat -c %s "$FILE")

# Idle peers would otherwise be timed out while they wait.
cat > "$ROOT/conf/distserver.conf" <<CONF
distserver.upload.server.port=18000
distserver.admin.server.port=13078
distserver.seedfile.dir.list=$ROOT/films
distserver.event.mechanism=$MECHANISM
distserver.peer.read.timeout.ms=600000
distserver.upload.policy.max.connections=$((IDLE + LOADERS + 1000))
CONF
echo "distfiles.pub.active=1" > "$ROOT/conf/distfiles.conf"
cat > "$ROOT/conf/log4c_distserver.properties" <<CONF
log4cplus.rootLogger=WARN, FILE
log4cplus.logger.DistServerService=INFO
log4cplus.logger.EventServerFactory=INFO
log4cplus.appender.FILE=log4cplus::FileAppender
log4cplus.appender.FILE.File=$ROOT/distnode.log
log4cplus.appender.FILE.layout=log4cplus::PatternLayout
log4cplus.appender.FILE.layout.ConversionPattern=%m%n
CONF

(cd "$ROOT/bin" && exec ./distnode > "$ROOT/distnode.out" 2>&1) &
NODE_PID=$!
i=0
until grep -q "TarnDistServer is running." "$ROOT/distnode.log" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 3000 ] || { echo "distnode did not start"; tail "$ROOT/distnode.out" "$ROOT/distnode.log"; exit 1; }
    sleep 0.1
done
grep "event server mechanism" "$ROOT/distnode.log" || true
GCID=$("$BUILD/tools/distcid/distcid" "$FILE" | sed -n "s/.*GCID=\([0-9A-F]*\).*/\1/p")
[ -n "$GCID" ] || { echo "no GCID for $FILE"; exit 1; }
cat "$FILE" > /dev/null

rss_kb() { sed -n "s/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$NODE_PID/status"; }
peer_connections() { ss -Htn state established "( sport = :18000 )" | wc -l; }
PEER="$BUILD/tools/distpeer/distpeer"

# One download first, so that the file's records, the workers and the session log exist before
# the baseline is taken.
"$PEER" load 127.0.0.1:18000 "$GCID" "$SIZE" --peers 1 --packet "$PACKET" > /dev/null
sleep 2
RSS0=$(rss_kb)

"$PEER" hold 127.0.0.1:18000 "$GCID" "$SIZE" --peers "$IDLE" --seconds "$HOLD_SECONDS" \
    --timeout-ms 60000 > "$ROOT/hold.out" 2>&1 &
HOLD_PID=$!
i=0
until grep -q "connected=" "$ROOT/hold.out" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 6000 ] || { echo "idle peers did not come up"; cat "$ROOT/hold.out"; exit 1; }
    kill -0 "$HOLD_PID" 2>/dev/null || { cat "$ROOT/hold.out"; exit 1; }
    sleep 0.1
done
sleep 2
RSS1=$(rss_kb)
IDLE_OPEN=$(peer_connections)
head -1 "$ROOT/hold.out"

# The most peer connections open at once while the downloads run.
(max=0; while :; do n=$(peer_connections); [ "$n" -gt "$max" ] && max=$n && echo "$max" > "$ROOT/max"; sleep 0.2; done) &
WATCH_PID=$!
START=$(date +%s.%N)
LOAD_STATUS=0
"$PEER" load 127.0.0.1:18000 "$GCID" "$SIZE" --peers "$LOADERS" --rounds "$ROUNDS" \
    --packet "$PACKET" --pipeline "$PIPELINE" --timeout-ms 60000 || LOAD_STATUS=$?
END=$(date +%s.%N)
RSS2=$(rss_kb)
kill "$WATCH_PID"; wait "$WATCH_PID" 2>/dev/null || true; WATCH_PID=
MAX_OPEN=$(cat "$ROOT/max" 2>/dev/null || echo 0)
HOLD_STATUS=0
wait "$HOLD_PID" || HOLD_STATUS=$?
HOLD_PID=
tail -n +2 "$ROOT/hold.out"
kill -0 "$NODE_PID" 2>/dev/null && ALIVE=yes || ALIVE=no

echo "mechanism=$MECHANISM idle=$IDLE loaders=$LOADERS file=${SIZE_MB}MiB rounds=$ROUNDS"
echo "rss before=${RSS0}kB with idle peers=${RSS1}kB during load=${RSS2}kB"
echo "idle peer connections open=$IDLE_OPEN; most open during the load=$MAX_OPEN"
echo "per idle session: $(( (RSS1 - RSS0) * 1024 / IDLE )) bytes"
echo "load seconds: $(echo "$END - $START" | bc)"
echo "load exit=$LOAD_STATUS hold exit=$HOLD_STATUS distnode alive=$ALIVE"
grep -c . "$ROOT/distnode.log" | sed 's/^/distnode log lines: /'
grep -v "^TarnDistServer\|event server mechanism" "$ROOT/distnode.log" | sort | uniq -c | sort -rn | head -5
[ "$LOAD_STATUS" = 0 ] && [ "$HOLD_STATUS" = 0 ] && [ "$ALIVE" = yes ]
