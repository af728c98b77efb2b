#!/usr/bin/env python3
"""Writes the saved inputs of deep samples (maxval 256..65535), all named
deep-*: containers of version 2 made by the vexa tool and mutations of them
for the container target (fuzz/inputs/container/, which the library target
replays too), and 16-bit PGM and PNG files for the image_input
target (fuzz/inputs/image_input/).

    fuzz/make_deep_inputs.py build/vexa

The saved containers came from a tool that wrote version 2 (tiles of
codestream version 6); they keep that decoder covered. Today's tool writes
version 3, so the script leaves the saved containers alone and writes only
the images (make_deep7_inputs.py writes the inputs of version 3).
"""
import os
import struct
import sys

from container_bytes import put, reseal, tile_count
from deep_images import container, pgm16, png16, write

vexa = os.path.abspath(sys.argv[1])


both = ("container",)
rows12 = [[((x * 7 + y * 5) * 4095 // 200) for x in range(13)] for y in range(9)]
tiles = container(vexa, pgm16(20, 12), "--tile", "8")
old_tool = tiles[8] == 2
valid = {
    "deep-valid-20x12-4095-tile8.vxa": tiles,
    "deep-valid-9x9-65535.vxa": container(vexa, pgm16(9, 9, 65535)),
    "deep-valid-16x16-1000-plain.vxa": container(vexa, pgm16(16, 16, 1000, plain=True)),
    "deep-valid-png-sbit12-tile8.vxa": container(vexa, png16(13, 9, [[v << 4 for v in r] for r in rows12], 12), "--tile", "8",
                                                 suffix=".png"),
}
for name, data in valid.items() if old_tool else ():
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
for name, data in mutated.items() if old_tool else ():
    write(both, "deep-mutated-" + name + ".vxa", data)
if not old_tool:
    print("make_deep_inputs: the tool writes container version %d; the saved containers of version 2 stay" % tiles[8])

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
