#!/usr/bin/env python3
# Writes the template's two binary files, textures/block.png and sounds/ping.wav, beside
# this script. Run it again only to change them; the files it writes are kept in the tree.
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

BORDER = (110, 110, 120)
FILL = (150, 150, 158)
CYAN = (90, 220, 230)
CORE = (220, 255, 255)


def pixel(x, y):
    if x in (0, 15) or y in (0, 15):
        return BORDER
    if 6 <= x <= 9 and 6 <= y <= 9:
        return CORE
    if 4 <= x <= 11 and 4 <= y <= 11:
        return CYAN
    return FILL


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def block_png():
    rows = b""
    for y in range(16):
        rows += b"\x00"  # filter type 0 on every row
        for x in range(16):
            rows += bytes(pixel(x, y)) + b"\xff"
    packer = zlib.compressobj(9, zlib.DEFLATED, 15)
    idat = packer.compress(rows) + packer.flush()
    ihdr = struct.pack(">IIBBBBB", 16, 16, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


RATE = 22050
SAMPLES = 2646


def sample(n):
    fade = 1.0 - n / 2646.0
    return int(0.6 * 32767.0 * math.sin(2.0 * math.pi * 880.0 * n / 22050.0) * (fade * fade))


def ping_wav():
    data = b"".join(struct.pack("<h", sample(n)) for n in range(SAMPLES))
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(data))
    return header + data


def main():
    for path, data in (("textures/block.png", block_png()), ("sounds/ping.wav", ping_wav())):
        with open(os.path.join(HERE, path), "wb") as f:
            f.write(data)
        print(f"{path}: {len(data)} bytes")


if __name__ == "__main__":
    main()
