#!/bin/bash
# Soak: distnode on the epoll loop for SOAK_MINUTES while everything around it changes, sampled
# every 10 s, the load pausing every few minutes, with pass rules printed at the end.
#
#   bench/soak.sh BUILD_DIR
#
# Root; runs in a network namespace of its own, so the fixed ports clash with nothing. The world:
# a crowd of peers (bench/soak/SoakCrowd.cpp) asking for random ranges of the films, every byte
# compared with the film, and leaving by clean closes, resets and vanishing mid-packet; whole
# downloads checked against the films' BCIDs; load peers killed mid-transfer; three films capped
# per peer; admin clients listing, querying, writing publishing settings, unpublishing and
# publishing; films added, grown, truncated, renamed and removed while the file list updater
# re-scans every two minutes and distctl asks for scans; the hubs and the statistics server
# (bench/soak/SoakHubs.cpp) going away and coming back; the statistics directory unwritable for
# a while.
#
# The load runs in periods of PAUSE_EVERY seconds. At the end of each, the peers, admin clients,
# file changes, hub outages and kills stop, and within PAUSE_SECONDS the server's descriptors and
# threads must be back at their baseline (taken after the start, before any load).
#
# Environment: SOAK_MINUTES (30), FILMS (20), PEAK_PEERS (300: the crowd in the first period and
# every second one after it; a third of that in the others), LOADERS (4 load processes at once,
# each 1 to 16 peers), PAUSE_EVERY (300), PAUSE_SECONDS (30), CHAOS (0; 1: SIGKILL distnode,
# by turns at a random moment, at a status dump, during a collect, during an index write and
# during a pass, check its files, start it again), KILL_GAP (50: mean seconds between two kills
# of CHAOS=1, counted from the restart), OUT (where the summary, soak.csv and soak.png
# go; default a new directory under /tmp), COLLECT_TMPDIR (/dev/shm: where the collect directory
# is made, on another file system than OUT; it joins the tree at the end), TOOLS_BUILD (a build holding distpeer, distcid,
# distctl, soak_hubs and soak_crowd; default BUILD_DIR, so that a sanitizer build of the server
# can be soaked with the tools of a Release build).
# Needs: those programs built; inotifywait (inotify-tools) for CHAOS=1; gnuplot for the plot
# (without it the CSV is still written).
set -u
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
SOAK_MINUTES=${SOAK_MINUTES:-30}
FILMS=${FILMS:-20}
LOADERS=${LOADERS:-4}
PEAK_PEERS=${PEAK_PEERS:-300}
PAUSE_EVERY=${PAUSE_EVERY:-300}
PAUSE_SECONDS=${PAUSE_SECONDS:-30}
CHAOS=${CHAOS:-0}
KILL_GAP=${KILL_GAP:-50}

if [ -z "${TARN_SOAK_NETNS:-}" ]; then
    exec env TARN_SOAK_NETNS=1 unshare -n "$0" "$BUILD"
fi
ip link set lo up
ulimit -n "$(ulimit -Hn)"

OUT=${OUT:-$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX")}
mkdir -p "$OUT"
ROOT=$OUT/tree
UPLOAD=18000 ADMIN=13078 PHUB=19001 BCID=19002 STAT=19003
NODE=$BUILD/src/distserver/app/programs/distnode
# The peers, clients and fake hubs may come from another build (TOOLS_BUILD): a sanitizer build
# has no benchmark programs, and only the server is under test.
TOOLS=$(cd "${TOOLS_BUILD:-$BUILD}" && pwd)
PEER=$TOOLS/tools/distpeer/distpeer
CID=$TOOLS/tools/distcid/distcid
DISTCTL=$TOOLS/tools/distctl/distctl
CTL="$DISTCTL --port $ADMIN --timeout 5"
HUBS_BIN=$TOOLS/bench/soak_hubs
CROWD=$TOOLS/bench/soak_crowd
for b in "$NODE" "$PEER" "$CID" "$DISTCTL" "$HUBS_BIN" "$CROWD"; do
    [ -x "$b" ] || { echo "missing $b"; exit 2; }
done
if [ "$CHAOS" = 1 ] && ! command -v inotifywait > /dev/null; then
    echo "CHAOS=1 needs inotifywait (inotify-tools)"
    exit 2
fi

NODE_PID= HUBS_PID= CROWD_PID= PUB=
BACKGROUND=() LOAD=()
EVENTS=$OUT/events.log
note() { echo "$(date +%T) $*" >> "$EVENTS"; }
cleanup() {
    for p in "${LOAD[@]}" "${BACKGROUND[@]}"; do kill "$p" 2>/dev/null; done
    [ -n "$CROWD_PID" ] && kill "$CROWD_PID" 2>/dev/null
    [ -f "$OUT/node.pid" ] && kill -KILL "$(cat "$OUT/node.pid")" 2>/dev/null
    [ -n "$HUBS_PID" ] && kill -TERM "$HUBS_PID" 2>/dev/null
    wait 2>/dev/null
    [ -n "$PUB" ] && [ -d "$PUB" ] && mv "$PUB" "$ROOT/pub"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the tree ----------------------------------------------------------------------------
# films/churn/ is changed by the file and admin loops; films/aimed/ holds only what the kills
# aimed at collects and index writes put there, so that nothing else moves it.
mkdir -p "$ROOT"/{bin,conf,films,films/churn,films/aimed,sysfile,sessionlog,stat,dat} \
    "$ROOT"/{seedfilelist,dl}
# The collect directory on another file system, so that a collect is a copy made by the mover
# (a rename would leave no moment to aim at); moved into the tree at the end.
PUB=$(mktemp -d "${COLLECT_TMPDIR:-/dev/shm}/soak-pub.XXXXXX")
cp "$NODE" "$ROOT/bin/"
cp "$SRC/conf/log4c_distserver.properties" "$ROOT/conf/"
for i in $(seq 1 "$FILMS"); do
    head -c $(( (2 + RANDOM % 14) * 1048576 + RANDOM )) /dev/urandom > "$ROOT/films/film$i.rmvb"
done
# Some films are capped per peer (KB/s), from their own settings file.
for i in 1 2 3; do echo "distfiles.upload.speed.max.kb=256" > "$ROOT/films/film$i.rmvb.conf"; done

"$HUBS_BIN" $PHUB $BCID $STAT > "$OUT/hubs.out" 2>&1 &
HUBS_PID=$!
until grep -q ready "$OUT/hubs.out" 2>/dev/null; do sleep 0.1; done
PING=$(sed -n 's/^ready ping=//p' "$OUT/hubs.out")

cat > "$ROOT/conf/distserver.conf" <<CONF
distserver.upload.server.port=$UPLOAD
distserver.admin.server.port=$ADMIN
distserver.seedfile.dir.list=$ROOT/films
distserver.seedfile.collect.pub.dir.list=$PUB
distserver.event.mechanism=epoll
distserver.upload.policy.max.connections=4000
distserver.seedfile.index.sync.interval.seconds=120
distserver.p2pstat.dump.interval.seconds=10
distserver.file.status.update.interval.seconds=30
distserver.seedfile.session.stat.enabled=1
distserver.phub.server=127.0.0.1
distserver.phub.server.port=$PHUB
distserver.hub.server=127.0.0.1
distserver.hub.server.port=$BCID
distserver.insert.serverrc.to.hub.allowed=1
distserver.ping.server=127.0.0.1
distserver.ping.server.port=$PING
distserver.ping.intervals=30
distserver.stat.server.enable=1
distserver.stat.server.ip=127.0.0.1
distserver.stat.server.port=$STAT
distserver.cid.downtimes.stat.enabled=1
distserver.cid.downtimes.query.interval.seconds=30
CONF
# The BCID inserter runs only with a hub URL prefix in the root publishing settings.
printf 'distfiles.pub.active=1\ndistserver.report.hub.url.prefix=http://hub.example/\n' \
    > "$ROOT/conf/distfiles.conf"
LOG=$ROOT/log/distnode/distserver.log

# Running: neither gone nor a zombie waiting for the shell that started it.
alive() { [ -e "/proc/$1" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
# Starts may come from a kill loop (a sub-shell): the number of the run comes from the files.
start_node() {
    local run
    run=$(( $(ls "$OUT"/distnode-*.out 2>/dev/null | wc -l) + 1 ))
    (cd "$ROOT/bin" && exec ./distnode > "$OUT/distnode-$run.out" 2>&1) &
    NODE_PID=$!
    # Not a job of the loop that started it: stopping that loop must not stop the server.
    disown "$NODE_PID"
    echo "$NODE_PID" > "$OUT/node.pid"
}
# Seconds until the server answers an admin list, or "" when it did not within the limit.
wait_served() {
    local t0=$SECONDS
    until $CTL list > /dev/null 2>&1; do
        [ $((SECONDS - t0)) -lt "${1:-120}" ] || return 1
        alive "$NODE_PID" || return 1
        sleep 0.2
    done
    echo $((SECONDS - t0))
}
start_node
wait_served 300 > /dev/null || { echo "distnode did not start"; tail "$OUT/distnode-1.out"; exit 1; }
note "started, pid $NODE_PID"

# Films and their identifiers, as the peers ask for them.
declare -A GCID SIZE
for f in "$ROOT"/films/film*.rmvb; do
    GCID[$f]=$("$CID" "$f" | sed -n "s/.*GCID=\([0-9A-F]*\).*/\1/p")
    SIZE[$f]=$(stat -c %s "$f")
done
FILM_LIST=("${!GCID[@]}")
for f in "${FILM_LIST[@]}"; do echo "$f ${GCID[$f]} ${SIZE[$f]}"; done > "$OUT/films.list"
side() { echo "$ROOT/sysfile/$(echo "$1" | tr '/\\:' '___')$2"; }

fds_of() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
# Descriptors of the catalogue's films, which the server keeps open until they are idle a while.
film_fds_of() { find "/proc/$1/fd" -lname "$ROOT/films/*" -o -lname "$PUB/*" 2>/dev/null | wc -l; }
threads_of() { sed -n 's/^Threads:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null; }
# The baseline, once the start's own work (first pass, first reports) has settled.
sleep 10
BASE_FDS=$(( $(fds_of "$NODE_PID") - $(film_fds_of "$NODE_PID") ))
BASE_THREADS=$(threads_of "$NODE_PID")
note "baseline: $BASE_FDS descriptors besides films, $BASE_THREADS threads"

# ---- samples ----------------------------------------------------------------------------
CSV=$OUT/soak.csv
echo "seconds,rss_kb,fds,threads,cpu_s,peer_connections,log_bytes" > "$CSV"
T0=$SECONDS
sample() {
    local pid
    pid=$(cat "$OUT/node.pid")
    alive "$pid" || return
    local rss fds threads cpu conns logb
    rss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status")
    threads=$(threads_of "$pid")
    fds=$(fds_of "$pid")
    cpu=$(awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$pid/stat")
    conns=$(ss -Htn state established "( sport = :$UPLOAD )" | wc -l)
    logb=$(cat "$ROOT"/log/distnode/distserver.log* 2>/dev/null | wc -c)
    echo "$((SECONDS - T0)),$rss,$fds,$threads,$cpu,$conns,$logb" >> "$CSV"
}
(while :; do sample; sleep 10; done) &
BACKGROUND+=($!)
# The statistics directory replaced by a file for a minute, a third of the way in.
(sleep $((SOAK_MINUTES * 20)); mv "$ROOT/stat" "$ROOT/stat.away" && : > "$ROOT/stat" &&
    note "stat unwritable"; sleep 60; rm -f "$ROOT/stat"; mv "$ROOT/stat.away" "$ROOT/stat";
    note "stat writable") &
BACKGROUND+=($!)

# Each load loop takes its own children with it when it is stopped. Its waits are background
# jobs, so that the stop is taken at once: a trap waits for a command in the foreground.
LOOP_TRAP='trap "kill \$(jobs -p) 2>/dev/null; exit 0" TERM'
nap() { sleep "$1" & wait $!; }
cid_of() { "$CID" "$1" 2>/dev/null | sed -n "s/^CID=\([0-9A-F]*\) .*/\1/p"; }
unique() { echo "$1$(date +%s%N)"; }

# ---- peers ------------------------------------------------------------------------------
# The crowd runs for the whole period and ends by itself, so that its counts are printed.
load_crowd() {
    "$CROWD" $UPLOAD "$OUT/films.list" "$1" "$2" >> "$OUT/crowd.out" 2>> "$OUT/crowd.err" &
    CROWD_PID=$!
}
# Whole downloads checked against the BCIDs of the film's .xcid, one after another.
load_gets() {
    (eval "$LOOP_TRAP"; while :; do
        f=${FILM_LIST[RANDOM % ${#FILM_LIST[@]}]}
        out=$ROOT/dl/get.$BASHPID
        timeout 120 "$PEER" get 127.0.0.1:$UPLOAD "${GCID[$f]}" "${SIZE[$f]}" -o "$out" \
            --xcid "$(side "$f" .xcid)" --timeout-ms 20000 > "$out.log" 2>&1 &
        if wait $!; then
            echo ok >> "$OUT/verified"
        elif grep -q "does not match\|differs from" "$out.log"; then
            echo "$f" >> "$OUT/corrupt"; cp "$out.log" "$OUT/corrupt.$(date +%s).log"
        else
            echo failed >> "$OUT/get-failed"
        fi
        rm -f "$out"
    done) &
    LOAD+=($!)
}
# Load peers: whole films at full speed, random packet sizes and peer counts; a third vanish
# mid-transfer (SIGKILL: their sockets close with data unread, so the server sees resets).
load_loaders() {
    (eval "$LOOP_TRAP"; while :; do
        while [ "$(jobs -pr | wc -l)" -ge "$LOADERS" ]; do nap 0.5; done
        f=${FILM_LIST[RANDOM % ${#FILM_LIST[@]}]}
        packets=(16384 65536 262144)
        if [ $((RANDOM % 3)) -eq 0 ]; then life="-s KILL 0.$((RANDOM % 9 + 1))"; else life=300; fi
        timeout $life "$PEER" load 127.0.0.1:$UPLOAD "${GCID[$f]}" "${SIZE[$f]}" \
            --peers $((1 + RANDOM % 16)) --rounds $((1 + RANDOM % 3)) \
            --packet "${packets[RANDOM % 3]}" --pipeline $((1 + RANDOM % 4)) --timeout-ms 20000 \
            > /dev/null 2>&1 &
        nap 0.2
    done) 2> /dev/null &
    LOAD+=($!)
}

# ---- admin clients ----------------------------------------------------------------------
load_admin() {
    (eval "$LOOP_TRAP"; while :; do
        f=${FILM_LIST[RANDOM % ${#FILM_LIST[@]}]}
        cid=$(cid_of "$f")
        $CTL list > /dev/null 2>&1 || echo "list $?" >> "$OUT/admin-failed"
        [ -n "$cid" ] && $CTL query "$cid" "${SIZE[$f]}" > /dev/null 2>&1
        [ -n "$cid" ] && $CTL status "$cid" "${SIZE[$f]}" --priority $((RANDOM % 3)) \
            > /dev/null 2>&1
        case $((RANDOM % 20)) in
            0)  # a churn film handed over to be collected
                p=$(unique "$ROOT/films/churn/hand").rmvb
                head -c $((1048576 + RANDOM)) /dev/urandom > "$p" &&
                    $CTL publish "$p" > /dev/null 2>&1
                note "publish $p: $?" ;;
            1)  c=$(ls "$ROOT"/films/churn/*.rmvb 2>/dev/null | shuf -n 1)
                [ -n "$c" ] && u=$(cid_of "$c") &&
                    [ -n "$u" ] && $CTL unpublish "$u" "$(stat -c %s "$c")" > /dev/null 2>&1
                note "unpublish $c" ;;
        esac
        nap 1
    done) &
    LOAD+=($!)
}

# ---- files changing, re-scans -------------------------------------------------------------
load_files() {
    (eval "$LOOP_TRAP"; while :; do
        nap 20
        d=$ROOT/films/churn
        n=$(date +%s%N)
        case $((RANDOM % 5)) in
            0) head -c $((1048576 + RANDOM * 16)) /dev/urandom > "$d/new$n.rmvb"
               note "add new$n" ;;
            1) c=$(ls "$d"/*.rmvb 2>/dev/null | shuf -n 1); [ -n "$c" ] &&
                   head -c 300000 /dev/urandom >> "$c" && note "grow $c" ;;
            2) c=$(ls "$d"/*.rmvb 2>/dev/null | shuf -n 1); [ -n "$c" ] &&
                   truncate -s 500000 "$c" && note "truncate $c" ;;
            3) c=$(ls "$d"/*.rmvb 2>/dev/null | shuf -n 1); [ -n "$c" ] &&
                   mv "$c" "$d/renamed$n.rmvb" && note "rename $c" ;;
            4) c=$(ls "$d"/*.rmvb 2>/dev/null | shuf -n 1); [ -n "$c" ] && rm -f "$c" &&
                   note "remove $c" ;;
        esac
        [ $((RANDOM % 6)) -eq 0 ] && $DISTCTL --timeout 5 scan --max-wait 60 > /dev/null 2>&1 &&
            note "scan asked"
    done) &
    LOAD+=($!)
}

# ---- hubs away and back -------------------------------------------------------------------
load_hubs() {
    (while :; do
        sleep $((60 + RANDOM % 60)); kill -USR1 "$HUBS_PID"; note "hubs away"
        sleep $((20 + RANDOM % 40)); kill -USR2 "$HUBS_PID"; note "hubs back"
    done) &
    LOAD+=($!)
}

# ---- chaos ------------------------------------------------------------------------------
# An index file of a film that is never withdrawn is whole: its CID line and its last line.
whole_index() { grep -q "^CID=[0-9A-F]\{40\}$" "$1" && grep -q "^mid=" "$1"; }
check_after_kill() {
    local bad=0 f
    for f in "$ROOT"/sysfile/*_films_film*.rmvb.idx; do
        [ -f "$f" ] || continue
        whole_index "$f" || { note "torn index $f"; bad=1; }
    done
    for f in "$ROOT/dat/seedfiles.dat" "$ROOT/stat/last_loaded_seedfiles"; do
        [ -s "$f" ] && [ "$(tail -c 1 "$f" | od -An -c | tr -d ' ')" != '\n' ] &&
            { note "torn $f"; bad=1; }
    done
    return $bad
}
# Files found both where they were published from and in the collect directory.
in_two_places() {
    comm -12 <(ls "$ROOT"/films/churn "$ROOT"/films/aimed | sed -n 's/\.td$//; /\.rmvb$/p' | sort) \
        <(ls "$PUB" | sed -n '/\.rmvb$/p' | sort)
}
# Waits (at most $2 s) for a log line matching $1 written after the call; false when none came.
# A reader loop rather than grep -m1: it returns at the line, not at the next one after it.
log_line() {
    local line
    while IFS= read -r line; do
        [[ $line =~ $1 ]] && return 0
    done < <(timeout "$2" tail -n0 -F "$LOG" 2> /dev/null)
    return 1
}
# Waits (at most $1 s) for a temporary file of an index replacement in sysfile/.
index_write() {
    local name
    while IFS= read -r name; do
        [[ $name == *.idx.tmp.* ]] && return 0
    done < <(timeout "$1" inotifywait -q -m -e create --format %f "$ROOT/sysfile" 2> /dev/null)
    return 1
}
KINDS=(random dump collect index pass)
aimed_kill() {
    local kind=$1 pid indexed before seen=yes moved= t after rehashed places
    pid=$(cat "$OUT/node.pid")
    alive "$pid" || return
    # Films already indexed must not be hashed again by the next start.
    indexed=$(ls "$ROOT"/sysfile/*.idx 2>/dev/null | wc -l)
    before=$(grep -c "successfully create seedfile index" "$LOG" 2>/dev/null)
    case $kind in
        random) ;;
        dump) log_line "dump p2p stat now" 30 || seen=no ;;
        collect)
            # As the move is queued, or as the mover starts copying.
            moved=$(unique "$ROOT/films/aimed/collect").rmvb
            head -c $((16777216 + RANDOM * 512)) /dev/urandom > "$moved"
            local what=("mvfilethread mv file" "m_file_list->pop file")
            (sleep 0.3; timeout 20 $CTL publish "$moved" > /dev/null 2>&1) &
            log_line "${what[RANDOM % 2]}" 30 || seen=no ;;
        index)
            (sleep 0.3; head -c $((8388608 + RANDOM * 512)) /dev/urandom \
                > "$(unique "$ROOT/films/aimed/index").rmvb"
             timeout 20 $DISTCTL --timeout 5 scan > /dev/null 2>&1) &
            index_write 60 || seen=no ;;
        pass)
            # The walk of the seed directories, or the lists written at its end.
            local what=("is not valid seed file, skip it" "Total loaded [0-9]+ seedfiles")
            (sleep 0.3; timeout 20 $DISTCTL --timeout 5 scan > /dev/null 2>&1) &
            log_line "${what[RANDOM % 2]}" 90 || seen=no ;;
    esac
    # The trigger is not waited for: a scan it asked for may keep asking a server now gone.
    kill -KILL "$pid"
    while alive "$pid"; do sleep 0.05; done
    note "SIGKILL $pid at $kind (moment seen: $seen; $indexed indexed)"
    echo "$kind $seen" >> "$OUT/kills"
    check_after_kill || echo torn >> "$OUT/torn"
    start_node
    t=$(wait_served 120) || { note "not served again"; echo unserved >> "$OUT/unserved"; }
    note "restarted $(cat "$OUT/node.pid"), served after ${t}s"
    echo "$t" >> "$OUT/restart-seconds"
    after=$(grep -c "successfully create seedfile index" "$LOG" 2>/dev/null)
    rehashed=$(grep "successfully create seedfile index" "$LOG" | tail -n $((after - before)) |
        grep -c "films/film")
    [ "$rehashed" -gt 0 ] && echo "$rehashed" >> "$OUT/rehashed"
    [ "$(ls "$ROOT"/films/film*.rmvb | wc -l)" -eq "$FILMS" ] || echo films >> "$OUT/lost"
    if [ -n "$moved" ]; then
        places=$(ls "$moved" "$moved.td" "$PUB/$(basename "$moved")" 2>/dev/null | wc -l)
        [ "$places" -eq 0 ] && { note "lost $moved"; echo "$moved" >> "$OUT/lost"; }
    fi
    places=$(in_two_places)
    [ -n "$places" ] && { note "in two places: $places"; echo "$places" >> "$OUT/two-places"; }
}
load_chaos() {
    (eval "$LOOP_TRAP"; while :; do
        nap $((KILL_GAP * 4 / 10 + RANDOM % (KILL_GAP * 12 / 10 + 1)))
        k=$(cat "$OUT/kills" 2>/dev/null | wc -l)
        aimed_kill "${KINDS[k % ${#KINDS[@]}]}"
    done) &
    LOAD+=($!)
}

# ---- periods of load and pauses -----------------------------------------------------------
stop_load() {
    local i
    # The crowd's period is over: it ends by itself within one request.
    for i in $(seq 1 150); do alive "$CROWD_PID" || break; sleep 0.2; done
    alive "$CROWD_PID" && { kill "$CROWD_PID"; note "crowd had to be stopped"; }
    wait "$CROWD_PID" 2> /dev/null
    CROWD_PID=
    for p in "${LOAD[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${LOAD[@]}"; do wait "$p" 2>/dev/null; done
    LOAD=()
    kill -USR2 "$HUBS_PID"
    # A pause that stopped a kill loop between its kill and its start.
    NODE_PID=$(cat "$OUT/node.pid")
    if ! alive "$NODE_PID"; then
        start_node
        wait_served 120 > /dev/null
        note "started again: the pause came between a kill and its restart"
    fi
}
# Within PAUSE_SECONDS, descriptors besides the films and threads back at the baseline.
pause_check() {
    local t0=$SECONDS pid fds films threads ok=FAIL
    while :; do
        pid=$(cat "$OUT/node.pid")
        films=$(film_fds_of "$pid") fds=$(fds_of "$pid") threads=$(threads_of "$pid")
        fds=$((fds - films))
        if [ "${threads:-999}" -le "$BASE_THREADS" ] && [ "$fds" -le "$BASE_FDS" ]; then
            ok=ok
            break
        fi
        [ $((SECONDS - t0)) -lt "$PAUSE_SECONDS" ] || break
        sleep 1
    done
    echo "$1 $((SECONDS - T0)) $fds $threads $films $((SECONDS - t0)) $ok" >> "$OUT/pauses"
    note "pause $1: $fds descriptors besides $films films, $threads threads after $((SECONDS - t0))s: $ok"
}

TOTAL=$((SOAK_MINUTES * 60))
PERIOD=0
while [ $((SECONDS - T0)) -lt "$TOTAL" ]; do
    PERIOD=$((PERIOD + 1))
    length=$((PAUSE_EVERY - PAUSE_SECONDS))
    left=$((TOTAL - (SECONDS - T0)))
    [ "$length" -gt "$left" ] && length=$left
    [ "$length" -lt 10 ] && length=10
    peers=$(( PERIOD % 2 == 1 ? PEAK_PEERS : PEAK_PEERS / 3 ))
    note "period $PERIOD: $length s, crowd of $peers"
    load_crowd "$peers" "$length"
    load_gets
    load_loaders
    load_admin
    load_files
    load_hubs
    [ "$CHAOS" = 1 ] && load_chaos
    # A background wait, so that an interrupt is taken at once.
    sleep "$length" & wait $!
    stop_load
    note "load paused"
    pause_check "$PERIOD"
done
sample
kill "${BACKGROUND[@]}" 2>/dev/null
wait "${BACKGROUND[@]}" 2>/dev/null
# The statistics directory back, should the run have ended during its minute away.
[ -d "$ROOT/stat.away" ] && rm -f "$ROOT/stat" && mv "$ROOT/stat.away" "$ROOT/stat"
NODE_PID=$(cat "$OUT/node.pid")
STOP_T0=$(date +%s.%N)
kill -TERM "$NODE_PID"
STOPPED=no
for _ in $(seq 1 300); do alive "$NODE_PID" || { STOPPED=yes; break; }; sleep 0.1; done
STOP_S=$(echo "$(date +%s.%N) - $STOP_T0" | bc)
[ "$STOPPED" = yes ] || kill -KILL "$NODE_PID"
NODE_PID=
kill -TERM "$HUBS_PID"; wait "$HUBS_PID" 2>/dev/null; HUBS_PID=
BACKGROUND=()

# ---- rules --------------------------------------------------------------------------------
SUMMARY=$OUT/summary.txt
count() { [ -f "$1" ] && wc -l < "$1" || echo 0; }
{
echo "soak: $SOAK_MINUTES min, $FILMS films, CHAOS=$CHAOS, crowd of $PEAK_PEERS at its peak, pause every ${PAUSE_EVERY}s, out $OUT"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
PASS=yes
rule() { printf '%-5s %s\n' "$1" "$2"; [ "$1" = ok ] || PASS=no; }

read -r phub bcid < <(sed -n 's/^received: phub=\([0-9]*\) bcid=\([0-9]*\).*/\1 \2/p' "$OUT/hubs.out")
[ "${phub:-0}" -gt 0 ] && [ "${bcid:-0}" -gt 0 ] && r=ok || r=FAIL
rule $r "central servers $(sed -n 's/^received: //p' "$OUT/hubs.out")"

# Resident memory: the highest after minute 5 (after the first half of shorter runs) against the
# highest before it, which includes the first period's peak of the crowd.
from=$(( SOAK_MINUTES >= 10 ? 300 : SOAK_MINUTES * 30 ))
read -r base top < <(awk -F, -v from="$from" 'NR > 1 {
    if ($1 < from && $2 > b) b = $2; if ($1 >= from && $2 > t) t = $2 } END { print b + 0, t + 0 }' "$CSV")
growth=$(awk -v b="$base" -v t="$top" 'BEGIN { printf "%.1f", b ? (t - b) * 100 / b : 0 }')
if ldd "$NODE" 2>/dev/null | grep -q libasan; then
    # The sanitizer's allocator holds freed memory back (its quarantine) until a fixed size:
    # resident memory says nothing of leaks there; LeakSanitizer's report at the stop does.
    echo "info  resident memory: at most $base kB before ${from}s, at most $top kB afterwards (+$growth %; sanitizer build, no rule)"
elif [ "$CHAOS" = 1 ] || [ "$SOAK_MINUTES" -lt 10 ]; then
    echo "info  resident memory: at most $base kB before ${from}s, at most $top kB afterwards (+$growth %; no rule for runs with restarts or under 10 min)"
else
    awk -v g="$growth" 'BEGIN { exit !(g <= 5) }' && r=ok || r=FAIL
    rule $r "resident memory: at most $base kB before ${from}s, at most $top kB afterwards (+$growth %, limit 5 %)"
fi
echo "info  peer connections at once: at most $(awk -F, 'NR > 1 && $6 > m { m = $6 } END { print m + 0 }' "$CSV")"

# Descriptors and threads at every pause, against the baseline taken after the start.
p=$(count "$OUT/pauses")
bad=$(grep -vc ' ok$' "$OUT/pauses" 2>/dev/null)
[ "$p" -gt 0 ] && [ "${bad:-0}" -eq 0 ] && r=ok || r=FAIL
rule $r "descriptors besides films and threads back at the baseline ($BASE_FDS and $BASE_THREADS) at $((p - ${bad:-0})) of $p pauses"
echo "      pause  at(s)  descriptors  threads  films  settled-after(s)"
awk '{ printf "      %5s %6s %12s %8s %6s %17s %s\n", $1, $2, $3, $4, $5, $6, $7 }' "$OUT/pauses" 2>/dev/null

v=$(count "$OUT/verified"); c=$(count "$OUT/corrupt"); g=$(count "$OUT/get-failed")
[ "$c" -eq 0 ] && [ "$v" -gt 0 ] && r=ok || r=FAIL
rule $r "downloads checked against their BCIDs: $v whole, $c corrupt, $g cut short"

# The crowd: every byte of every random range compared with the film.
read -r ranges bytes sessions cut < <(awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "=");
    s[kv[1]] += kv[2] } } END { printf "%d %.0f %d %d\n", s["ranges"], s["bytes"], s["sessions"],
    s["cut"] }' "$OUT/crowd.out" 2>/dev/null)
differ=$(grep -c "differ from the film" "$OUT/crowd.err" 2>/dev/null)
[ "${differ:-0}" -eq 0 ] && [ "${ranges:-0}" -gt 0 ] && r=ok || r=FAIL
rule $r "random ranges compared with the films: $ranges ($bytes bytes) in $sessions sessions, ${differ:-0} differing, $cut sessions cut short"
awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^(clean|reset|vanished-[a-z-]*)=/) { split($i, kv, "=");
    e[kv[1]] += kv[2] } } END { printf "      peers left by: clean close %d, reset %d, vanishing awaiting data %d, vanishing mid-command %d\n",
    e["clean"], e["reset"], e["vanished-awaiting-data"], e["vanished-mid-command"] }' "$OUT/crowd.out" 2>/dev/null

# Torn lines: every session log and status file line ends in a line feed and has its fields.
torn=0
for f in "$ROOT"/sessionlog/* "$ROOT"/stat/upload_stat_* "$ROOT"/stat/server_status_*; do
    [ -s "$f" ] || continue
    [ "$(tail -c 1 "$f" | od -An -c | tr -d ' ')" = '\n' ] || { echo "  torn end: $f"; torn=$((torn + 1)); }
done
bad=$(awk -F'{|}' 'NF > 1 && NF < 3' "$ROOT"/sessionlog/* 2>/dev/null | wc -l)
torn=$((torn + bad))
for f in "$ROOT"/sysfile/*_films_film*.rmvb.idx; do
    [ -f "$f" ] || continue
    whole_index "$f" || { echo "  torn index: $f"; torn=$((torn + 1)); }
done
[ "$torn" -eq 0 ] && [ "$(count "$OUT/torn")" -eq 0 ] && r=ok || r=FAIL
rule $r "torn session, status or index files: $torn (after kills: $(count "$OUT/torn"))"

left=$(find "$ROOT" "$PUB" -name '*.tmp.*.*' | wc -l)
[ "$left" -eq 0 ] && r=ok || r=FAIL
rule $r "temporary files of replacements left: $left"

# ERROR lines the run's own faults do not explain (peers cut off, hubs away, stat unwritable,
# stops and kills).
explained='thread exit|recv\(\) returns -1|can not retrieve IP, errno=107|failed to send data on socket fd [0-9]+, errno=(104|32)|send response error on fd [0-9]+, errno=(104|32)|failed to fetch internal ip'
cat "$ROOT"/log/distnode/distserver.log* 2>/dev/null | grep " ERROR " | grep -Ev "$explained" \
    | sed 's/^[0-9-]* [0-9:.]* //; s/[0-9]\+/N/g' | sort | uniq -c | sort -rn > "$OUT/errors.txt"
e=$(wc -l < "$OUT/errors.txt")
[ "$e" -eq 0 ] && r=ok || r=FAIL
rule $r "kinds of ERROR line not explained by the run's faults: $e (errors.txt)"
head -5 "$OUT/errors.txt" | sed 's/^/  /'

# A sanitizer build writes its reports to the server's standard error.
san=$(cat "$OUT"/distnode-*.out 2>/dev/null | grep -cE 'ERROR: (Address|Leak|Thread)Sanitizer|runtime error:')
[ "$san" -eq 0 ] && r=ok || r=FAIL
rule $r "sanitizer reports: $san"

[ "$STOPPED" = yes ] && r=ok || r=FAIL
rule $r "stop on SIGTERM after the run: $STOPPED, ${STOP_S}s"

if [ "$CHAOS" = 1 ]; then
    k=$(count "$OUT/kills")
    [ "$k" -ge $((SOAK_MINUTES / 3)) ] && r=ok || r=FAIL
    rule $r "SIGKILLs: $k"
    # Every kind of moment hit at least once (runs of 10 minutes or more).
    missing=0
    for kind in "${KINDS[@]}"; do
        n=$(grep -c "^$kind " "$OUT/kills" 2>/dev/null); seen=$(grep -c "^$kind yes" "$OUT/kills" 2>/dev/null)
        echo "      at $kind: ${n:-0} (moment seen: ${seen:-0})"
        [ "${seen:-0}" -gt 0 ] || missing=$((missing + 1))
    done
    [ "$missing" -eq 0 ] || [ "$SOAK_MINUTES" -lt 10 ] && r=ok || r=FAIL
    rule $r "kinds of moment never hit: $missing"
    [ "$(count "$OUT/lost")" -eq 0 ] && r=ok || r=FAIL
    rule $r "starts that found a seed file missing: $(count "$OUT/lost")"
    [ "$(count "$OUT/two-places")" -eq 0 ] && r=ok || r=FAIL
    rule $r "starts that found a file in two places: $(count "$OUT/two-places")"
    [ "$(count "$OUT/rehashed")" -eq 0 ] && r=ok || r=FAIL
    rule $r "starts that hashed an indexed film again: $(count "$OUT/rehashed")"
    [ "$(count "$OUT/unserved")" -eq 0 ] && r=ok || r=FAIL
    rule $r "starts not serving within 120 s: $(count "$OUT/unserved"); seconds: $(sort -n "$OUT/restart-seconds" 2>/dev/null | tr '\n' ' ')"
fi

logb=$(tail -1 "$CSV" | cut -d, -f7)
echo "log file: $logb bytes in $SOAK_MINUTES min; warnings by kind (top 10):"
cat "$ROOT"/log/distnode/distserver.log* 2>/dev/null | grep " WARN " | sed 's/^[0-9-]* [0-9:.]* //; s/ (.*//; s/[0-9]\+/N/g' \
    | sort | uniq -c | sort -rn | head -10 | sed 's/^/  /'
echo "result: $([ $PASS = yes ] && echo PASS || echo FAIL)"
} | tee "$SUMMARY"

if command -v gnuplot > /dev/null; then
    gnuplot <<PLOT
set datafile separator ","
set terminal png size 1200,800
set output "$OUT/soak.png"
set multiplot layout 2,2 title "distnode soak ($SOAK_MINUTES min, CHAOS=$CHAOS)"
set xlabel "seconds"
plot "$CSV" using 1:2 with lines title "resident memory (kB)"
plot "$CSV" using 1:3 with lines title "descriptors", "$CSV" using 1:6 with lines title "peer connections"
plot "$CSV" using 1:4 with lines title "threads"
plot "$CSV" using 1:5 with lines title "CPU time (s)"
unset multiplot
PLOT
else
    echo "no gnuplot: $CSV only" | tee -a "$SUMMARY"
fi
grep -q "result: PASS" "$SUMMARY"
