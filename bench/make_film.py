#!/usr/bin/env python3
"""Writes a RealMedia-shaped film for the indexing comparisons: .RMF and PROP headers, a random
body, a 4 KiB index. Usage: make_film.py PATH [SIZE_IN_BYTES, default 1 GiB]"""
import os
import struct
import sys

path = sys.argv[1]
total = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 30
index_size = 4096
headers = 18 + 50
index_offset = total - index_size
if index_offset <= headers:
    sys.exit("make_film.py: %d bytes leave no room for a body" % total)
with open(path, "wb") as f:
    f.write(b".RMF" + struct.pack(">IHII", 18, 0, 0, 1))
    f.write(b"PROP" + struct.pack(">IHIIIIIIIIIHH", 50, 0, 8000000, 4000000, 1400, 1000,
                                  700000, 5400000, 3000, index_offset, headers, 2, 0))
    left = index_offset - headers
    while left > 0:
        n = min(left, 1 << 24)
        f.write(os.urandom(n))
        left -= n
    f.write(b"INDX" + struct.pack(">I", index_size) + bytes(index_size - 8))
