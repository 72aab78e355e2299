#!/usr/bin/env bash
# Installs the dependencies, builds a release distnode and the operator tools (distpeer, distcid,
# distctl), lays out a demo runtime tree under ./demo and runs distnode there. Once the server is
# up it prints a ready command that downloads one demo file as a peer would, and one that lists
# the server's files through the admin port. Ctrl-C stops the server cleanly.
#   DEMO_UPLOAD_PORT / DEMO_ADMIN_PORT change the two configurable ports (default 8000 / 3078).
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

# The samples with every key at its default, then the demo's own values (the first
# uncommented occurrence of a key wins).
cp conf/log4c_distserver.properties "$demo/conf/"
cp conf/distserver.conf "$demo/conf/distserver.conf"
cat >>"$demo/conf/distserver.conf" <<CONF

## ---- demo settings -------------------------------------------------------------------------
distserver.upload.server.port=$upload_port
distserver.admin.server.port=$admin_port
distserver.seedfile.dir.list=$demo/seeds
distserver.seedfile.collect.pub.dir.list=$demo/pub
distserver.load.only.media.file=0
CONF
cp conf/distfiles.conf "$demo/conf/distfiles.conf"
printf '\n## demo: publish the demo seed directory\ndistfiles.pub.active=1\n' >>"$demo/conf/distfiles.conf"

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

status=0
# The first wait returns when the trap ran; the second collects the server's exit status.
wait "$node" || status=$?
if kill -0 "$node" 2>/dev/null; then
  wait "$node" || status=$?
fi
exit "$status"
