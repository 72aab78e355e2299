#!/usr/bin/env bash
# Installs what is needed, builds the Release and the sanitizer builds and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# Compiler cache entries are keyed on paths relative to the checkout, so that another clone of
# the tree (a CI run, a second work tree) reuses them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
jobs=$(nproc)
# The tests mostly wait (on sockets, timers and the programs they start): a Release run takes
# about a tenth of its duration in CPU time, so four run at once per core.
test_jobs=$((jobs * 4))
for variant in release asan; do
  dir=build-$variant
  extra=()
  [ "$variant" = asan ] && extra=(-DTARN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BUILD_BENCH=OFF)
  cmake -S . -B "$dir" "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs")
done
