#!/usr/bin/env bash
# Installs the dependencies, builds a release distnode and the operator tools (distpeer, distcid,
# distctl), lays out a demo runtime tree under ./demo and runs distnode there. Once the server is
# up it prints a ready command that downloads one demo file as a peer would, and one that lists
# the server's files through the admin port. Ctrl-C stops the server cleanly, and the script exits
# with the server's status. The console shows the server's warnings and errors less those that
# only say the demo runs without central servers, MD5 files or an update service (one line of the
# script says which central servers are off); everything stays in demo/log/distnode/.
# The demo configuration (demo/conf/distserver.conf and demo/conf/distfiles.conf) is written only
# when it is missing: edit it freely, or delete it to have it written afresh.
#   DEMO_UPLOAD_PORT / DEMO_ADMIN_PORT set the two configurable ports (default 8000 / 3078) when
#   the configuration is written; afterwards the ports are those in demo/conf/distserver.conf.
#   DEMO_METRICS_PORT likewise sets the loopback port of the status page and /metrics (9352).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
demo=$root/demo
mkdir -p "$demo"

# One demo at a time: a second one would find the ports taken and the running binary busy. The
# lock is held by this script and the server it starts, and goes with them.
exec 9>>"$demo/.run-demo.lock"
if ! flock -n 9; then
  echo "a demo already runs in $demo (script pid $(cat "$demo/.run-demo.pid" 2>/dev/null ||
    echo unknown)): stop it with Ctrl-C in its terminal, or use it as it is" >&2
  exit 1
fi
echo $$ >"$demo/.run-demo.pid"

scripts/deps.sh

upload_port=${DEMO_UPLOAD_PORT:-8000}
admin_port=${DEMO_ADMIN_PORT:-3078}
metrics_port=${DEMO_METRICS_PORT:-9352}

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release --target distnode distpeer distcid distctl -j "$(nproc)"

for dir in bin conf dat stat sysfile seedfilelist sessionlog db seeds pub scm; do
  mkdir -p "$demo/$dir"
done
cp build-release/src/distserver/app/programs/distnode "$demo/bin/distnode"
for tool in distpeer distcid distctl; do
  cp "build-release/tools/$tool/$tool" "$demo/bin/$tool"
done

# A few files to serve, made once.
for i in 1 2 3; do
  f=$demo/seeds/demo-file-$i.bin
  [ -f "$f" ] || head -c $((i * 1024 * 1024)) /dev/urandom >"$f"
done

# The first uncommented occurrence of a key in a configuration file, or the default.
conf_value() {
  local value
  value=$(sed -n "s/^[[:space:]]*$2[[:space:]]*=[[:space:]]*//p" "$1" | head -n 1)
  echo "${value:-$3}"
}

# The samples with every key at its default, then the demo's own values (the first
# uncommented occurrence of a key wins). The collect directory is a seed directory too, so that
# what the demo collects stays in the catalogue across passes and restarts.
# The sample logging, with a console that leaves to the log file what is no fault here (the
# later occurrence of a key wins).
cp conf/log4c_distserver.properties "$demo/conf/"
cat >>"$demo/conf/log4c_distserver.properties" <<'LOG'

## ---- demo console (written by scripts/run-demo.sh at every run) ----------------------------
# Warnings and errors only, and not those that follow from what the demo leaves out: central
# servers (the script says once which are off), the update service, MD5 and identity files,
# finishing statistics. They stay in the log file at their level and text.
log4cplus.appender.STDOUT.Threshold=WARN
log4cplus.logger.TimeUpdateHandler=INFO, FILE, STDOUT
log4cplus.logger.PingThread=INFO, FILE, STDOUT
log4cplus.appender.STDOUT.filters.5=log4cplus::spi::StringMatchFilter
log4cplus.appender.STDOUT.filters.5.StringToMatch=OpenService TarnDistServerUpdate
log4cplus.appender.STDOUT.filters.5.AcceptOnMatch=false
log4cplus.appender.STDOUT.filters.6=log4cplus::spi::StringMatchFilter
log4cplus.appender.STDOUT.filters.6.StringToMatch=failed to fetch internal ip
log4cplus.appender.STDOUT.filters.6.AcceptOnMatch=false
log4cplus.appender.STDOUT.filters.7=log4cplus::spi::StringMatchFilter
log4cplus.appender.STDOUT.filters.7.StringToMatch=errno=111
log4cplus.appender.STDOUT.filters.7.AcceptOnMatch=false
log4cplus.appender.STDOUT.filters.8=log4cplus::spi::StringMatchFilter
log4cplus.appender.STDOUT.filters.8.StringToMatch=failed to read md5sum
log4cplus.appender.STDOUT.filters.8.AcceptOnMatch=false
log4cplus.appender.STDOUT.filters.9=log4cplus::spi::StringMatchFilter
log4cplus.appender.STDOUT.filters.9.StringToMatch=can not get server_id_key
log4cplus.appender.STDOUT.filters.9.AcceptOnMatch=false
log4cplus.appender.STDOUT.filters.10=log4cplus::spi::StringMatchFilter
log4cplus.appender.STDOUT.filters.10.StringToMatch=finishing stat filename is empty!
log4cplus.appender.STDOUT.filters.10.AcceptOnMatch=false
log4cplus.appender.STDOUT.filters.11=log4cplus::spi::StringMatchFilter
log4cplus.appender.STDOUT.filters.11.StringToMatch=filepath is: 
log4cplus.appender.STDOUT.filters.11.AcceptOnMatch=false
log4cplus.appender.STDOUT.filters.12=log4cplus::spi::StringMatchFilter
log4cplus.appender.STDOUT.filters.12.StringToMatch=can not connect to
log4cplus.appender.STDOUT.filters.12.AcceptOnMatch=false
log4cplus.appender.STDOUT.filters.13=log4cplus::spi::StringMatchFilter
log4cplus.appender.STDOUT.filters.13.StringToMatch=server id key is null
log4cplus.appender.STDOUT.filters.13.AcceptOnMatch=false
LOG
conf=$demo/conf/distserver.conf
if [ ! -f "$conf" ]; then
  cp conf/distserver.conf "$conf"
  cat >>"$conf" <<CONF

## ---- demo settings (written once by scripts/run-demo.sh; your edits are kept) -------------
distserver.upload.server.port=$upload_port
distserver.admin.server.port=$admin_port
distserver.seedfile.dir.list=$demo/seeds;$demo/pub
distserver.seedfile.collect.pub.dir.list=$demo/pub
distserver.load.only.media.file=0
distserver.metrics.port=$metrics_port
CONF
  echo "wrote $conf"
else
  echo "keeping $conf (delete it to have the demo's settings written afresh)"
  upload_port=$(conf_value "$conf" distserver.upload.server.port 8000)
  admin_port=$(conf_value "$conf" distserver.admin.server.port 3078)
  if ! grep -q '^[[:space:]]*distserver\.metrics\.port[[:space:]]*=' "$conf"; then
    printf '\n## demo: the status page and /metrics (added by scripts/run-demo.sh)\n%s\n' \
      "distserver.metrics.port=$metrics_port" >>"$conf"
  fi
  metrics_port=$(conf_value "$conf" distserver.metrics.port 0)
  collect=$(conf_value "$conf" distserver.seedfile.collect.pub.dir.list "")
  case ";$(conf_value "$conf" distserver.seedfile.dir.list "");" in
    *";$collect;"* | *";$collect/;"*) ;;
    *) [ -z "$collect" ] ||
         echo "note: the collect directory $collect is not one of the seed directories: files" \
           "handed over with distctl publish are dropped at the next file list pass" ;;
  esac
fi
if [ ! -f "$demo/conf/distfiles.conf" ]; then
  cp conf/distfiles.conf "$demo/conf/distfiles.conf"
  printf '\n## demo: publish the demo seed directory\ndistfiles.pub.active=1\n' \
    >>"$demo/conf/distfiles.conf"
fi

# Keep the service manager's state inside the demo tree.
export TARN_SCM_DIR=$demo/scm
unset TARN_SCM_SERVICE
echo "demo tree: $demo  (upload port $upload_port, admin port $admin_port, monitor 127.0.0.1:7352)"
echo "log: $demo/log/distnode/distserver.log (the console shows warnings and errors only)"
echo "Ctrl-C stops the server."

# The server runs in the background of this script so that the commands can be printed once it
# answers; Ctrl-C reaches it through the trap (a background job of a script ignores SIGINT).
"$demo/bin/distnode" &
node=$!
trap 'kill -TERM "$node" 2>/dev/null || true' INT TERM
until "$demo/bin/distctl" --port "$admin_port" --timeout 1 list >/dev/null 2>&1; do
  if ! kill -0 "$node" 2>/dev/null; then
    wait "$node" || exit $?
    exit 1
  fi
  sleep 0.2
done

# The central servers the demo reports to, as configured; the demo serves peers without them.
off=()
for hub in "ping ping.server ping.server.port 3076" "tracker tracker.server tracker.server.port 3076" \
  "hub hub.server hub.server.port 3076" "phub phub.server phub.server.port 80" \
  "sts tel.sts.server sts.port 80"; do
  read -r name host_key port_key default_port <<<"$hub"
  host=$(conf_value "$conf" "distserver.$host_key" 127.0.0.1)
  port=$(conf_value "$conf" "distserver.$port_key" "$default_port")
  timeout 1 bash -c ": </dev/tcp/$host/$port" 2>/dev/null || off+=("$name $host:$port")
done
if [ ${#off[@]} -gt 0 ]; then
  echo "central servers off: $(IFS=,; echo "${off[*]}" | sed 's/,/, /g') (the demo serves peers" \
    "without them; their connection errors are in the log only)"
fi

if [ "$metrics_port" != 0 ]; then
  status_page="  # the status page in a browser on this host (and /metrics for a scraper):
  http://127.0.0.1:$metrics_port/"
else
  status_page="  # the status page is off: set distserver.metrics.port in $conf"
fi
sample=$demo/seeds/demo-file-1.bin
gcid=$("$demo/bin/distcid" "$sample" | sed -n 's/.*GCID=\([0-9A-F]*\).*/\1/p')
size=$(stat -c %s "$sample")
cat <<READY

==== distnode is up. In another terminal, try: =================================================
  # download demo-file-1.bin from the upload port, as a peer does:
  $demo/bin/distpeer get 127.0.0.1:$upload_port $gcid $size -o /tmp/demo-file-1.bin
  # list the files through the admin port:
  $demo/bin/distctl --port $admin_port list
$status_page
=================================================================================================

READY

# A wait that the trap interrupts returns 130 while the server is still stopping; wait again
# until it has ended. The shell keeps the status of a child it has reaped, so the last wait
# gives the server's own status even when the server ended between two waits.
while kill -0 "$node" 2>/dev/null; do
  wait "$node" || true
done
status=0
wait "$node" || status=$?
exit "$status"
