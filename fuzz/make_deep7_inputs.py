#!/usr/bin/env python3
"""Writes the saved inputs of codestream version 7 and container version 3,
all named deep7-*: containers made by the vexa tool from 16-bit PGM and PNG
files (and in Huffman mode through the library, which the tool has no switch
for), and mutations of them, for the container target
(fuzz/inputs/container/); plain codestreams made through the library, and
mutations of them, for the decode target (fuzz/inputs/decode/). The library
target replays both folders.

    fuzz/make_deep7_inputs.py build/vexa

The library comes from the same build folder (libvexa.a); the script builds
bench/deep_driver.cpp and fuzz/deep_encoder.cpp against it. The mutations of
the pixel section land behind the class map and the predictors, whose sizes
the encoder's report gives.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

from container_bytes import put, reseal, tile_count
from deep_images import container, ct_values, pgm16, png16, write

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
vexa = os.path.abspath(sys.argv[1])
library = os.path.join(os.path.dirname(vexa), "libvexa.a")
tmp = tempfile.mkdtemp()


def build(source):
    program = os.path.join(tmp, os.path.splitext(os.path.basename(source))[0])
    subprocess.run(["c++", "-O2", "-std=c++20", "-I" + os.path.join(root, "include"), os.path.join(root, source),
                    library, "-lpthread", "-o", program], check=True)
    return program


deep_driver = build("bench/deep_driver.cpp")
deep_encoder = build("fuzz/deep_encoder.cpp")


def scaled(width, height, maxval):
    """The CT crop stretched to 0..maxval, with a little noise in the low bits."""
    return [min(maxval, v * maxval // 4095 + (i * 2654435761 >> 7) % 5) for i, v in
            enumerate(ct_values(width, height))]


def codestream(width, height, maxval, *options):
    """A codestream written by deep_driver -o (one iteration)."""
    path = os.path.join(tmp, "in.pgm")
    open(path, "wb").write(pgm16(width, height, maxval, values=scaled(width, height, maxval)))
    subprocess.run([deep_driver, "-I", "1", *options, "-o", path + ".vx", path], check=True, stdout=subprocess.DEVNULL)
    return open(path + ".vx", "rb").read()


def encoded(width, height, maxval, *options):
    """deep_encoder's file and the bytes of its side information (header,
    class map and predictors, over all tiles of a container)."""
    samples = b"".join(struct.pack(">H", v) for v in scaled(width, height, maxval))
    run = subprocess.run([deep_encoder, str(width), str(height), str(maxval), *options], input=samples,
                         capture_output=True, check=True)
    header, class_map, predictors, _, _ = (int(v) for v in run.stderr.split())
    return run.stdout, (header + class_map + predictors + 7) // 8


def tile_spans(data):
    """(offset, bytes) of each tile of a container."""
    spans, offset = [], 24 + 8 * tile_count(data) + 4
    for i in range(tile_count(data)):
        size = struct.unpack(">I", data[24 + 8 * i : 28 + 8 * i])[0]
        spans.append((offset, size))
        offset += size
    return spans


def tile(data, i):
    offset, size = tile_spans(data)[i]
    return data[offset : offset + size]


def replace_tile(data, i, new):
    """The container with tile i replaced by `new` and its table entry's size set, resealed."""
    offset, size = tile_spans(data)[i]
    data = put(data[:offset] + new + data[offset + size :], 24 + 8 * i, ">I", len(new))
    return reseal(data)


def flipped(data, at, mask=0x10):
    return data[:at] + bytes([data[at] ^ mask]) + data[at + 1 :]


def set_bits(data, at, bits, value):
    """n bits at bit offset `at` of a codestream header, most significant first."""
    data = bytearray(data)
    for i in range(bits):
        bit = value >> (bits - 1 - i) & 1
        byte, shift = (at + i) >> 3, 7 - ((at + i) & 7)
        data[byte] = data[byte] & ~(1 << shift) | bit << shift
    return bytes(data)


both = ("container",)
rows12 = [[((x * 7 + y * 5) * 4095 // 200) for x in range(13)] for y in range(9)]
tiles = container(vexa, pgm16(24, 20, 4095), "--tile", "8")
assert tiles[8] == 3, "the tool writes container version %d, not 3" % tiles[8]
ct64 = container(vexa, pgm16(64, 64, 4095), "--tile", "64")
huffman, huffman_side = encoded(21, 13, 4095, "-h", "-c", "-t", "8")
range_tiles, range_side = encoded(21, 13, 4095, "-c", "-t", "8")
valid = {
    "deep7-valid-24x20-4095-tile8.vxa": tiles,
    "deep7-valid-32x24-1000-tile16.vxa": container(vexa, pgm16(32, 24, 1000, values=scaled(32, 24, 1000)),
                                                   "--tile", "16"),
    "deep7-valid-19x11-65535.vxa": container(vexa, pgm16(19, 11, 65535, values=scaled(19, 11, 65535))),
    "deep7-valid-12x9-65535-plain-tile8.vxa": container(vexa, pgm16(12, 9, 65535, plain=True,
                                                                    values=scaled(12, 9, 65535)), "--tile", "8"),
    "deep7-valid-png-sbit12-tile8.vxa": container(vexa, png16(13, 9, [[v << 4 for v in r] for r in rows12], 12),
                                                  "--tile", "8", suffix=".png"),
    "deep7-valid-huffman-21x13-4095-tile8.vxa": huffman,
    "deep7-valid-huffman-fixed-16x16-65535.vxa": encoded(16, 16, 65535, "-h", "-f", "-c")[0],
}
for name, data in valid.items():
    write(both, name, data)


def in_pixels(span, side_fraction, part):
    """A byte `part` of the way through the pixel section of a tile."""
    offset, size = span
    side = int(size * side_fraction) + 1
    return offset + side + int((size - side) * part)


def fraction(data, side):
    return side / sum(size for _, size in tile_spans(data))


spans, hspans, rspans = tile_spans(tiles), tile_spans(huffman), tile_spans(range_tiles)
hfrac, rfrac = fraction(huffman, huffman_side), fraction(range_tiles, range_side)
last = len(rspans) - 1
# Tile 0 of the CT crop's container of version 2 (version-6 codestream) and
# of the tool's version 3 (version 7): the same 64 x 64 pixels, so the same
# pixel CRC.
v2 = open(os.path.join(root, "tests", "data", "ct64-v6.vxa"), "rb").read()
v6_tile, v7_tile = tile(v2, 0), tile(ct64, 0)
mutated = {
    # The file cut inside a later tile's pixels: the table does not add up.
    "truncated-in-pixels": range_tiles[: in_pixels(rspans[3], rfrac, 0.5)],
    # The last tile cut inside its pixels, the table agreeing: the tile's
    # codestream is short of its pixels.
    "last-tile-truncated-in-pixels":
        replace_tile(range_tiles, last, range_tiles[rspans[last][0] : in_pixels(rspans[last], rfrac, 0.5)]),
    "huffman-last-tile-truncated-in-pixels":
        replace_tile(huffman, last, huffman[hspans[last][0] : in_pixels(hspans[last], hfrac, 0.6)]),
    # A flipped byte in the pixels of a range-mode and of a Huffman-mode tile:
    # the pixels decode to something else, or the coder runs off its data.
    "pixels-flipped": flipped(range_tiles, in_pixels(rspans[2], rfrac, 0.3)),
    "pixels-flipped-last-tile": flipped(range_tiles, in_pixels(rspans[last], rfrac, 0.7), 0x81),
    "huffman-pixels-flipped": flipped(huffman, in_pixels(hspans[1], hfrac, 0.2)),
    "huffman-pixels-flipped-late": flipped(huffman, in_pixels(hspans[4], hfrac, 0.9), 0x04),
    # A version-6 tile in a version-3 container and a version-7 tile in a
    # version-2 one, each table and header CRC right: refused as tiles of
    # another version than the container's.
    "tile-version-6-in-version-3": replace_tile(ct64, 0, v6_tile),
    "tile-version-7-in-version-2": replace_tile(v2, 0, v7_tile),
    # The container's version 3 read as 2: its version-7 tiles are not version 6.
    "version-2": reseal(put(tiles, 8, ">B", 2)),
    # A tile's header saying Huffman mode over range-coded data.
    "tile-huffman-bit": replace_tile(tiles, 1, set_bits(tile(tiles, 1), 108, 1, 1)),
    # 65528 x 65528 pixels in one tile whose codestream header says so too,
    # over the few bytes of a small tile: short of the least such a tile takes.
    "huge-tile": reseal(put(put(put(tiles[:24], 10, ">I", 65528), 14, ">I", 65528), 20, ">I", 65528) +
                        tiles[24:32] + bytes(4) + set_bits(set_bits(tile(tiles, 0), 24, 16, 65528), 40, 16, 65528)),
    # 2^20 x 2^20 deep pixels in tiles of 65528 whose table is not there.
    "huge-declared": reseal(put(put(put(tiles, 10, ">I", 1 << 20), 14, ">I", 1 << 20), 20, ">I", 65528)),
}
for name, data in mutated.items():
    write(both, "deep7-mutated-" + name + ".vxa", data)

# Plain codestreams. The header: version at bit 16, width 24, height 40,
# maxval 56, Huffman mode 108, depth 110, fine bits 114.
streams = {
    "range-16x16-1000": codestream(16, 16, 1000),
    "range-fixed-24x16-4095": codestream(24, 16, 4095, "-f"),
    "range-8x8-256": codestream(8, 8, 256),
    "range-32x8-65535": codestream(32, 8, 65535),
    "huffman-16x16-4095": codestream(16, 16, 4095, "-h"),
    "huffman-fixed-24x8-65535": codestream(24, 8, 65535, "-h", "-f"),
    "range-M1-K1-16x8-1000": codestream(16, 8, 1000, "-M", "1", "-K", "1"),
}
for name, data in streams.items():
    write(("decode",), "deep7-" + name + ".vx", data)

plain, plain_side = encoded(16, 16, 4095)
hplain, hplain_side = encoded(16, 16, 4095, "-h")
tail = lambda data, side, part: side + 1 + int((len(data) - side - 1) * part)
ct_v6 = open(os.path.join(root, "tests", "data", "ct64-v6.vx"), "rb").read()
constant = subprocess.run([deep_encoder, "16", "8", "65535"], input=b"\xff\xfe" * 128, capture_output=True,
                          check=True).stdout
stream_mutations = {
    "truncated-in-pixels": plain[: tail(plain, plain_side, 0.5)],
    "huffman-truncated-in-pixels": hplain[: tail(hplain, hplain_side, 0.5)],
    "pixels-flipped": flipped(plain, tail(plain, plain_side, 0.4)),
    "huffman-pixels-flipped": flipped(hplain, tail(hplain, hplain_side, 0.1), 0x40),
    "last-byte-flipped": flipped(plain, len(plain) - 1, 0xFF),
    # Pixels of version 7 read as version 6 and the other way round.
    "version-6": put(plain, 2, ">B", 6),
    "v6-ct64-as-version-7": put(ct_v6, 2, ">B", 7),
    # Another maxval of the same depth and fine bits: other predictions,
    # other limits.
    "maxval-4000": set_bits(plain, 56, 16, 4000),
    "huffman-bit-set": set_bits(plain, 108, 1, 1),
    # A constant image near maxval: every error folds to the top of the range.
    "constant-65534-16x8": constant,
    # 65528 x 65528 pixels over a small file: short of the least they take.
    "huge-65528x65528": set_bits(set_bits(plain, 24, 16, 65528), 40, 16, 65528),
}
for name, data in stream_mutations.items():
    write(("decode",), "deep7-mutated-" + name + ".vx", data)
