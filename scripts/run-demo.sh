#!/usr/bin/env bash
# Installs the dependencies, builds a release distnode and the operator tools (distpeer, distcid,
# distctl), lays out a demo runtime tree under ./demo and runs distnode there. Once the server is
# up it prints a ready command that downloads one demo file as a peer would, and one that lists
# the server's files through the admin port. Ctrl-C stops the server cleanly, and the script exits
# with the server's status.
# The demo configuration (demo/conf/distserver.conf and demo/conf/distfiles.conf) is written only
# when it is missing: edit it freely, or delete it to have it written afresh.
#   DEMO_UPLOAD_PORT / DEMO_ADMIN_PORT set the two configurable ports (default 8000 / 3078) when
#   the configuration is written; afterwards the ports are those in demo/conf/distserver.conf.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh

upload_port=${DEMO_UPLOAD_PORT:-8000}
admin_port=${DEMO_ADMIN_PORT:-3078}

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release --target distnode distpeer distcid distctl -j "$(nproc)"

demo=$root/demo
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
cp conf/log4c_distserver.properties "$demo/conf/"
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
CONF
  echo "wrote $conf"
else
  echo "keeping $conf (delete it to have the demo's settings written afresh)"
  upload_port=$(conf_value "$conf" distserver.upload.server.port 8000)
  admin_port=$(conf_value "$conf" distserver.admin.server.port 3078)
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

sample=$demo/seeds/demo-file-1.bin
gcid=$("$demo/bin/distcid" "$sample" | sed -n 's/.*GCID=\([0-9A-F]*\).*/\1/p')
size=$(stat -c %s "$sample")
cat <<READY

==== distnode is up. In another terminal, try: =================================================
  # download demo-file-1.bin from the upload port, as a peer does:
  $demo/bin/distpeer get 127.0.0.1:$upload_port $gcid $size -o /tmp/demo-file-1.bin
  # list the files through the admin port:
  $demo/bin/distctl --port $admin_port list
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
