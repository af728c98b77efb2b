#!/usr/bin/env python3
"""Saved inputs for the container targets: containers whose tiles are coded as indices into
a palette (the golden files of tests/data), and copies with a field of the first tile's
palette or index plane changed and the tile section's CRC made right again, so that the
palette's own checks and the index plane's decoder meet the damage.

    python3 fuzz/make_palette_inputs.py   (from the repository's top folder)
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_graphics_inputs import tile_edit  # noqa: E402

GOLDEN = ["golden_palette_indices_rgba.vxa", "golden_palette_rgb16.vxa", "golden_palette_rgb_tiles.vxa"]
OUT = "fuzz/inputs/container/"
PREFIX = 9  # the tile's kind, planes and pixel CRC before its coded bytes


def entries_set(n):
    def edit(p):
        p[PREFIX : PREFIX + 2] = struct.pack(">H", n)
    return edit


def entries_dropped(keep, planes, sample_bytes):
    """The palette cut to `keep` entries, the index plane left as it was."""
    def edit(p):
        n = struct.unpack(">H", bytes(p[PREFIX : PREFIX + 2]))[0]
        start = PREFIX + 2 + keep * planes * sample_bytes
        del p[start : PREFIX + 2 + n * planes * sample_bytes]
        p[PREFIX : PREFIX + 2] = struct.pack(">H", keep)
    return edit


def index_kind_set(planes, sample_bytes, kind):
    def edit(p):
        n = struct.unpack(">H", bytes(p[PREFIX : PREFIX + 2]))[0]
        p[PREFIX + 2 + n * planes * sample_bytes] = kind
    return edit


def sample_flipped(offset):
    def edit(p):
        p[PREFIX + 2 + offset] ^= 0x5A
    return edit


def cut_after_palette(planes, sample_bytes, extra):
    def edit(p):
        n = struct.unpack(">H", bytes(p[PREFIX : PREFIX + 2]))[0]
        del p[PREFIX + 2 + n * planes * sample_bytes + extra :]
    return edit


def main():
    for name in GOLDEN:
        data = open("tests/data/" + name, "rb").read()
        planes = 4 if "rgba" in name else 3
        sample_bytes = 2 if "16" in name else 1
        stem = name[len("golden_") : -len(".vxa")].replace("_", "-")
        open(OUT + stem + "-valid.vxa", "wb").write(data)
        mutations = {
            "no-entries": entries_set(0),
            "257-entries": entries_set(257),
            "65535-entries": entries_set(65535),
            "one-entry": entries_dropped(1, planes, sample_bytes),
            "two-entries": entries_dropped(2, planes, sample_bytes),
            "index-kind-0": index_kind_set(planes, sample_bytes, 0),
            "index-kind-3": index_kind_set(planes, sample_bytes, 3),
            "index-kind-swapped": index_kind_set(planes, sample_bytes, 1),
            "sample-changed": sample_flipped(0),
            "no-index-plane": cut_after_palette(planes, sample_bytes, 1),
            "index-plane-cut": cut_after_palette(planes, sample_bytes, 12),
            "kind-in-prefix-3": lambda p: p.__setitem__(0, 3),
        }
        for what, edit in mutations.items():
            open(OUT + stem + "-mutated-" + what + ".vxa", "wb").write(tile_edit(data, edit))


if __name__ == "__main__":
    main()
