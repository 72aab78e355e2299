#!/bin/sh
# A film library larger than the server's memory: distnode against nginx (sendfile on), side by
# side, each in a memory cgroup that caps what it may hold, page cache included (MEMORY_MB), while
# peers ask random aligned ranges of many films, a few of them popular and most rarely asked for.
# The page cache is dropped before every run, so what is not asked for twice comes from the disk.
#
#   bench/library_vs_nginx.sh BUILD_DIR
#
# For each request size and peer count one row: throughput, the requests' latency p50 / p99
# (from a request's send to the last byte of its answer), the server's CPU time over the run
# (user + system from the kernel's accounting in /proc: all of distnode's threads, or nginx's
# master and workers), distnode's resident memory at its highest, anonymous and file-backed
# apart (RssAnon / RssFile of /proc/PID/status, sampled every 0.2 s), each cgroup's peak usage,
# and the disk's own limit: fio reading the same films with direct I/O, the same request size,
# as many requests in flight as there are peers and the same skew. Beside it the load average
# before the row and the CPU steal (vmstat) during it: the figures are only comparable between
# calls on a quiet machine.
#
# distpeer drives both servers with the same requests (`distpeer library`, seeded): every peer
# asks REQUESTS_MB of the library in ranges of the request size, SESSION ranges of one film
# per connection (a new connection, and for distnode a new hand-shake, per film), one request at
# a time (PIPELINE). Films are chosen with weight 1 / rank^SKEW.
#
# Needs root (network namespace, cgroups, dropping the page cache), nginx, fio and python3.
# Environment:
#   LIBRARY      (/var/tmp/distnode-library) where the films are made once, with random bytes,
#                and kept for later calls, with their index files (sysfile/) and list (films.list)
#   FILMS (32), FILM_MB (256): film i is FILM_MB MiB less i x 64 KiB, so that no two films are
#                of one size (as in a real library; the server files requests by size)
#   MEMORY_MB    (512) each server's cgroup limit (v1 memory.limit_in_bytes, v2 memory.max)
#   PEERS ("64 256"; empty: no server rows, only the READS), REQUEST_KB ("256 1024"),
#   REQUESTS_MB (2048, bytes asked per run, over all peers), SESSION (8), PIPELINE (1),
#   SKEW (1.0), SEED (1), FIO_SECONDS (10),
#   DISTNODE (the program to run; default the build's), RESULTS (a file that also gets the
#   table), PROFILE=PATH: one more distnode run per row under `perf record -g`
#   (PATH.REQUEST_KB.PEERS) and one of nginx (PATH.nginx.REQUEST_KB.PEERS).
#   READS ("": none; e.g. "map random willneed dontneed read"): after the rows, for each
#   request size, bench_LibraryReadBench in a cgroup of its own (same limit, cache dropped) with READ_THREADS
#   (5, distnode's send-file workers) threads taking REQUESTS_MB of the same requests in each of
#   these ways, one line each.
set -eu
. "$(cd "$(dirname "$0")" && pwd)/lib/distnode_bench.sh"
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
LIBRARY=${LIBRARY:-/var/tmp/distnode-library}
FILMS=${FILMS:-32}
FILM_MB=${FILM_MB:-256}
MEMORY_MB=${MEMORY_MB:-512}
PEERS=${PEERS-64 256}
REQUEST_KB=${REQUEST_KB:-256 1024}
REQUESTS_MB=${REQUESTS_MB:-2048}
SESSION=${SESSION:-8}
PIPELINE=${PIPELINE:-1}
SKEW=${SKEW:-1.0}
SEED=${SEED:-1}
FIO_SECONDS=${FIO_SECONDS:-10}

enter_netns "$0" "$@"
for tool in nginx fio python3; do
    command -v "$tool" > /dev/null || { echo "$0: needs $tool"; exit 1; }
done

# The library: made once, reused by every later call.
mkdir -p "$LIBRARY/films"
i=0
while [ "$i" -lt "$FILMS" ]; do
    film=$(printf "%s/films/film%02d.rmvb" "$LIBRARY" "$i")
    size=$((FILM_MB * 1048576 - i * 65536))
    if [ ! -f "$film" ] || [ "$(stat -c %s "$film")" -lt "$size" ]; then
        echo "making $film ($size bytes)"
        head -c "$size" /dev/urandom > "$film.part"
        mv "$film.part" "$film"
    elif [ "$(stat -c %s "$film")" -gt "$size" ]; then
        truncate -s "$size" "$film"
    fi
    i=$((i + 1))
done
LIST="$LIBRARY/films.list"
if [ ! -s "$LIST" ] || [ -n "$(find "$LIBRARY/films" -name '*.rmvb' -newer "$LIST")" ] ||
    [ "$(wc -l < "$LIST")" -ne "$FILMS" ]; then
    echo "indexing the library"
    rm -rf "$LIBRARY/sysfile"
    "$BUILD/tools/distcid/distcid" --index "$LIBRARY/sysfile" "$LIBRARY/films" \
        > "$LIBRARY/index.log" 2>&1 || { tail "$LIBRARY/index.log"; exit 1; }
    i=0
    while [ "$i" -lt "$FILMS" ]; do
        name=$(printf "film%02d.rmvb" "$i")
        idx=$(printf "%s/sysfile/%s.idx" "$LIBRARY" "$(echo "$LIBRARY/films/$name" | tr '/:\\' '___')")
        echo "$(sed -n 's/^GCID=//p' "$idx") $(stat -c %s "$LIBRARY/films/$name") /$name"
        i=$((i + 1))
    done > "$LIST.part"
    mv "$LIST.part" "$LIST"
fi

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/library-bench.XXXXXX")
CG_ROOT=/sys/fs/cgroup
NODE_PID=
CG_NODE=
CG_NGINX=
CG_READS=
cleanup() {
    [ -n "$NODE_PID" ] && kill "$NODE_PID" 2>/dev/null && wait "$NODE_PID" 2>/dev/null
    [ -f "$ROOT/nginx.pid" ] && kill "$(cat "$ROOT/nginx.pid")" 2>/dev/null && sleep 0.5
    for cg in $CG_NODE $CG_NGINX $CG_READS; do
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            rmdir "$cg" 2>/dev/null && break
            sleep 0.5
        done
    done
    rm -rf "$ROOT"
}
trap cleanup EXIT INT TERM

# A memory cgroup of MEMORY_MB, whose limit counts the page cache its processes bring in.
LIMIT=$((MEMORY_MB * 1048576))
make_cgroup() {
    if [ -f "$CG_ROOT/cgroup.controllers" ]; then
        grep -qw memory "$CG_ROOT/cgroup.subtree_control" ||
            echo +memory > "$CG_ROOT/cgroup.subtree_control"
        mkdir "$CG_ROOT/$1"
        echo "$LIMIT" > "$CG_ROOT/$1/memory.max"
        echo 0 > "$CG_ROOT/$1/memory.swap.max" 2>/dev/null || true
        echo "$CG_ROOT/$1"
    else
        mkdir "$CG_ROOT/memory/$1"
        echo "$LIMIT" > "$CG_ROOT/memory/$1/memory.limit_in_bytes"
        echo "$CG_ROOT/memory/$1"
    fi
}
# Peak usage of a cgroup since the last reset, in MiB, and its reset.
peak_file() {
    if [ -f "$1/memory.max_usage_in_bytes" ]; then echo "$1/memory.max_usage_in_bytes"; else echo "$1/memory.peak"; fi
}
reset_peak() { echo 0 > "$(peak_file "$1")" 2>/dev/null || true; }
peak_mb() { awk '{ printf "%.0f", $1 / 1048576 }' "$(peak_file "$1")" 2>/dev/null || echo "?"; }
CG_NODE=$(make_cgroup "library-bench-$$-distnode")
CG_NGINX=$(make_cgroup "library-bench-$$-nginx")

make_tree "$ROOT" "$BUILD" "$LIBRARY/films" 60000
# The index files name the films by path, so a copy serves for this call's server.
cp -r "$LIBRARY/sysfile" "$ROOT/sysfile"
echo "system.file.path=$ROOT/sysfile/" >> "$ROOT/conf/distserver.conf"

# Each server starts inside its cgroup, so that its children and its page cache are charged there.
sh -c 'echo $$ > "$1/cgroup.procs" && cd "$2" && exec ./distnode' sh "$CG_NODE" "$ROOT/bin" \
    > "$ROOT/distnode.out" 2>&1 &
NODE_PID=$!
sh -c 'echo $$ > "$1/cgroup.procs" && exec nginx -c "$2/nginx/nginx.conf" -p "$2/nginx"' sh \
    "$CG_NGINX" "$ROOT"
wait_for_node "$ROOT"
NGINX_PIDS=$(nginx_pids "$ROOT")

TICKS=$(getconf CLK_TCK)
drop_cache() {
    sync
    echo 3 > /proc/sys/vm/drop_caches
}
# Highest RssAnon and RssFile of a process (kB) while it is sampled, one line each 0.2 s.
sample_rss() {
    while :; do
        awk '/^RssAnon/ { a = $2 } /^RssFile/ { f = $2 } END { print a, f }' "/proc/$1/status"
        sleep 0.2
    done
}
PEER="$BUILD/tools/distpeer/distpeer"
FIO_FILES=$(ls "$LIBRARY"/films/film*.rmvb | head -n "$FILMS" | tr '\n' ':' | sed 's/:$//')
# fio's Zipf law needs an exponent other than 1.
FIO_SKEW=$(awk -v s="$SKEW" 'BEGIN { print (s == 1 ? 0.999 : s) }')
# One run of the load against a server: "MiB/s p50 p99 cpu_seconds" on standard output.
# run_load NAME PIDS DISTPEER-ARGUMENTS...
run_load() {
    name=$1 pids=$2
    shift 2
    drop_cache
    a=$(cpu_ticks "$pids")
    "$PEER" library "$@" > "$ROOT/run.out" 2> "$ROOT/run.err" ||
        { echo "$name: $(cat "$ROOT/run.out" "$ROOT/run.err")" >&2; exit 1; }
    b=$(cpu_ticks "$pids")
    echo "$name: $(cat "$ROOT/run.out")" >&2
    sed -n 's/.*aggregate=\([0-9.]*\) MiB\/s p50=\([0-9.]*\) ms p99=\([0-9.]*\) ms.*/\1 \2 \3/p' "$ROOT/run.out" |
        awk -v t=$((b - a)) -v hz="$TICKS" '{ printf "%s %s %s %.2f\n", $1, $2, $3, t / hz }'
}

SUMMARY="$ROOT/summary"
for kb in $REQUEST_KB; do
    for peers in $PEERS; do
        requests=$((REQUESTS_MB * 1024 / kb / peers))
        [ "$requests" -ge 1 ] || requests=1
        ARGS="--peers $peers --requests $requests --session $SESSION --packet $((kb * 1024)) --pipeline $PIPELINE --skew $SKEW --seed $SEED --timeout-ms 120000"
        load=$(cut -d' ' -f1-3 /proc/loadavg)
        echo "requests of $kb KiB, $peers peers, $requests requests each: load average $load" >&2
        vmstat 1 > "$ROOT/vmstat" &
        VMSTAT_PID=$!

        reset_peak "$CG_NODE"
        sample_rss "$NODE_PID" > "$ROOT/rss" &
        RSS_PID=$!
        node=$(run_load distnode "$NODE_PID" 127.0.0.1:18000 "$LIST" $ARGS)
        kill "$RSS_PID"
        wait "$RSS_PID" 2>/dev/null || true
        rss=$(awk '$1 > a { a = $1 } $2 > f { f = $2 } END { printf "%.0f / %.0f", a / 1024, f / 1024 }' "$ROOT/rss")
        node_peak=$(peak_mb "$CG_NODE")

        reset_peak "$CG_NGINX"
        nginx=$(run_load nginx "$NGINX_PIDS" 127.0.0.1:18080 "$LIST" --http $ARGS)
        nginx_peak=$(peak_mb "$CG_NGINX")

        disk=$(fio --name=disk --filename="$FIO_FILES" --rw=randread --bs="${kb}k" --direct=1 \
            --ioengine=libaio --iodepth="$peers" --runtime="$FIO_SECONDS" --time_based \
            --file_service_type="zipf:$FIO_SKEW" --output-format=json |
            python3 -c 'import json, sys
r = json.load(sys.stdin)["jobs"][0]["read"]
p = r["clat_ns"]["percentile"]
print("%.0f MiB/s, %.1f / %.1f" % (r["bw_bytes"] / 1048576, p["50.000000"] / 1e6, p["99.000000"] / 1e6))')
        kill "$VMSTAT_PID"
        wait "$VMSTAT_PID" 2>/dev/null || true
        steal=$(awk 'NR > 3 { s += $17; n++ } END { printf "%.0f %%", n ? s / n : 0 }' "$ROOT/vmstat")

        if [ -n "${PROFILE:-}" ]; then
            drop_cache
            perf record -q -g -p "$NODE_PID" -o "$PROFILE.$kb.$peers" 2> /dev/null &
            PERF_PID=$!
            sleep 0.5
            "$PEER" library 127.0.0.1:18000 "$LIST" $ARGS >&2
            kill -INT "$PERF_PID"
            wait "$PERF_PID" || true
            drop_cache
            perf record -q -g -p "$(echo $NGINX_PIDS | tr ' ' ',')" -o "$PROFILE.nginx.$kb.$peers" 2> /dev/null &
            PERF_PID=$!
            sleep 0.5
            "$PEER" library 127.0.0.1:18080 "$LIST" --http $ARGS >&2
            kill -INT "$PERF_PID"
            wait "$PERF_PID" || true
        fi

        echo "$node" "$nginx" | awk -v kb="$kb" -v peers="$peers" -v rss="$rss" -v np="$node_peak" \
            -v xp="$nginx_peak" -v disk="$disk" -v load="$load" -v steal="$steal" '{
            printf "| %d KiB | %d | %.0f | %.0f | %.2f | %.1f / %.1f | %.1f / %.1f | %.2f s | %.2f s | %s | %s / %s | %s | %s | %s |\n",
                kb, peers, $1, $5, ($5 > 0 ? $1 / $5 : 0), $2, $3, $6, $7, $4, $8, rss, np, xp, disk, load, steal
        }' >> "$SUMMARY"
    done
done
# The ways of taking the bytes out of the page cache, apart from any server.
if [ -n "${READS:-}" ]; then
    CG_READS=$(make_cgroup "library-bench-$$-reads")
    for kb in $REQUEST_KB; do
        for way in $READS; do
            drop_cache
            sh -c 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"' sh "$CG_READS" \
                "$BUILD/bench/bench_LibraryReadBench" "$way" "${READ_THREADS:-5}" \
                $((kb * 1024)) "$REQUESTS_MB" $(echo "$FIO_FILES" | tr ':' ' ') >> "$ROOT/reads"
        done
    done
fi
# The read-ahead of the library's device: a mapping's page fault reads this much around itself.
read_ahead_kb() {
    name=$(basename "$(findmnt -no SOURCE -T "$LIBRARY")")
    for f in "/sys/class/block/$name/queue/read_ahead_kb" "/sys/class/block/$name/../queue/read_ahead_kb"; do
        [ -f "$f" ] && { cat "$f"; return; }
    done
    echo "?"
}
{
    echo "Library: $FILMS films of about $FILM_MB MiB in $LIBRARY (device read-ahead $(read_ahead_kb) KiB), $MEMORY_MB MiB per server cgroup, $REQUESTS_MB MiB asked per run, $SESSION requests per connection, pipeline $PIPELINE, skew $SKEW, seed $SEED; $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
    if [ -f "$SUMMARY" ]; then
        echo "| Request | Peers | distnode MiB/s | nginx MiB/s | distnode / nginx | distnode p50 / p99 ms | nginx p50 / p99 ms | distnode CPU | nginx CPU | distnode RssAnon / RssFile MiB (highest) | cgroup peak distnode / nginx MiB | disk (fio, direct): MiB/s, p50 / p99 ms | load average before | steal |"
        echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
        cat "$SUMMARY"
    fi
    [ ! -f "$ROOT/reads" ] || cat "$ROOT/reads"
} | tee ${RESULTS:+"$RESULTS"}
