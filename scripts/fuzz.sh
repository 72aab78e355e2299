#!/usr/bin/env bash
# Builds the fuzz targets for libFuzzer with Debian's clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on every library) in build-fuzz/, then runs them one after the other.
#
#   scripts/fuzz.sh [seconds per target (default 600)] [target...]   (default: every target)
#
# Each target starts from its checked-in seed corpus (fuzz/corpus/<target>) plus what earlier
# runs added (build-fuzz/fuzz-corpus/<target>, kept between runs). A crash leaves its input in
# build-fuzz/fuzz-artifacts/ and stops the script. The last line of each target's output is the
# summary: executions, coverage (cov: edges, ft: features) and corpus size.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
if ! command -v clang++ >/dev/null; then
  echo "clang++ is needed: apt-get install clang" >&2
  exit 2
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTARN_FUZZ=ON -DTARN_BUILD_TESTS=OFF \
  -DTARN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
mkdir -p build-fuzz/fuzz-artifacts build-fuzz/fuzz-logs
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/fuzz-corpus/$t"
  log=build-fuzz/fuzz-logs/$t.log
  # One job on a shared machine; nice keeps the fuzzer from crowding out everything else.
  nice -n 19 "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/fuzz-artifacts/$t-" "build-fuzz/fuzz-corpus/$t" "fuzz/corpus/$t" \
    >"$log" 2>&1 || { tail -40 "$log"; exit 1; }
  done_line=$(grep -E '^#[0-9]+.*DONE' "$log" | tail -1)
  echo "$t: ${seconds}s ${done_line}"
done
