#!/usr/bin/env python3
"""Writes the generated saved inputs of the fuzz targets into fuzz/inputs/,
from the vexa tool of a build folder (and the static library beside it):

    fuzz/make_inputs.py build/vexa [container] [deep] [deep7]

container: containers of 8-bit samples and mutations of them; deep: the
inputs of deep samples of codestream version 6 (the 16-bit images; the saved
containers of version 2 stay as an older tool wrote them); deep7: codestream
version 7 and its containers. With no part named, all three. Each input is
written to one folder; the library target replays the decode and container
targets' folders too. The images come from the test fixtures, so the same
tool writes the same inputs.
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


def container_inputs(vexa):
    """Writes the saved inputs of the container fuzz target to fuzz/inputs/container/:
    valid small containers made by the vexa tool, and mutations of them, most with
    the header CRC made right again so that the checks behind it are reached. The
    library target replays this folder too, so that a short run of either reaches
    the decoder's per-tile paths.
    """
    out_dir = os.path.join(here, "inputs", "container")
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


def deep_inputs(vexa):
    """Writes the saved inputs of deep samples (maxval 256..65535), all named
    deep-*: containers of version 2 made by the vexa tool and mutations of them
    for the container target (fuzz/inputs/container/, which the library target
    replays too), and 16-bit PGM and PNG files for the image_input
    target (fuzz/inputs/image_input/).

    The saved containers came from a tool that wrote version 2 (tiles of
    codestream version 6); they keep that decoder covered. Today's tool writes
    version 3, so the script leaves the saved containers alone and writes only
    the images (the deep7 part writes the inputs of version 3).
    """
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
        print("make_inputs deep: the tool writes container version %d; the saved containers of version 2 stay" % tiles[8])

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


def deep7_inputs(vexa):
    """Writes the saved inputs of codestream version 7 and container version 3,
    all named deep7-*: containers made by the vexa tool from 16-bit PGM and PNG
    files (and in Huffman mode through the library, which the tool has no switch
    for), and mutations of them, for the container target
    (fuzz/inputs/container/); plain codestreams made through the library, and
    mutations of them, for the decode target (fuzz/inputs/decode/). The library
    target replays both folders.

    The library comes from the same build folder (libvexa.a); the script builds
    bench/deep_driver.cpp and fuzz/deep_encoder.cpp against it. The mutations of
    the pixel section land behind the class map and the predictors, whose sizes
    the encoder's report gives.
    """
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


PARTS = {"container": container_inputs, "deep": deep_inputs, "deep7": deep7_inputs}

if __name__ == "__main__":
    if len(sys.argv) < 2 or any(p not in PARTS for p in sys.argv[2:]):
        sys.exit("usage: fuzz/make_inputs.py build/vexa [%s]..." % "|".join(PARTS))
    tool = os.path.abspath(sys.argv[1])
    for part in sys.argv[2:] or list(PARTS):
        PARTS[part](tool)
