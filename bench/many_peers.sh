#!/bin/sh
# Many peers at once: IDLE peers hand-shake and then wait without a request; with all of them
# open, NEW_PEERS more connect and hand-shake (the rate at which distnode takes in new peers),
# then LOADERS other peers download the same cached file ROUNDS times each, every piece checked
# against the file. At the end every idle peer asks once more and must be answered. Reports
# distnode's resident memory before and with the idle peers (the difference per idle session),
# the accept and hand-shake rates and distnode's CPU time per new peer, the most peer
# connections open at once, and whether every peer was served.
#
#   bench/many_peers.sh BUILD_DIR
#
# Runs as root in a network namespace of its own, so the fixed ports clash with nothing. It
# raises the open-file limits it needs: its own hard and soft limit (distnode and the drivers
# inherit them), and the system's fs.nr_open and fs.file-max when they are lower (those two
# are system-wide and are only ever raised). Idle and new peers come from source addresses
# spread over 127.0.0.0/8 (SOURCES of them each), since one source address has only about
# 28 000 ports towards one server port.
#
# Environment: IDLE (50000), NEW_PEERS (2000), LOADERS (2000), SIZE_MB (4), ROUNDS (2),
# PACKET (65536), PIPELINE (2), SOURCES (256), WINDOW (256: hand-shakes in flight at once),
# HOLD_SECONDS (1800: longest wait of the idle peers; they are asked as soon as the downloads
# are over), MECHANISM (epoll).
set -eu
. "$(cd "$(dirname "$0")" && pwd)/lib/distnode_bench.sh"
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
IDLE=${IDLE:-50000}
NEW_PEERS=${NEW_PEERS:-2000}
LOADERS=${LOADERS:-2000}
SIZE_MB=${SIZE_MB:-4}
ROUNDS=${ROUNDS:-2}
PACKET=${PACKET:-65536}
PIPELINE=${PIPELINE:-2}
SOURCES=${SOURCES:-256}
WINDOW=${WINDOW:-256}
HOLD_SECONDS=${HOLD_SECONDS:-1800}
MECHANISM=${MECHANISM:-epoll}

enter_netns "$0" "$BUILD"

# Descriptors: one per peer in distnode and one in the driver that holds it, plus room for
# the programs' own files.
NOFILE=$((IDLE + NEW_PEERS + LOADERS + 4096))
[ "$(cat /proc/sys/fs/nr_open)" -ge "$NOFILE" ] || echo "$NOFILE" > /proc/sys/fs/nr_open
[ "$(cat /proc/sys/fs/file-max)" -ge $((4 * NOFILE)) ] || echo $((4 * NOFILE)) > /proc/sys/fs/file-max
HARD=$(ulimit -Hn)
if [ "$HARD" != unlimited ] && [ "$HARD" -lt "$NOFILE" ]; then
    ulimit -Hn "$NOFILE" 2>/dev/null || true
    HARD=$(ulimit -Hn)
fi
ulimit -n "$HARD"
# Raising a hard limit takes CAP_SYS_RESOURCE, which root does not have in every sandbox.
# Without it the idle peers are cut to what one distnode can hold at once, and the run says
# so. The new peers and the downloaders come on top of them; a downloader's next round
# connects before distnode has seen the last one close, so room is left for both sets.
if [ "$HARD" != unlimited ] && [ "$HARD" -lt "$NOFILE" ]; then
    FIT=$((HARD - NEW_PEERS - LOADERS - 256))
    echo "open-file hard limit $HARD cannot be raised to $NOFILE here; idle peers cut from $IDLE to $FIT"
    IDLE=$FIT
fi
PEERS_ALL=$((IDLE + NEW_PEERS + LOADERS))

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

# What caps the sessions, set here rather than in distnode's defaults:
# - max.connections refuses peers beyond it; and once fewer than a fortieth of it are free, a
#   file's sessions are capped at its share, so it is set a tenth above every peer of the run;
# - every ended session waits in the session log's queue; all of them may end at once;
# - an idle peer would be timed out after the read time-out; this one outlasts the run;
# - the total speed limit (588 MiB/s by default) would only slow the downloads down;
# - the downloaders all come from 127.0.0.1, far beyond the per-address limit.
cat > "$ROOT/conf/distserver.conf" <<CONF
distserver.upload.server.port=18000
distserver.admin.server.port=13078
distserver.seedfile.dir.list=$ROOT/films
distserver.event.mechanism=$MECHANISM
distserver.upload.policy.max.connections=$((PEERS_ALL + PEERS_ALL / 10 + 100))
distserver.p2psession.log.queue.capacity=$PEERS_ALL
distserver.peer.read.timeout.ms=$(((HOLD_SECONDS + 600) * 1000))
distserver.upload.policy.total.speed.max.kb=0
distserver.max.connections.per.address=0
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
wait_for_node "$ROOT"
grep "event server mechanism" "$ROOT/distnode.log" || true
GCID=$("$BUILD/tools/distcid/distcid" "$FILE" | sed -n "s/.*GCID=\([0-9A-F]*\).*/\1/p")
[ -n "$GCID" ] || { echo "no GCID for $FILE"; exit 1; }
cat "$FILE" > /dev/null

rss_kb() { sed -n "s/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$NODE_PID/status"; }
# distnode's open descriptors less those it had before any peer came: its peer connections.
node_fds() { ls "/proc/$NODE_PID/fd" | wc -l; }
PEER="$BUILD/tools/distpeer/distpeer"
# CPU time of all of distnode's threads, in nanoseconds (the scheduler's own account).
node_cpu_ns() { cat /proc/"$NODE_PID"/task/*/schedstat | awk '{ t += $1 } END { printf "%d", t }'; }
per_peer_us() { echo "scale=1; ($2 - $1) / 1000 / $3" | bc; }
load_avg() { cut -d' ' -f1-3 /proc/loadavg; }
LOAD_START=$(load_avg)

# One download first, so that the file's records, the workers and the session log exist before
# the baseline is taken.
"$PEER" load 127.0.0.1:18000 "$GCID" "$SIZE" --peers 1 --packet "$PACKET" --verify "$FILE" > /dev/null
sleep 2
RSS0=$(rss_kb)
FDS0=$(node_fds)
CPU0=$(node_cpu_ns)

"$PEER" hold 127.0.0.1:18000 "$GCID" "$SIZE" --peers "$IDLE" --seconds "$HOLD_SECONDS" \
    --window "$WINDOW" --source 127.1.0.1 --sources "$SOURCES" --timeout-ms 60000 \
    > "$ROOT/hold.out" 2>&1 &
HOLD_PID=$!
i=0
until grep -q "connected=" "$ROOT/hold.out" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 36000 ] || { echo "idle peers did not come up"; cat "$ROOT/hold.out"; exit 1; }
    kill -0 "$HOLD_PID" 2>/dev/null || { cat "$ROOT/hold.out"; exit 1; }
    sleep 0.1
done
CPU1=$(node_cpu_ns)
sleep 2
RSS1=$(rss_kb)
HOLD_RSS=$(sed -n "s/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$HOLD_PID/status")
IDLE_OPEN=$(($(node_fds) - FDS0))
IDLE_UP=$(sed -n "1s/.* connected=\([0-9]*\).*/\1/p" "$ROOT/hold.out")
head -1 "$ROOT/hold.out"

# New peers while all the idle ones are open: connect, hand-shake, ask, leave.
NEW_STATUS=0
CPU2=$(node_cpu_ns)
"$PEER" hold 127.0.0.1:18000 "$GCID" "$SIZE" --peers "$NEW_PEERS" --seconds 0 \
    --window "$WINDOW" --source 127.2.0.1 --sources "$SOURCES" --timeout-ms 60000 \
    --peer-id DISTNEW000000001 > "$ROOT/new.out" 2>&1 || NEW_STATUS=$?
CPU3=$(node_cpu_ns)
sed "s/^hold/new/" "$ROOT/new.out"

# The most peer connections open at once while the downloads run.
(max=0; while :; do n=$(($(node_fds) - FDS0)); [ "$n" -gt "$max" ] && max=$n && echo "$max" > "$ROOT/max"; sleep 0.5; done) &
WATCH_PID=$!
LOAD_STATUS=0
"$PEER" load 127.0.0.1:18000 "$GCID" "$SIZE" --peers "$LOADERS" --rounds "$ROUNDS" \
    --packet "$PACKET" --pipeline "$PIPELINE" --timeout-ms 60000 --verify "$FILE" \
    > "$ROOT/load.out" 2>&1 || LOAD_STATUS=$?
cat "$ROOT/load.out"
RSS2=$(rss_kb)
kill "$WATCH_PID"; wait "$WATCH_PID" 2>/dev/null || true; WATCH_PID=
MAX_OPEN=$(cat "$ROOT/max" 2>/dev/null || echo 0)

# The idle peers ask once more now.
kill -USR1 "$HOLD_PID" 2>/dev/null || true
HOLD_STATUS=0
wait "$HOLD_PID" || HOLD_STATUS=$?
HOLD_PID=
tail -n +2 "$ROOT/hold.out"
kill -0 "$NODE_PID" 2>/dev/null && ALIVE=yes || ALIVE=no

echo "mechanism=$MECHANISM idle=$IDLE new=$NEW_PEERS loaders=$LOADERS file=${SIZE_MB}MiB rounds=$ROUNDS sources=$SOURCES window=$WINDOW open-file limit=$(ulimit -n)"
echo "load average at the start: $LOAD_START; at the end: $(load_avg)"
echo "rss before=${RSS0}kB with idle peers=${RSS1}kB after the downloads=${RSS2}kB; the idle peers' driver ${HOLD_RSS}kB"
echo "peer connections open in distnode: with the idle peers=$IDLE_OPEN; most during the downloads=$MAX_OPEN"
[ "${IDLE_UP:-0}" -gt 0 ] && echo "per idle session: $(((RSS1 - RSS0) * 1024 / IDLE_UP)) bytes"
[ "${IDLE_UP:-0}" -gt 0 ] && echo "distnode CPU per idle peer taken in (accept, hand-shake): $(per_peer_us "$CPU0" "$CPU1" "$IDLE_UP") us"
echo "distnode CPU per new peer with the idle ones open (accept, hand-shake, INTERESTED, close): $(per_peer_us "$CPU2" "$CPU3" "$NEW_PEERS") us"
echo "new exit=$NEW_STATUS load exit=$LOAD_STATUS hold exit=$HOLD_STATUS distnode alive=$ALIVE"
grep -c . "$ROOT/distnode.log" | sed 's/^/distnode log lines: /'
grep -v "^TarnDistServer\|event server mechanism" "$ROOT/distnode.log" | sort | uniq -c | sort -rn | head -5
[ "$NEW_STATUS" = 0 ] && [ "$LOAD_STATUS" = 0 ] && [ "$HOLD_STATUS" = 0 ] && [ "$ALIVE" = yes ]
