#!/bin/bash
# Soak: distnode on the epoll loop for SOAK_MINUTES while everything around it changes, sampled
# every 10 s, with pass rules printed at the end.
#
#   bench/soak.sh BUILD_DIR
#
# Root; runs in a network namespace of its own, so the fixed ports clash with nothing. The world:
# peers downloading random ranges of the films with churn (whole downloads checked against the
# films' BCIDs, load peers killed mid-transfer, some films capped per peer); admin clients
# listing, querying, writing publishing settings, unpublishing and publishing; films added,
# grown, truncated, renamed and removed while the file list updater re-scans every two minutes
# and distctl asks for scans; the hubs and the statistics server (bench/soak/SoakHubs.cpp) going
# away and coming back; the statistics directory unwritable for a while.
#
# Environment: SOAK_MINUTES (30), FILMS (20), LOADERS (8 load processes at once, each 1 to 16
# peers), CHAOS (0; 1: SIGKILL distnode at random moments, check its files, start it again),
# OUT (where the summary, soak.csv and soak.png go; default a new directory under /tmp),
# TOOLS_BUILD (a build holding distpeer, distcid, distctl and soak_hubs; default BUILD_DIR, so that
# a sanitizer build of the server can be soaked with the tools of a Release build).
# Needs: distnode, distpeer, distcid, distctl and soak_hubs built in BUILD_DIR; gnuplot for the
# plot (without it the CSV is still written).
set -u
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
SOAK_MINUTES=${SOAK_MINUTES:-30}
FILMS=${FILMS:-20}
LOADERS=${LOADERS:-8}
CHAOS=${CHAOS:-0}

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
CTL="$TOOLS/tools/distctl/distctl --port $ADMIN --timeout 5"
HUBS_BIN=$TOOLS/bench/soak_hubs
for b in "$NODE" "$PEER" "$CID" "$TOOLS/tools/distctl/distctl" "$HUBS_BIN"; do
    [ -x "$b" ] || { echo "missing $b"; exit 2; }
done

NODE_PID= HUBS_PID=
BACKGROUND=()
EVENTS=$OUT/events.log
note() { echo "$(date +%T) $*" >> "$EVENTS"; }
cleanup() {
    for p in "${BACKGROUND[@]}"; do kill "$p" 2>/dev/null; done
    [ -f "$OUT/node.pid" ] && kill -KILL "$(cat "$OUT/node.pid")" 2>/dev/null
    [ -n "$HUBS_PID" ] && kill -TERM "$HUBS_PID" 2>/dev/null
    wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the tree ----------------------------------------------------------------------------
mkdir -p "$ROOT"/{bin,conf,films,films/churn,pub,sysfile,sessionlog,stat,dat,seedfilelist,dl}
cp "$NODE" "$ROOT/bin/"
cp "$SRC/conf/log4c_distserver.properties" "$ROOT/conf/"
for i in $(seq 1 "$FILMS"); do
    head -c $(( (2 + RANDOM % 14) * 1048576 + RANDOM )) /dev/urandom > "$ROOT/films/film$i.rmvb"
done
# Some films are capped per peer (KB/s), from their own settings file.
for i in 1 2 3; do echo "distfiles.upload.speed.max.kb=256" > "$ROOT/films/film$i.rmvb.conf"; done
cat > "$ROOT/conf/distserver.conf" <<CONF
distserver.upload.server.port=$UPLOAD
distserver.admin.server.port=$ADMIN
distserver.seedfile.dir.list=$ROOT/films
distserver.seedfile.collect.pub.dir.list=$ROOT/pub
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
distserver.stat.server.enable=1
distserver.stat.server.ip=127.0.0.1
distserver.stat.server.port=$STAT
distserver.cid.downtimes.stat.enabled=1
distserver.cid.downtimes.query.interval.seconds=30
CONF
echo "distfiles.pub.active=1" > "$ROOT/conf/distfiles.conf"
LOG=$ROOT/log/distnode/distserver.log

"$HUBS_BIN" $PHUB $BCID $STAT > "$OUT/hubs.out" 2>&1 &
HUBS_PID=$!
until grep -q ready "$OUT/hubs.out" 2>/dev/null; do sleep 0.1; done

# Running: neither gone nor a zombie waiting for the shell that started it.
alive() { [ -e "/proc/$1" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
RUN=0
start_node() {
    RUN=$((RUN + 1))
    (cd "$ROOT/bin" && exec ./distnode > "$OUT/distnode-$RUN.out" 2>&1) &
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
side() { echo "$ROOT/sysfile/$(echo "$1" | tr '/\\:' '___')$2"; }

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
    threads=$(sed -n 's/^Threads:[[:space:]]*//p' "/proc/$pid/status")
    fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
    cpu=$(awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$pid/stat")
    conns=$(ss -Htn state established "( sport = :$UPLOAD )" | wc -l)
    logb=$(cat "$ROOT"/log/distnode/distserver.log* 2>/dev/null | wc -c)
    echo "$((SECONDS - T0)),$rss,$fds,$threads,$cpu,$conns,$logb" >> "$CSV"
}
(while :; do sample; sleep 10; done) &
BACKGROUND+=($!)

# Each background loop takes its own children with it when it is stopped.
LOOP_TRAP='trap "kill \$(jobs -p) 2>/dev/null; exit 0" TERM'
cid_of() { "$CID" "$1" 2>/dev/null | sed -n "s/^CID=\([0-9A-F]*\) .*/\1/p"; }

# ---- peers ------------------------------------------------------------------------------
# Whole downloads checked against the BCIDs of the film's .xcid, one after another.
(eval "$LOOP_TRAP"; while :; do
    f=${FILM_LIST[RANDOM % ${#FILM_LIST[@]}]}
    [ -f "$f" ] || continue
    out=$ROOT/dl/get.$BASHPID
    if timeout 120 "$PEER" get 127.0.0.1:$UPLOAD "${GCID[$f]}" "${SIZE[$f]}" -o "$out" \
        --xcid "$(side "$f" .xcid)" --timeout-ms 20000 > "$out.log" 2>&1; then
        echo ok >> "$OUT/verified"
    elif grep -q "does not match\|differs from" "$out.log"; then
        echo "$f" >> "$OUT/corrupt"; cp "$out.log" "$OUT/corrupt.$(date +%s).log"
    else
        echo failed >> "$OUT/get-failed"
    fi
    rm -f "$out"
done) &
BACKGROUND+=($!)
# Load peers: random films, packet sizes and peer counts; a third vanish mid-transfer (SIGKILL:
# their sockets close with data unread, so the server sees resets).
(eval "$LOOP_TRAP"; while :; do
    while [ "$(jobs -pr | wc -l)" -ge "$LOADERS" ]; do sleep 0.5; done
    f=${FILM_LIST[RANDOM % ${#FILM_LIST[@]}]}
    packets=(16384 65536 262144)
    if [ $((RANDOM % 3)) -eq 0 ]; then life="-s KILL 0.$((RANDOM % 9 + 1))"; else life=300; fi
    timeout $life "$PEER" load 127.0.0.1:$UPLOAD "${GCID[$f]}" "${SIZE[$f]}" \
        --peers $((1 + RANDOM % 16)) --rounds $((1 + RANDOM % 3)) \
        --packet "${packets[RANDOM % 3]}" --pipeline $((1 + RANDOM % 4)) --timeout-ms 20000 \
        > /dev/null 2>&1 &
    sleep 0.2
done) 2> /dev/null &
BACKGROUND+=($!)

# ---- admin clients ----------------------------------------------------------------------
(eval "$LOOP_TRAP"; while :; do
    f=${FILM_LIST[RANDOM % ${#FILM_LIST[@]}]}
    cid=$(cid_of "$f")
    $CTL list > /dev/null 2>&1 || echo "list $?" >> "$OUT/admin-failed"
    [ -n "$cid" ] && $CTL query "$cid" "${SIZE[$f]}" > /dev/null 2>&1
    [ -n "$cid" ] && $CTL status "$cid" "${SIZE[$f]}" --priority $((RANDOM % 3)) > /dev/null 2>&1
    case $((RANDOM % 20)) in
        0)  # a churn film handed over to be collected
            p=$ROOT/films/churn/hand$RANDOM.rmvb
            head -c $((1048576 + RANDOM)) /dev/urandom > "$p" && $CTL publish "$p" > /dev/null 2>&1
            note "publish $p: $?" ;;
        1)  c=$(ls "$ROOT"/films/churn/*.rmvb 2>/dev/null | shuf -n 1)
            [ -n "$c" ] && u=$(cid_of "$c") &&
                [ -n "$u" ] && $CTL unpublish "$u" "$(stat -c %s "$c")" > /dev/null 2>&1
            note "unpublish $c" ;;
    esac
    sleep 1
done) &
BACKGROUND+=($!)

# ---- files changing, re-scans -------------------------------------------------------------
(eval "$LOOP_TRAP"; n=0; while :; do
    sleep 20
    n=$((n + 1))
    d=$ROOT/films/churn
    case $((n % 5)) in
        0) head -c $((1048576 + RANDOM * 16)) /dev/urandom > "$d/new$n.rmvb"; note "add new$n" ;;
        1) c=$(ls "$d"/*.rmvb 2>/dev/null | shuf -n 1); [ -n "$c" ] &&
               head -c 300000 /dev/urandom >> "$c" && note "grow $c" ;;
        2) c=$(ls "$d"/*.rmvb 2>/dev/null | shuf -n 1); [ -n "$c" ] &&
               truncate -s 500000 "$c" && note "truncate $c" ;;
        3) c=$(ls "$d"/*.rmvb 2>/dev/null | shuf -n 1); [ -n "$c" ] &&
               mv "$c" "$d/renamed$n.rmvb" && note "rename $c" ;;
        4) c=$(ls "$d"/*.rmvb 2>/dev/null | shuf -n 1); [ -n "$c" ] && rm -f "$c" &&
               note "remove $c" ;;
    esac
    [ $((n % 6)) -eq 0 ] && $TOOLS/tools/distctl/distctl --timeout 5 scan --max-wait 60 \
        > /dev/null 2>&1 && note "scan asked"
done) &
BACKGROUND+=($!)

# ---- hubs away and back, statistics directory unwritable -----------------------------------
(while :; do
    sleep $((60 + RANDOM % 60)); kill -USR1 "$HUBS_PID"; note "hubs away"
    sleep $((20 + RANDOM % 40)); kill -USR2 "$HUBS_PID"; note "hubs back"
done) &
BACKGROUND+=($!)
(sleep $((SOAK_MINUTES * 20)); mv "$ROOT/stat" "$ROOT/stat.away" && : > "$ROOT/stat" &&
    note "stat unwritable"; sleep 60; rm -f "$ROOT/stat"; mv "$ROOT/stat.away" "$ROOT/stat";
    note "stat writable") &
BACKGROUND+=($!)

# ---- chaos ------------------------------------------------------------------------------
KILLS=0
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
if [ "$CHAOS" = 1 ]; then
    (eval "$LOOP_TRAP"; while :; do
        sleep $((20 + RANDOM % (SOAK_MINUTES * 60 / 12)))
        pid=$(cat "$OUT/node.pid")
        # Films already indexed must not be hashed again by the next start.
        indexed=$(ls "$ROOT"/sysfile/*.idx 2>/dev/null | wc -l)
        before=$(grep -c "successfully create seedfile index" "$LOG" 2>/dev/null)
        kill -KILL "$pid"
        while alive "$pid"; do sleep 0.05; done
        note "SIGKILL $pid ($indexed indexed)"
        echo kill >> "$OUT/kills"
        check_after_kill || echo torn >> "$OUT/torn"
        ls "$ROOT"/films/film*.rmvb | wc -l > "$OUT/films.now"
        start_node
        t=$(wait_served 120) || { note "not served again"; echo unserved >> "$OUT/unserved"; }
        note "restarted $(cat "$OUT/node.pid"), served after ${t}s"
        echo "$t" >> "$OUT/restart-seconds"
        after=$(grep -c "successfully create seedfile index" "$LOG" 2>/dev/null)
        rehashed=$(grep "successfully create seedfile index" "$LOG" | tail -n $((after - before)) |
            grep -c "films/film")
        [ "$rehashed" -gt 0 ] && echo "$rehashed" >> "$OUT/rehashed"
        [ "$(cat "$OUT/films.now")" -eq "$FILMS" ] || echo lost >> "$OUT/lost"
    done) &
    BACKGROUND+=($!)
fi

# ---- the run, then a pause, then the stop -------------------------------------------------
sleep $((SOAK_MINUTES * 60))
for p in "${BACKGROUND[@]:1}"; do kill "$p" 2>/dev/null; done
kill -USR2 "$HUBS_PID"
note "load paused"
sleep 40
sample
kill "${BACKGROUND[0]}" 2>/dev/null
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
echo "soak: $SOAK_MINUTES min, $FILMS films, CHAOS=$CHAOS, out $OUT"
grep received "$OUT/hubs.out"
PASS=yes
rule() { printf '%-5s %s\n' "$1" "$2"; [ "$1" = ok ] || PASS=no; }

# Resident memory after minute 5 (or after the first half of shorter runs), within one run.
from=$(( SOAK_MINUTES >= 10 ? 300 : SOAK_MINUTES * 30 ))
read -r base top < <(awk -F, -v from="$from" 'NR > 1 && $1 >= from {
    if (!b) b = $2; if ($2 > t) t = $2 } END { print b + 0, t + 0 }' "$CSV")
growth=$(awk -v b="$base" -v t="$top" 'BEGIN { printf "%.1f", b ? (t - b) * 100 / b : 0 }')
if ldd "$NODE" 2>/dev/null | grep -q libasan; then
    # The sanitizer's allocator holds freed memory back (its quarantine) until a fixed size:
    # resident memory says nothing of leaks there; LeakSanitizer's report at the stop does.
    echo "info  resident memory: $base kB at ${from}s, at most $top kB afterwards (+$growth %; sanitizer build, no rule)"
elif [ "$CHAOS" = 1 ] || [ "$SOAK_MINUTES" -lt 10 ]; then
    echo "info  resident memory: $base kB at ${from}s, at most $top kB afterwards (+$growth %; no rule for runs with restarts or under 10 min)"
else
    awk -v g="$growth" 'BEGIN { exit !(g <= 5) }' && r=ok || r=FAIL
    rule $r "resident memory: $base kB at ${from}s, at most $top kB afterwards (+$growth %, limit 5 %)"
fi

# Descriptors and threads after the load paused, against the first sample (before any load).
read -r fd0 th0 < <(awk -F, 'NR == 2 { print $3, $4 }' "$CSV")
read -r fd1 th1 < <(tail -1 "$CSV" | awk -F, '{ print $3, $4 }')
[ "$th1" -le "$th0" ] && [ "$fd1" -le $((fd0 + FILMS + 10)) ] && r=ok || r=FAIL
rule $r "descriptors $fd0 -> $fd1 (open films allowed), threads $th0 -> $th1 after the pause"

v=$(count "$OUT/verified"); c=$(count "$OUT/corrupt"); g=$(count "$OUT/get-failed")
[ "$c" -eq 0 ] && [ "$v" -gt 0 ] && r=ok || r=FAIL
rule $r "downloads checked against their BCIDs: $v whole, $c corrupt, $g cut short"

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

left=$(find "$ROOT" -name '*.tmp.*.*' | wc -l)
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
    [ "$(count "$OUT/lost")" -eq 0 ] && r=ok || r=FAIL
    rule $r "starts that found a seed file missing: $(count "$OUT/lost")"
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
