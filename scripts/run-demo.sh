#!/usr/bin/env bash
# Installs the dependencies, builds a release distnode, lays out a demo runtime tree under
# ./demo and runs distnode in the foreground there. Ctrl-C stops it cleanly.
#   DEMO_UPLOAD_PORT / DEMO_ADMIN_PORT change the two configurable ports (default 8000 / 3078).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release --target distnode -j "$(nproc)"

demo=$root/demo
for dir in bin conf dat stat sysfile seedfilelist sessionlog db seeds scm; do
  mkdir -p "$demo/$dir"
done
cp build-release/src/distserver/app/programs/distnode "$demo/bin/distnode"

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
distserver.upload.server.port=${DEMO_UPLOAD_PORT:-8000}
distserver.admin.server.port=${DEMO_ADMIN_PORT:-3078}
distserver.seedfile.dir.list=$demo/seeds
distserver.load.only.media.file=0
CONF
cp conf/distfiles.conf "$demo/conf/distfiles.conf"
printf '\n## demo: publish the demo seed directory\ndistfiles.pub.active=1\n' >>"$demo/conf/distfiles.conf"

# Keep the service manager's state inside the demo tree.
export TARN_SCM_DIR=$demo/scm
unset TARN_SCM_SERVICE
echo "demo tree: $demo  (upload port ${DEMO_UPLOAD_PORT:-8000}, admin port ${DEMO_ADMIN_PORT:-3078}, monitor 127.0.0.1:7352)"
echo "Ctrl-C stops the server."
exec "$demo/bin/distnode"
