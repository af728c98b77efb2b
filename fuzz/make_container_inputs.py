#!/usr/bin/env python3
"""Writes the saved inputs of the container fuzz target to fuzz/inputs/container/:
valid small containers made by the vexa tool, and mutations of them, most with
the header CRC made right again so that the checks behind it are reached. The
library target replays this folder too, so that a short run of either reaches
the decoder's per-tile paths.

    fuzz/make_container_inputs.py build/vexa
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

from container_bytes import put, reseal, tile_count

here = os.path.dirname(os.path.abspath(__file__))
out_dir = os.path.join(here, "inputs", "container")
vexa = os.path.abspath(sys.argv[1])
camera = open(os.path.join(here, "..", "tests", "data", "camera128.pgm"), "rb").read()[15:]


def pgm(width, height, maxval=255):
    pixels = bytes(min(b, maxval) for b in camera[: width * height])
    return b"P5\n%d %d\n%d\n" % (width, height, maxval) + pixels


def container(image, *options):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "in.pgm")
        open(path, "wb").write(image)
        subprocess.run([vexa, "-q", "-I", "1", *options, path], check=True)
        return open(path + ".vxa", "rb").read()


os.makedirs(out_dir, exist_ok=True)
valid = {
    "valid-1x1.vxa": container(pgm(1, 1)),
    "valid-7x9-tile8.vxa": container(pgm(7, 9), "--tile", "8"),
    "valid-20x12-maxval15-tile8.vxa": container(pgm(20, 12, 15), "--tile", "8"),
    "valid-33x17-tile16.vxa": container(pgm(33, 17), "--tile", "16"),
}
# Several tiles of 8 x 8 (the smallest), partial ones at the right and bottom.
tiled = {
    "valid-tiles-24x16-tile8.vxa": container(pgm(24, 16), "--tile", "8"),
    "valid-tiles-41x23-tile8.vxa": container(pgm(41, 23), "--tile", "8"),
    "valid-tiles-17x33-maxval1-tile8.vxa": container(pgm(17, 33, 1), "--tile", "8"),
    "valid-tiles-70x9-maxval15-tile16.vxa": container(pgm(70, 9, 15), "--tile", "16"),
}
for name, data in {**valid, **tiled}.items():
    open(os.path.join(out_dir, name), "wb").write(data)


def tile_offsets(data):
    tiles = tile_count(data)
    offset, offsets = 24 + 8 * tiles + 4, []
    for i in range(tiles):
        offsets.append(offset)
        offset += struct.unpack(">I", data[24 + 8 * i : 28 + 8 * i])[0]
    return offsets


def flip(data, at, mask):
    return data[:at] + bytes([data[at] ^ mask]) + data[at + 1 :]


# A later tile damaged where the tile table's CRC cannot see it: its header
# (width, maxval, version), its data, its pixel CRC (resealed).
many = tiled["valid-tiles-41x23-tile8.vxa"]
last = tile_offsets(many)[-1]
middle = tile_offsets(many)[len(tile_offsets(many)) // 2]
later = {
    "later-tile-width": flip(many, last + 4, 0x10),
    "later-tile-maxval": flip(many, middle + 8, 0x01),
    "later-tile-version": flip(many, last + 2, 0x01),
    "later-tile-data": flip(many, middle + 20, 0x04),
    "later-tile-pixel-crc": reseal(flip(many, 24 + 8 * (tile_count(many) - 1) + 7, 0x01)),
}
for name, data in later.items():
    open(os.path.join(out_dir, "mutated-" + name + ".vxa"), "wb").write(data)

base = valid["valid-20x12-maxval15-tile8.vxa"]
tiles = tile_count(base)
first_tile = 24 + 8 * tiles + 4
size0 = struct.unpack(">I", base[24:28])[0]
size1 = struct.unpack(">I", base[32:36])[0]
mutated = {
    "sides-beyond-limits": reseal(put(put(base, 10, ">I", 0x7FFFFFFF), 14, ">I", 0x7FFFFFFF), 0),
    "pixels-beyond-limit": reseal(put(put(base, 10, ">I", 1 << 21), 14, ">I", 1 << 20), 0),
    "huge-tile-count": reseal(put(base, 10, ">I", 0x7FFFFFFF)),
    "tile-size-0": reseal(put(base, 20, ">I", 0), tiles),
    "tile-size-12": reseal(put(base, 20, ">I", 12), tiles),
    "tile-size-65536": reseal(put(base, 20, ">I", 65536), tiles),
    "tile-bytes-sum-short": reseal(put(base, 24, ">I", size0 - 1)),
    "tile-bytes-zero": reseal(put(base, 24, ">I", 0)),
    "tile-bytes-swapped": reseal(put(put(base, 24, ">I", size1), 32, ">I", size0)),
    "pixel-crc-wrong": reseal(put(base, 28, ">I", 0x12345678)),
    "flags-reserved": reseal(put(base, 9, ">B", 0x40 | base[9])),
    "source-type-3": reseal(put(base, 9, ">B", 3 | (base[9] & 0xFC))),
    "version-2": reseal(put(base, 8, ">B", 2)),
    "maxval-0": reseal(put(base, 18, ">H", 0)),
    "maxval-255-tiles-15": reseal(put(base, 18, ">H", 255)),
    "width-changed": reseal(put(base, 10, ">I", 19)),
    "header-crc-wrong": put(base, 24 + 8 * tiles, ">I", 0),
    "tile-header-width": base[: first_tile + 3] + bytes([base[first_tile + 3] ^ 0x08]) + base[first_tile + 4 :],
    "tile-data-flipped": base[: first_tile + 20] + bytes([base[first_tile + 20] ^ 0x01]) + base[first_tile + 21 :],
    "tile-data-last-byte": base[:-1] + bytes([base[-1] ^ 0x80]),
    "truncated-in-table": base[: 24 + 8 * 2],
    "truncated-in-tile": base[: first_tile + size0 // 2],
    "trailing-byte": base + b"\0",
    "signature-crlf": base.replace(b"\r\n", b"\r\r\n", 1),
    "signature-7bit": bytes([base[0] & 0x7F]) + base[1:],
    "signature-only": base[:8],
}
# Two tiles of 65528 x 65528 at maxval 1 in range mode: the first holds the
# 390 bytes its pixels need at the least, the second one byte less.
bomb = open(os.path.join(here, "inputs", "library", "bomb-65528x65528-range.bin"), "rb").read()
tile_header = bomb[:7] + bytes([0, 1]) + bomb[9:14]
prefix = put(put(put(put(base[:24], 10, ">I", 2 * 65528), 14, ">I", 65528), 18, ">H", 1), 20, ">I", 65528)
prefix += struct.pack(">IIII", 390, 0, 389, 0)
prefix += struct.pack(">I", zlib.crc32(prefix))
mutated["bomb-second-tile-short"] = prefix + b"".join(
    tile_header + b"\x55" * (size - len(tile_header)) for size in (390, 389))
for name, data in mutated.items():
    open(os.path.join(out_dir, "mutated-" + name + ".vxa"), "wb").write(data)
print(f"{len(valid) + len(tiled)} valid and {len(mutated) + len(later)} mutated inputs in {out_dir}")
