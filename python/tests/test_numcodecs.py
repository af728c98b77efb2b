"""vexa.numcodecs.Vexa: chunks through encode and decode (with and without
out=), its configuration, the refusals, the entry point seen from a fresh
interpreter, and zarr arrays written, read and read in part."""
import glob
import json
import re
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

numcodecs = pytest.importorskip("numcodecs")
zarr = pytest.importorskip("zarr")

import vexa  # noqa: E402
from vexa.numcodecs import Vexa  # noqa: E402
from conftest import REPOSITORY, TEST_DATA, noise_image, read_pgm16  # noqa: E402


def chunk_of(shape, dtype, maxval, seed=3):
    """Predictable images of `shape`'s last two sides, one for each slice of
    the others, its first and last samples 0 and maxval."""
    slices = int(np.prod(shape[:-2]))
    images = [noise_image(shape[-2], shape[-1], maxval, seed + z) for z in range(slices)]
    image = np.stack(images).astype(dtype).reshape(shape)
    image.reshape(-1)[0], image.reshape(-1)[-1] = 0, maxval
    return image


def ct_volume(slices):
    """A 12-bit volume from the CT crop: each slice the crop moved by one
    more row and column, plus a slow drift, as neighbouring slices differ."""
    ct, maxval = read_pgm16(TEST_DATA / "ct64.pgm")
    volume = np.stack([np.roll(ct, (z, z), axis=(0, 1)) for z in range(slices)]).astype(np.int32)
    volume += np.arange(slices, dtype=np.int32)[:, None, None] * 3
    return np.clip(volume, 0, maxval).astype(np.uint16), maxval


# shape, dtype, codec options, how the chunk is laid out in memory.
ROUND_TRIPS = [
    ((1, 1), np.uint8, {}, "C"),
    ((1, 37), np.uint8, {"level": 1}, "C"),
    ((37, 1), np.uint16, {"maxval": 4095}, "C"),
    ((13, 257), np.uint8, {"maxval": 1}, "C"),
    ((40, 24), np.uint16, {"maxval": 1023, "level": 2, "threads": 2}, "F"),
    ((1, 33, 50), np.uint16, {}, "C"),
    ((1, 1, 17, 9), np.uint8, {"level": 9, "threads": 1}, "C"),
    ((1, 29, 31), np.uint16, {"maxval": 65535, "level": 1}, "F"),
    ((24, 40), np.uint16, {"maxval": 300}, "strided"),
    ((3, 16, 24), np.uint16, {"maxval": 4095, "level": 1}, "C"),
    ((2, 9, 13), np.uint8, {}, "F"),
    ((1, 4, 5, 7), np.uint8, {"maxval": 100}, "strided"),
]


def laid_out(image, layout):
    if layout == "F":
        return np.asfortranarray(image)
    if layout == "strided":  # every other column of a wider array
        wide = np.zeros(image.shape[:-1] + (image.shape[-1] * 2,), image.dtype)
        wide[..., ::2] = image
        return wide[..., ::2]
    return image


@pytest.mark.parametrize("shape,dtype,options,layout", ROUND_TRIPS)
def test_chunk_round_trips(shape, dtype, options, layout):
    maxval = options.get("maxval") or np.iinfo(dtype).max
    image = laid_out(chunk_of(shape, dtype, maxval), layout)
    codec = Vexa(**options)
    data = codec.encode(image)
    # Leading sides of 1 dropped, the samples are coded in memory order: an
    # image in Fortran order as its transpose.
    coded = image
    while coded.ndim > 2 and coded.shape[0] == 1:
        coded = coded[0]
    coded = coded.T if layout == "F" else coded
    header = vexa.info(data)
    assert (header.planes, header.height, header.width, header.maxval) == \
        ((1,) + coded.shape if coded.ndim == 2 else coded.shape) + (maxval,)

    back = codec.decode(data)
    assert back.dtype == dtype
    np.testing.assert_array_equal(back, coded)
    # Into out of the chunk's layout: in place, or copied into a strided one.
    order = "F" if layout == "F" else "C"
    outs = [np.empty(shape, dtype, order=order)]
    if order == "C":
        outs.append(np.zeros(shape[:-1] + (shape[-1] * 3,), dtype)[..., ::3])
    for out in outs:
        assert codec.decode(data, out=out) is out
        np.testing.assert_array_equal(out, image)
    # bytes, memoryviews and numpy views of the data alike.
    np.testing.assert_array_equal(codec.decode(memoryview(data)), coded)
    np.testing.assert_array_equal(codec.decode(np.frombuffer(data, np.uint8)), coded)
    # The bytes are those of vexa.encode and do not depend on the threads.
    assert data == vexa.encode(coded, level=options.get("level"), maxval=options.get("maxval"), threads=3)


def test_decode_into_out_of_the_wrong_size_is_refused():
    data = Vexa().encode(chunk_of((8, 8), np.uint8, 255))
    with pytest.raises(ValueError):
        Vexa().decode(data, out=np.empty((8, 9), np.uint8))


def test_configuration_round_trips():
    codec = Vexa(level=4, threads=1, maxval=4095)
    config = codec.get_config()
    assert config == {"id": "vexa", "level": 4, "threads": 1, "maxval": 4095}
    assert json.loads(json.dumps(config)) == config
    assert numcodecs.get_codec(config) == codec
    assert Vexa.from_config({k: v for k, v in config.items() if k != "id"}) == codec
    assert pickle.loads(pickle.dumps(codec)) == codec
    assert numcodecs.get_codec({"id": "vexa"}) == Vexa()
    assert Vexa() != Vexa(level=1)
    assert Vexa().get_config() == {"id": "vexa", "level": None, "threads": None, "maxval": None}


# threads=None: all the process may use on the main thread, one thread where
# chunks already run side by side (another thread, a process of a pool);
# the bytes the same either way.
def test_the_default_threads_follow_where_the_chunks_run():
    codec = Vexa(level=1, maxval=4095)
    assert codec._threads() == 0 and Vexa(threads=3)._threads() == 3
    from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
    with ThreadPoolExecutor(2) as pool:
        assert list(pool.map(lambda c: c._threads(), [codec, Vexa(threads=2)])) == [1, 2]
    chunk = chunk_of((40, 24), np.uint16, 4095)
    with ProcessPoolExecutor(1) as pool:
        assert pool.submit(_threads_and_bytes, codec, chunk).result() == (1, codec.encode(chunk))


def _threads_and_bytes(codec, chunk):
    return codec._threads(), codec.encode(chunk)


# What vexa cannot code, and the error that says so before anything is coded.
REFUSED_CHUNKS = [
    (np.zeros((8, 8), np.float32), {}, TypeError, "float32"),
    (np.zeros((8, 8), np.int16), {}, TypeError, "int16"),
    (np.zeros((8, 8), np.uint32), {}, TypeError, "uint32"),
    (np.zeros((8, 8), bool), {}, TypeError, "bool"),
    (np.zeros((8, 8), ">u2"), {}, TypeError, "other byte order"),
    (b"\0" * 64, {}, TypeError, "bytes"),
    (np.zeros(64, np.uint8), {}, ValueError, "(64,)"),
    (np.zeros((0, 8), np.uint8), {}, ValueError, "at least one sample"),
    (np.zeros((1, 0, 8), np.uint16), {}, ValueError, "at least one sample"),
    (np.zeros((2, 2, 8, 8), np.uint16), {}, ValueError, "(2, 2, 8, 8)"),
    (np.zeros((2, 0, 8), np.uint8), {}, ValueError, "at least one sample"),
    (np.zeros((8, 8), np.uint8), {"maxval": 256}, ValueError, "uint8"),
    (np.zeros((8, 8), np.uint16), {"maxval": 255}, ValueError, "above 255"),
]


@pytest.mark.parametrize("chunk,options,error,message", REFUSED_CHUNKS)
def test_unsupported_chunks_are_refused(chunk, options, error, message):
    with pytest.raises(error, match="vexa: .*" + re.escape(message)):
        Vexa(**options).encode(chunk)


@pytest.mark.parametrize("options", [
    {"level": 0}, {"level": 10}, {"level": True}, {"level": 2.0}, {"threads": -1}, {"threads": "4"}, {"threads": 1.0},
    {"maxval": 0}, {"maxval": 65536}, {"maxval": 4095.0},
])
def test_bad_options_are_refused_at_construction(options):
    with pytest.raises(ValueError, match="vexa: " + next(iter(options))):
        Vexa(**options)


def test_a_sample_above_maxval_is_refused():
    chunk = np.full((8, 8), 4096, np.uint16)
    with pytest.raises(vexa.InvalidArgumentError):
        Vexa(maxval=4095).encode(chunk)


def test_zarr_stores_nothing_of_a_refused_array(tmp_path):
    for dtype, options in ((np.float32, {}), (np.uint16, {"maxval": 4095})):
        store = zarr.DirectoryStore(str(tmp_path / np.dtype(dtype).name))
        z = zarr.create(shape=(2, 16, 16), chunks=(1, 16, 16), dtype=dtype, store=store,
                        compressor=Vexa(**options))
        with pytest.raises((TypeError, vexa.InvalidArgumentError)):
            z[:] = 5000
        assert sorted(store.keys()) == [".zarray"]


class CountingDecodes:
    """Counts Vexa.decode calls while it is in force."""

    def __init__(self, monkeypatch):
        self.calls = 0
        original = Vexa.decode

        def counted(codec, buf, out=None):
            self.calls += 1
            return original(codec, buf, out)

        monkeypatch.setattr(Vexa, "decode", counted)


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("slices", [1, 2])
def test_zarr_volume_round_trip_and_partial_reads(tmp_path, monkeypatch, order, slices):
    volume, maxval = ct_volume(5)
    path = str(tmp_path / "ct.zarr")
    # Chunks of one or two slices of 24 x 40 pixels: edge chunks along every side.
    z = zarr.open(path, mode="w", shape=volume.shape, chunks=(slices, 24, 40), dtype="uint16", order=order,
                  compressor=Vexa(level=1, maxval=maxval))
    z[:] = volume
    assert all(vexa.info(z.store[key]).maxval == maxval for key in z.store if not key.startswith("."))
    z = zarr.open(path, mode="r")
    assert z.compressor == Vexa(level=1, maxval=maxval)
    np.testing.assert_array_equal(z[:], volume)

    counter = CountingDecodes(monkeypatch)
    # region -> chunks it touches (the same for either chunk depth): slices
    # 1..2 (two chunks along z), rows 10..29 (row chunks 0 and 1), columns
    # 35..44 (column chunks 0 and 1).
    for region, touched in (((slice(1, 3), slice(10, 30), slice(35, 45)), 8),
                            ((4, slice(50, 64), slice(0, 64)), 2),
                            ((0, 0, 0), 1),
                            ((slice(2, 3), slice(0, 24), slice(0, 40)), 1)):
        counter.calls = 0
        np.testing.assert_array_equal(z[region], volume[region])
        assert counter.calls == touched, region


def test_zarr_8bit_stack_in_a_group(tmp_path):
    camera = np.fromfile(TEST_DATA / "camera128.pgm", np.uint8)[-128 * 128:].reshape(128, 128)
    stack = np.stack([camera, camera[::-1], camera.T])
    group = zarr.open_group(str(tmp_path / "photos.zarr"), mode="w")
    group.create_dataset("stack", data=stack, chunks=(1, 64, 128), compressor=Vexa(level=1))
    np.testing.assert_array_equal(zarr.open_group(str(tmp_path / "photos.zarr"), mode="r")["stack"][:], stack)


def package_env():
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(vexa.__file__)))


def test_a_fresh_interpreter_opens_the_array_through_the_entry_point(tmp_path):
    volume, maxval = ct_volume(3)
    path = str(tmp_path / "ct.zarr")
    zarr.save_array(path, volume, chunks=(1, 32, 64), compressor=Vexa(maxval=maxval))
    np.save(tmp_path / "volume.npy", volume)
    check = ("import sys, numpy, zarr\n"
             "z = zarr.open(sys.argv[1], mode='r')\n"
             "assert (z[:] == numpy.load(sys.argv[2])).all()\n"
             "print(type(z.compressor).__module__, z.compressor.get_config()['maxval'])\n")
    done = subprocess.run([sys.executable, "-c", check, path, str(tmp_path / "volume.npy")], env=package_env(),
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["vexa.numcodecs", str(maxval)]


def test_the_entry_point_is_the_one_pyproject_declares():
    tomllib = pytest.importorskip("tomllib")
    with open(REPOSITORY / "python" / "pyproject.toml", "rb") as f:
        declared = tomllib.load(f)["project"]["entry-points"]["numcodecs.codecs"]
    package_parent = os.path.dirname(os.path.dirname(vexa.__file__))
    [info] = glob.glob(os.path.join(package_parent, "vexa-*.dist-info"))
    with open(os.path.join(info, "entry_points.txt")) as f:
        written = f.read()
    assert declared == {"vexa": "vexa.numcodecs:Vexa"}
    assert written == "[numcodecs.codecs]\nvexa = vexa.numcodecs:Vexa\n"
