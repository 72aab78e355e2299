#!/usr/bin/env bash
# Identifying a new file is bound by one read pass: compares distcid with sha1sum (CID, GCID and
# BCIDs) and with md5sum (.vodmd5, and a whole new film indexed as the server's start-up does it,
# with and without its .md5 check) on the same 1 GiB film in the page cache, side by side in one
# hyperfine run. Usage: [RUNS=n] bench/distcid_vs_coreutils.sh [path/to/distcid] [hyperfine options...]
set -euo pipefail
distcid=$(realpath "${1:-build/tools/distcid/distcid}")
shift || true
work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/films"
film=$work/films/film.rm

# A RealMedia film of 1 GiB: .RMF and PROP headers, a random body, a 4 KiB index.
python3 - "$film" <<'PY'
import os, struct, sys
total = 1 << 30
index_size = 4096
headers = 18 + 50
index_offset = total - index_size
with open(sys.argv[1], "wb") as f:
    f.write(b".RMF" + struct.pack(">IHII", 18, 0, 0, 1))
    f.write(b"PROP" + struct.pack(">IHIIIIIIIIIHH", 50, 0, 8000000, 4000000, 1400, 1000,
                                  700000, 5400000, 3000, index_offset, headers, 2, 0))
    left = index_offset - headers
    while left > 0:
        n = min(left, 1 << 24)
        f.write(os.urandom(n))
        left -= n
    f.write(b"INDX" + struct.pack(">I", index_size) + bytes(index_size - 8))
PY
(cd "$work/films" && md5sum film.rm > film.rm.md5)

hyperfine --warmup 2 --runs "${RUNS:-10}" "$@" \
  -n sha1sum "sha1sum $film" \
  -n "distcid (CID, GCID, BCIDs)" "$distcid $film" \
  -n md5sum "md5sum $film" \
  -n "distcid --vodmd5" "$distcid --vodmd5 $work/film.vodmd5 $film" \
  -n "new film indexed" "rm -rf $work/sys && $distcid --index $work/sys $work/films" \
  -n "new film indexed, .md5 checked" "rm -rf $work/sys && $distcid --index --md5 $work/sys $work/films"
