"""Saved inputs for the container targets: containers whose tiles are codestreams of version 8
(the golden files of tests/data), and copies with a field or byte of a tile changed and the
tile section's CRC made right again, so that the tile's own decoder meets the damage.

    python3 fuzz/make_graphics_inputs.py   (from the repository's top folder)
"""
import struct
import zlib

GOLDEN = ["golden_text_v8.vxa", "golden_phantom_v8.vxa", "golden_moon64_v8.vxa", "golden_noise_v8.vxa",
          "golden_text_v8_buckets.vxa", "golden_phantom_v8_buckets.vxa",
          "golden_text_v8_second_set.vxa", "golden_phantom_v8_second_set.vxa",
          "golden_text_v8_runs.vxa", "golden_phantom_v8_runs.vxa"]
OUT = "fuzz/inputs/container/"


def sections(data):
    """(offset, type, length) of each section after the signature and version byte."""
    at, found = 9, []
    while at + 12 <= len(data):
        kind = data[at : at + 4]
        length = struct.unpack(">I", data[at + 4 : at + 8])[0]
        found.append((at, kind, length))
        at += 12 + length
    return found


def first_tile(data):
    return next((at, length) for at, kind, length in sections(data) if kind == b"TILE")


def sealed(data, at, payload):
    """The section at `at` with a new payload, its length and CRC made right."""
    old_length = struct.unpack(">I", data[at + 4 : at + 8])[0]
    frame = data[at : at + 4] + struct.pack(">I", len(payload)) + payload
    return data[:at] + frame + struct.pack(">I", zlib.crc32(frame)) + data[at + 12 + old_length :]


def tile_edit(data, edit):
    at, length = first_tile(data)
    payload = bytearray(data[at + 8 : at + 8 + length])
    edit(payload)
    return sealed(data, at, bytes(payload))


def setter(offset, value):
    def edit(p):
        p[9 + offset] = value
    return edit


def xor(offset, mask):
    def edit(p):
        p[offset if offset >= 0 else len(p) + offset] ^= mask
    return edit


def cut(keep):
    def edit(p):
        del p[keep:]
    return edit


MUTATIONS = {
    "coder-raw": setter(9, 0x70),
    "coder-predictive": setter(9, 0x71),
    "coder-levels": setter(9, 0x72),
    "coder-buckets": setter(9, 0x73),
    "coder-unknown": setter(9, 0x7F),
    "steps-2x2": setter(10, 0x15),
    "steps-4x4": setter(10, 0x1F),
    "no-values": setter(10, 0x00),
    "maxval-1": setter(8, 1),
    "width-1": setter(4, 1),
    "flipped-early": xor(9 + 12, 0x5A),
    "flipped-middle": xor(-40, 0x01),
    "flipped-last": xor(-1, 0x80),
    "truncated": cut(9 + 20),
}

# The byte after the header of levels with buckets: the far table's size and flags.
BUCKET_MUTATIONS = {
    "far-bits-least": setter(11, 10),
    "far-bits-below-least": setter(11, 9),
    "far-bits-huge": setter(11, 31),
    "far-flags": setter(11, 0xE0 | 12),
    "second-set": setter(11, 0x20 | 12),
}

# Runs: the flag in that byte and the least stretch in the next.
RUN_MUTATIONS = {
    "runs-off": setter(11, 0x20 | 12),
    "least-run-0": setter(12, 0),
    "least-run-1": setter(12, 1),
    "least-run-255": setter(12, 255),
    "vertical-runs": setter(11, 0xE0 | 12),
    "vertical-without-runs": setter(11, 0xA0 | 12),
}


def main():
    for name in GOLDEN:
        data = open("tests/data/" + name, "rb").read()
        stem = name[len("golden_") : -len(".vxa")].replace("_v8", "").replace("_", "-")
        open(OUT + "graphics8-valid-" + stem + ".vxa", "wb").write(data)
        mutations = dict(MUTATIONS, **BUCKET_MUTATIONS) if "buckets" in name or "second" in name else MUTATIONS
        if "runs" in name:
            mutations = dict(MUTATIONS, **BUCKET_MUTATIONS, **RUN_MUTATIONS)
        for what, edit in mutations.items():
            open(OUT + "graphics8-mutated-" + stem + "-" + what + ".vxa", "wb").write(tile_edit(data, edit))


if __name__ == "__main__":
    main()
