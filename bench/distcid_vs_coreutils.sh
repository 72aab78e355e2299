#!/usr/bin/env bash
# Identifying a new file is bound by one read pass: compares distcid with sha1sum (CID, GCID and
# BCIDs) and with md5sum (.vodmd5, and a whole new film indexed as the server's start-up does it,
# with and without its .md5 check) on the same film (1 GiB unless SIZE says otherwise) in the page
# cache, side by side in one hyperfine run.
# Usage: [RUNS=n] [SIZE=bytes] bench/distcid_vs_coreutils.sh [path/to/distcid] [hyperfine options...]
set -euo pipefail
distcid=$(realpath "${1:-build/tools/distcid/distcid}")
shift || true
work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/films"
film=$work/films/film.rm

"$(dirname "$0")/make_film.py" "$film" "${SIZE:-1073741824}"
(cd "$work/films" && md5sum film.rm > film.rm.md5)

hyperfine --warmup 2 --runs "${RUNS:-10}" "$@" \
  -n sha1sum "sha1sum $film" \
  -n "distcid (CID, GCID, BCIDs)" "$distcid $film" \
  -n md5sum "md5sum $film" \
  -n "distcid --vodmd5" "$distcid --vodmd5 $work/film.vodmd5 $film" \
  -n "new film indexed" "rm -rf $work/sys && $distcid --index $work/sys $work/films" \
  -n "new film indexed, .md5 checked" "rm -rf $work/sys && $distcid --index --md5 $work/sys $work/films"
