#!/usr/bin/env python3
"""Builds a tar archive for tindrel's extraction tests.

  make_tar.py OUT FORMAT COMPRESSION ENTRY...

FORMAT is ustar, pax or gnu; COMPRESSION is bz2 or none. Each ENTRY is
KIND:NAME[:VALUE] with KIND f (regular file, VALUE its content), F
(regular file of VALUE pseudo-random bytes, the same on every run), d
(directory), l (symbolic link to VALUE) or h (hard link to VALUE). Names are
stored exactly as given, "../" and leading "/" included.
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
