"""Fixtures shared by the package's tests: the repository's sample images and
the C library built beside them."""
import ctypes
import os
import pathlib

import numpy as np
import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
TEST_DATA = REPOSITORY / "tests" / "data"


def read_pgm(path):
    """A binary 8-bit PGM as a 2-D uint8 array, and its maxval."""
    data = pathlib.Path(path).read_bytes()
    fields, pos = [], 2
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(int(data[pos:end]))
        pos = end
    width, height, maxval = fields
    pixels = np.frombuffer(data, dtype=np.uint8, count=width * height, offset=pos + 1)
    return pixels.reshape(height, width), maxval


@pytest.fixture(scope="session")
def camera128():
    return read_pgm(TEST_DATA / "camera128.pgm")[0]


def noise_image(height, width, maxval, seed=1):
    """Smooth gradient plus noise, clipped to 0..maxval: something to predict;
    uint16 above maxval 255, the gradient and noise at its scale."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    if maxval > 255:
        scale = maxval / 255
        image = ((x * 3 + y * 2) % 256) * scale + rng.integers(0, 3, size=(height, width)) * scale
        return np.minimum(image.astype(np.int64), maxval).astype(np.uint16)
    image = (x * 3 + y * 2) % (maxval + 1) + rng.integers(0, 3, size=(height, width))
    return np.minimum(image, maxval).astype(np.uint8)


def read_pgm16(path):
    """A binary PGM of maxval above 255 (two bytes per sample, the most
    significant first) as a 2-D uint16 array, and its maxval."""
    data = pathlib.Path(path).read_bytes()
    header = data.split(b"\n", 3)
    width, height = (int(v) for v in header[1].split())
    maxval = int(header[2])
    pixels = np.frombuffer(header[3], dtype=">u2", count=width * height)
    return pixels.reshape(height, width).astype(np.uint16), maxval


class VexaEncodeOptions(ctypes.Structure):
    # The fields of vexa_encode_options the tests set, then room for any the
    # library has added at the end: vexa_encode_options_init fills them all.
    _fields_ = [(name, ctypes.c_int) for name in (
        "classes", "order", "precision", "models", "accuracy", "max_iterations", "mmse", "huffman",
        "fixed_blocks", "refine", "threads", "format", "source_type", "source_bit_depth")] + [
        ("progress", ctypes.c_void_p), ("progress_user", ctypes.c_void_p), ("tile_size", ctypes.c_int),
        ("effort", ctypes.c_int), ("room", ctypes.c_ubyte * 256)]


@pytest.fixture(scope="session")
def c_encode():
    """Encodes through the C library's shared build (VEXA_SHARED_LIBRARY, as
    make test sets it): encode(array, maxval, **fields) -> bytes, uint16
    arrays through vexa_encode16, 3-D stacks through vexa_encode_planes(16)."""
    path = os.environ.get("VEXA_SHARED_LIBRARY") or str(REPOSITORY / "build" / "libvexa.so")
    if not os.path.exists(path):
        pytest.skip("the C library's shared build was not found: %s (run make build)" % path)
    lib = ctypes.CDLL(path)
    # The entry points of the structure with `effort`, as vexa.h names them.
    lib.vexa_encode = lib.vexa_encode_v2
    lib.vexa_encode_options_init = lib.vexa_encode_options_init_v2
    for call in (lib.vexa_encode, lib.vexa_encode16):
        call.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                         ctypes.POINTER(VexaEncodeOptions), ctypes.POINTER(ctypes.c_void_p),
                         ctypes.POINTER(ctypes.c_size_t)]
    for call in (lib.vexa_encode_planes, lib.vexa_encode_planes16):
        call.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_uint32,
                         ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(VexaEncodeOptions),
                         ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t), ctypes.c_void_p]
    lib.vexa_encode_options_init.argtypes = [ctypes.POINTER(VexaEncodeOptions)]
    lib.vexa_free.argtypes = [ctypes.c_void_p]

    def encode(image, maxval, **fields):
        image = np.ascontiguousarray(image)
        opts = VexaEncodeOptions()
        lib.vexa_encode_options_init(ctypes.byref(opts))
        opts.format = 1  # the container
        for name, value in fields.items():
            setattr(opts, name, value)
        out, size = ctypes.c_void_p(), ctypes.c_size_t()
        if image.ndim == 3:  # a stack (planes, rows, columns)
            call = lib.vexa_encode_planes16 if image.dtype == np.uint16 else lib.vexa_encode_planes
            planes, height, width = image.shape
            status = call(image.ctypes.data, 1, width, width * height, width, height, planes, maxval,
                          ctypes.byref(opts), ctypes.byref(out), ctypes.byref(size), None)
        else:
            call = lib.vexa_encode16 if image.dtype == np.uint16 else lib.vexa_encode  # stride in samples either way
            status = call(image.ctypes.data, image.shape[1], image.shape[1], image.shape[0], maxval,
                          ctypes.byref(opts), ctypes.byref(out), ctypes.byref(size))
        assert status == 0, "vexa_encode failed with status %d" % status
        try:
            return ctypes.string_at(out, size.value)
        finally:
            lib.vexa_free(out)

    return encode
