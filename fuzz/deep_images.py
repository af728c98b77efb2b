"""Deep-sample images (maxval 256..65535) and containers of them, shared by
the scripts that write saved inputs."""
import os
import struct
import subprocess
import tempfile
import zlib

here = os.path.dirname(os.path.abspath(__file__))
ct = open(os.path.join(here, "..", "tests", "data", "ct64.pgm"), "rb").read()
ct_samples = ct[ct.index(b"4095\n") + 5 :]  # 64 x 64, two bytes each


def ct_values(width, height, maxval=4095):
    """The top-left width x height of the CT crop, limited to maxval."""
    return [min(struct.unpack(">H", ct_samples[2 * (y * 64 + x) : 2 * (y * 64 + x) + 2])[0], maxval)
            for y in range(height) for x in range(width)]


def pgm16(width, height, maxval=4095, plain=False, values=None):
    values = ct_values(width, height, maxval) if values is None else values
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


def container(vexa, image, *options, suffix=".pgm"):
    """The container the vexa tool makes of `image` (one iteration)."""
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
