#!/usr/bin/env python3
"""Writes a gzip-compressed tar from a JSON list of entries, so tests can craft any package.

    make_package.py OUT.tar.gz '[{"name": "a", "type": "file", "data": "x", "mode": 420}, ...]'
    make_package.py OUT_DIR '{"case": [entries...], ...}'   one OUT_DIR/case.tar.gz each

type: file (default), dir, symlink (target), hardlink (target), fifo, chr.
"""
import io
import json
import sys
import tarfile

KINDS = {
    "file": tarfile.REGTYPE,
    "dir": tarfile.DIRTYPE,
    "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE,
    "fifo": tarfile.FIFOTYPE,
    "chr": tarfile.CHRTYPE,
}


def write(out, entries):
    with tarfile.open(out, "w:gz") as tar:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.type = KINDS[e.get("type", "file")]
            info.mode = e.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
            info.mtime = 1764000000
            data = e.get("data", "").encode()
            if info.type in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                info.linkname = e["target"]
            if info.type == tarfile.REGTYPE:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            else:
                tar.addfile(info)


def main(out, text):
    given = json.loads(text)
    if isinstance(given, dict):
        for name, entries in given.items():
            write(f"{out}/{name}.tar.gz", entries)
    else:
        write(out, given)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
