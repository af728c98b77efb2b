#!/usr/bin/env python3
"""Writes the saved inputs of deep samples (maxval 256..65535), all named
deep-*: containers of version 2 made by the vexa tool and mutations of them
for the container and library targets (fuzz/inputs/container/ and
fuzz/inputs/library/), and 16-bit PGM and PNG files for the image_input
target (fuzz/inputs/image_input/).

    fuzz/make_deep_inputs.py build/vexa
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

from container_bytes import put, reseal, tile_count

here = os.path.dirname(os.path.abspath(__file__))
vexa = os.path.abspath(sys.argv[1])
ct = open(os.path.join(here, "..", "tests", "data", "ct64.pgm"), "rb").read()
ct_samples = ct[ct.index(b"4095\n") + 5 :]  # 64 x 64, two bytes each


def pgm16(width, height, maxval=4095, plain=False):
    values = [min(struct.unpack(">H", ct_samples[2 * (y * 64 + x) : 2 * (y * 64 + x) + 2])[0], maxval)
              for y in range(height) for x in range(width)]
    if plain:
        return b"P2\n%d %d\n%d\n" % (width, height, maxval) + b" ".join(b"%d" % v for v in values) + b"\n"
    return b"P5\n%d %d\n%d\n" % (width, height, maxval) + b"".join(struct.pack(">H", v) for v in values)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png16(width, height, rows, sbit=None, color_type=0, interlace=0, declared=None):
    channels = 3 if color_type == 2 else 1
    raw = b"".join(b"\0" + b"".join(struct.pack(">H", v) * channels for v in row) for row in rows)
    w, h = declared or (width, height)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, color_type, 0, 0, interlace))
    if sbit is not None:
        out += chunk(b"sBIT", bytes([sbit] * channels))
    return out + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def container(image, *options, suffix=".pgm"):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "in" + suffix)
        open(path, "wb").write(image)
        subprocess.run([vexa, "-q", "-I", "1", *options, path], check=True)
        return open(path + ".vxa", "rb").read()


def write(folders, name, data):
    for folder in folders:
        path = os.path.join(here, "inputs", folder)
        os.makedirs(path, exist_ok=True)
        open(os.path.join(path, name), "wb").write(data)


both = ("container", "library")
rows12 = [[((x * 7 + y * 5) * 4095 // 200) for x in range(13)] for y in range(9)]
tiles = container(pgm16(20, 12), "--tile", "8")
valid = {
    "deep-valid-20x12-4095-tile8.vxa": tiles,
    "deep-valid-9x9-65535.vxa": container(pgm16(9, 9, 65535)),
    "deep-valid-16x16-1000-plain.vxa": container(pgm16(16, 16, 1000, plain=True)),
    "deep-valid-png-sbit12-tile8.vxa": container(png16(13, 9, [[v << 4 for v in r] for r in rows12], 12), "--tile", "8",
                                                 suffix=".png"),
}
for name, data in valid.items():
    write(both, name, data)

first = 24 + 8 * tile_count(tiles) + 4
offsets, offset = [], first
for i in range(tile_count(tiles)):
    offsets.append(offset)
    offset += struct.unpack(">I", tiles[24 + 8 * i : 28 + 8 * i])[0]
mutated = {
    "version-1": reseal(put(tiles, 8, ">B", 1)),
    "version-3": reseal(put(tiles, 8, ">B", 3)),
    "depth-11-below-maxval": reseal(put(tiles, 9, ">B", (tiles[9] & 0x1F) | 2 << 5)),
    "depth-16-not-the-tiles": reseal(put(tiles, 9, ">B", (tiles[9] & 0x1F) | 7 << 5)),
    "shift-code-3": reseal(put(tiles, 9, ">B", 2 | 3 << 2 | (tiles[9] & 0xE0))),
    "shifted-pgm": reseal(put(tiles, 9, ">B", 1 | 1 << 2 | (tiles[9] & 0xE0))),
    "maxval-255": reseal(put(tiles, 18, ">H", 255)),
    "maxval-8191": reseal(put(tiles, 18, ">H", 8191)),
    "later-tile-pixel-crc": reseal(put(tiles, 24 + 8 * 5 + 4, ">I", 0x12345678)),
    "later-tile-version-5": put(tiles, offsets[-1] + 2, ">B", 5),
    "later-tile-data": put(tiles, offsets[3] + 20, ">B", tiles[offsets[3] + 20] ^ 0x10),
    "last-byte": tiles[:-1] + bytes([tiles[-1] ^ 0x01]),
    "truncated-in-tile": tiles[: offsets[2] + 7],
    # 2^20 x 2^20 deep pixels in tiles of 65528 whose table is not there.
    "huge-declared": reseal(put(put(put(tiles, 10, ">I", 1 << 20), 14, ">I", 1 << 20), 20, ">I", 65528)),
}
for name, data in mutated.items():
    write(both, "deep-mutated-" + name + ".vxa", data)

images = {
    "deep-pgm-20x12-4095.pgm": pgm16(20, 12),
    "deep-pgm-9x9-65535.pgm": pgm16(9, 9, 65535),
    "deep-pgm-plain-7x5-1000.pgm": pgm16(7, 5, 1000, plain=True),
    "deep-pgm-sample-above-maxval.pgm": b"P5\n2 1\n300\n\x01\x2C\x01\x2D",
    "deep-pgm-truncated.pgm": pgm16(9, 9)[:-3],
    "deep-pgm-maxval-65536.pgm": b"P5\n1 1\n65536\n\x00\x00",
    "deep-png-sbit12-zeros.png": png16(13, 9, [[v << 4 for v in r] for r in rows12], 12),
    "deep-png-sbit12-replicated.png": png16(13, 9, [[v << 4 | v >> 8 for v in r] for r in rows12], 12),
    "deep-png-sbit12-not-shifted.png": png16(13, 9, rows12, 12),
    "deep-png-rgb-gray.png": png16(13, 9, rows12, color_type=2),
    "deep-png-interlaced-rows-not-in-passes.png": png16(13, 9, rows12, interlace=1),
    "deep-png-bomb-60000x60000.png": png16(13, 9, rows12, declared=(60000, 60000)),
}
for name, data in images.items():
    write(("image_input",), name, data)
