#!/usr/bin/python3
"""Joins PNG pictures into one Windows icon file: make_icon.py OUT.ico IN.png...

Each picture becomes one entry stored as PNG, as icon files allow since Windows Vista.
The build runs this for the Windows edition's icon.
"""

import os
import struct
import sys


def png_size(data, name):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit(f"{name}: not a PNG picture")
    return struct.unpack(">II", data[16:24])


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: make_icon.py OUT.ico IN.png...")
    pictures = []
    for name in sys.argv[2:]:
        with open(name, "rb") as f:
            data = f.read()
        width, height = png_size(data, name)
        if width > 256 or height > 256:
            sys.exit(f"{name}: an icon entry is at most 256 pixels wide and high")
        pictures.append((width, height, data))
    header = struct.pack("<HHH", 0, 1, len(pictures))
    offset = len(header) + 16 * len(pictures)
    entries = b""
    for width, height, data in pictures:
        # 256 is written as 0; colour count 0 and 32 bits per pixel.
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1] + ".tmp", "wb") as f:
        f.write(header + entries + b"".join(p[2] for p in pictures))
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])


if __name__ == "__main__":
    main()
