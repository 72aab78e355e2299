# Sourced by the bench scripts that run distnode: the network namespace, a runtime tree with the
# settings of distnode and of nginx beside it (upload_vs_nginx.sh, library_vs_nginx.sh),
# distnode's start, and the servers' CPU time. POSIX sh; needs root for the namespace.

# Runs the calling script again in a network namespace of its own, so the fixed ports clash
# with nothing, and brings its loopback device up there: enter_netns SCRIPT ARGUMENTS...
enter_netns() {
    if [ -z "${TARN_BENCH_NETNS:-}" ]; then
        exec env TARN_BENCH_NETNS=1 unshare -n "$@"
    fi
    ip link set lo up
}

# A runtime tree for distnode (BUILD's, or DISTNODE) serving FILMS, and an nginx configuration
# serving the same directory with sendfile on: make_tree ROOT BUILD FILMS READ_TIMEOUT_MS.
# Settings one script alone needs are appended to ROOT/conf/distserver.conf by that script.
make_tree() {
    mkdir -p "$1/bin" "$1/conf" "$1/sessionlog" "$1/stat" "$1/dat" "$1/seedfilelist" "$1/nginx"
    cp "${DISTNODE:-$2/src/distserver/app/programs/distnode}" "$1/bin/distnode"
    chmod 755 "$1"
    cat > "$1/conf/distserver.conf" <<CONF
distserver.upload.server.port=18000
distserver.admin.server.port=13078
distserver.seedfile.dir.list=$3
distserver.peer.read.timeout.ms=$4
# The default total limit (588 MiB/s) would bind on loopback; nginx has none either.
distserver.upload.policy.total.speed.max.kb=0
# Every peer comes from 127.0.0.1, so the per-address limit would bind too.
distserver.max.connections.per.address=0
CONF
    echo "distfiles.pub.active=1" > "$1/conf/distfiles.conf"
    cat > "$1/conf/log4c_distserver.properties" <<CONF
log4cplus.rootLogger=WARN, FILE
log4cplus.logger.DistServerService=INFO
log4cplus.appender.FILE=log4cplus::FileAppender
log4cplus.appender.FILE.File=$1/distnode.log
log4cplus.appender.FILE.layout=log4cplus::PatternLayout
log4cplus.appender.FILE.layout.ConversionPattern=%m%n
CONF
    cat > "$1/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $1/nginx.pid;
error_log $1/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:18080;
        root $3;
    }
}
CONF
}

# Waits until the distnode started in ROOT says it runs; exits the script when it does not
# within five minutes: wait_for_node ROOT.
wait_for_node() {
    i=0
    until grep -q "TarnDistServer is running." "$1/distnode.log" 2>/dev/null; do
        i=$((i + 1))
        [ $i -lt 3000 ] || {
            echo "distnode did not start"
            tail "$1/distnode.out" "$1/distnode.log"
            exit 1
        }
        sleep 0.1
    done
}

# nginx's master and workers started from ROOT's configuration: nginx_pids ROOT.
nginx_pids() {
    echo "$(cat "$1/nginx.pid") $(ps -o pid= --ppid "$(cat "$1/nginx.pid")" | tr '\n' ' ')"
}

# CPU ticks (user + system, from the kernel's accounting) of the processes so far, all their
# threads counted: cpu_ticks "PIDS".
cpu_ticks() {
    for pid in $1; do cat "/proc/$pid/stat"; done |
        awk '{ sub(/.*\) /, ""); t += $12 + $13 } END { print t }'
}
