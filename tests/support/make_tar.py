#!/usr/bin/env python3
"""Builds a tar archive for tindrel's extraction tests.

  make_tar.py OUT FORMAT COMPRESSION ENTRY...

FORMAT is ustar, pax or gnu; COMPRESSION is bz2 or none. Each ENTRY is
KIND:NAME[:VALUE] with KIND f (regular file, VALUE its content), F
(regular file of VALUE pseudo-random bytes, the same on every run), d
(directory), l (symbolic link to VALUE), h (hard link to VALUE) or s (a
sparse file in the PAX 1.0 layout GNU tar writes, pax format only: VALUE is
the size it claims, all of it a hole, or SIZE,DATA with DATA at its end).
Names are stored exactly as given, "../" and leading "/" included.
"""
import io
import random
import sys
import tarfile

out, fmt, comp = sys.argv[1:4]
format_ = {"ustar": tarfile.USTAR_FORMAT, "pax": tarfile.PAX_FORMAT, "gnu": tarfile.GNU_FORMAT}[fmt]
mode = "w:bz2" if comp == "bz2" else "w"
with tarfile.open(out, mode, format=format_) as tar:
    for spec in sys.argv[4:]:
        kind, name, *rest = spec.split(":", 2)
        value = rest[0] if rest else ""
        info = tarfile.TarInfo(name)
        info.mtime = 1700000000
        data = None
        if kind == "f":
            data = value.encode()
            info.size = len(data)
            info.mode = 0o644
        elif kind == "F":
            data = random.Random(name).randbytes(int(value))
            info.size = len(data)
            info.mode = 0o644
        elif kind == "s":
            claimed, _, tail = value.partition(",")
            claimed, tail = int(claimed), tail.encode()
            chunk = (claimed - len(tail), len(tail))
            sparse_map = ("1\n%d\n%d\n" % chunk).encode()
            sparse_map += b"\0" * (-len(sparse_map) % 512)
            data = sparse_map + tail
            info.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0",
                                "GNU.sparse.name": name, "GNU.sparse.realsize": str(claimed)}
            info.name = "GNUSparseFile.0/" + name.rsplit("/", 1)[-1]
            info.size = len(data)
            info.mode = 0o644
        elif kind == "d":
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
        elif kind == "l":
            info.type = tarfile.SYMTYPE
            info.linkname = value
        elif kind == "h":
            info.type = tarfile.LNKTYPE
            info.linkname = value
        else:
            sys.exit("unknown entry kind " + kind)
        tar.addfile(info, io.BytesIO(data) if data is not None else None)
