#!/usr/bin/env bash
# Indexing new films on every core against md5sum, side by side in one hyperfine run each:
#  1. warm: FILMS new films of SIZE bytes (8 of 1 GiB by default) indexed with their .md5 check
#     (distcid --index --md5 over the directory, as the server's start-up does it) against
#     md5sum over the same files one after another, all in the page cache;
#  2. cold: one film indexed (with and without its .md5 check) against cat FILM > /dev/null, with
#     the page cache dropped before every run (needs root).
# Prints the load average before and after: the machine may be shared, the ratios are what count.
# Usage: [FILMS=n] [SIZE=bytes] [RUNS=n] [COLD_RUNS=n] bench/distcid_index_vs_md5sum.sh \
#            [path/to/distcid] [hyperfine options...]
set -euo pipefail
distcid=$(realpath "${1:-build/tools/distcid/distcid}")
shift || true
films=${FILMS:-8}
size=${SIZE:-1073741824}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/films" "$work/one"

for i in $(seq 1 "$films"); do
  "$(dirname "$0")/make_film.py" "$work/films/film$i.rm" "$size" &
done
wait
(cd "$work/films" && for f in *.rm; do md5sum "$f" > "$f.md5"; done)
ln "$work/films/film1.rm" "$work/one/film1.rm"
ln "$work/films/film1.rm.md5" "$work/one/film1.rm.md5"
all_films=$(ls "$work"/films/*.rm | tr '\n' ' ')

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
hyperfine --warmup 1 --runs "${RUNS:-5}" "$@" \
  -n "md5sum, $films films one after another" "md5sum $all_films" \
  -n "distcid --index --md5, $films new films" \
  "rm -rf $work/sys && $distcid --index --md5 $work/sys $work/films"
echo "load average between: $(cut -d' ' -f1-3 /proc/loadavg)"

drop='sync; echo 3 > /proc/sys/vm/drop_caches'
hyperfine --runs "${COLD_RUNS:-5}" "$@" \
  -n "cat FILM (cold)" --prepare "$drop" "cat $work/one/film1.rm > /dev/null" \
  -n "distcid --index, one new film (cold)" --prepare "rm -rf $work/sys1; $drop" \
  "$distcid --index $work/sys1 $work/one" \
  -n "distcid --index --md5, one new film (cold)" --prepare "rm -rf $work/sys1; $drop" \
  "$distcid --index --md5 $work/sys1 $work/one"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
