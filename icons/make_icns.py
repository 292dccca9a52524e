#!/usr/bin/env python3
"""Writes an Apple .icns file from PNG images: make_icns.py OUT TYPE=FILE...

Each TYPE is a four-character icns element type whose payload is PNG data
(ic07 128, ic08 256, ic09 512, ic10 1024, ic11 32, ic12 64, ic13 256, ic14 512).
"""
import struct
import sys


def main(argv):
    out, pairs = argv[1], argv[2:]
    body = b""
    for pair in pairs:
        kind, path = pair.split("=", 1)
        if len(kind) != 4:
            raise SystemExit(f"bad element type {kind!r}")
        with open(path, "rb") as f:
            data = f.read()
        if not data.startswith(b"\x89PNG\r\n\x1a\n"):
            raise SystemExit(f"{path} is not a PNG file")
        body += kind.encode("ascii") + struct.pack(">I", 8 + len(data)) + data
    with open(out, "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)


if __name__ == "__main__":
    main(sys.argv)
