"""What users of other image libraries expect: uint16 arrays keep their
dtype at the least maxval that holds them, Pillow's mode I, (H, W, 1)
arrays, lists, options named in their errors, imread and imwrite, and the
thread default of the process's CPUs."""
import os

import numpy as np
import pytest

import vexa

FAST = {"level": 1}


def ramp(height, width, top, dtype):
    return (np.arange(height * width).reshape(height, width) * top // (height * width - 1)).astype(dtype)


# uint16 samples of every range: the least 2^k - 1 (k >= 9) holds them, and
# they decode as uint16 with their values; uint8 stays uint8.
@pytest.mark.parametrize("top,dtype,maxval", [
    (4095, np.uint16, 4095), (4000, np.uint16, 4095), (65535, np.uint16, 65535), (200, np.uint16, 511),
    (0, np.uint16, 511), (200, np.uint8, 255),
])
def test_the_least_maxval_and_the_dtype_come_back(top, dtype, maxval):
    image = ramp(12, 17, top, dtype)
    data = vexa.encode(image, **FAST)
    assert vexa.info(data).maxval == maxval
    back = vexa.decode(data)
    assert back.dtype == dtype
    np.testing.assert_array_equal(back, image)


def test_the_least_maxval_is_the_size_of_the_true_depth():
    image = np.random.default_rng(5).integers(0, 4096, (64, 64)).astype(np.uint16)
    assert len(vexa.encode(image, **FAST)) == len(vexa.encode(image, maxval=4095, **FAST))
    assert len(vexa.encode(image, **FAST)) < len(vexa.encode(image, maxval=65535, **FAST))


@pytest.mark.parametrize("image,expected", [
    ([[1, 2], [3, 4]], np.array([[1, 2], [3, 4]], np.uint8)),
    ([[1, 2000], [3, 4]], np.array([[1, 2000], [3, 4]], np.uint16)),
    (np.arange(12, dtype=np.uint8).reshape(3, 4, 1), np.arange(12, dtype=np.uint8).reshape(3, 4)),
])
def test_lists_and_one_channel_arrays(image, expected):
    back = vexa.decode(vexa.encode(image, **FAST))
    assert back.dtype == expected.dtype
    np.testing.assert_array_equal(back, expected)


@pytest.mark.parametrize("image,error,words", [
    ([[1.5, 2.0]], TypeError, "2-D array of uint8 or uint16"),
    ([[1, 2], [3]], TypeError, "ragged rows"),
    ([[-1, 2]], ValueError, "0..65535"),
])
def test_what_lists_cannot_be(image, error, words):
    with pytest.raises(error, match=words):
        vexa.encode(image)


@pytest.mark.parametrize("options,words", [
    ({"tile": 12}, "tile must be None or a multiple of 8 in 8..65528, not 12"),
    ({"tile": 65536}, "tile must be"),
    ({"classes": 64}, "classes must be None or an int from 1 to 63, not 64"),
    ({"order": 0}, "order must be"),
    ({"precision": 17}, "precision must be"),
    ({"models": 65}, "models must be"),
    ({"accuracy": 7}, "accuracy must be"),
    ({"iterations": 0}, "iterations must be"),
])
def test_options_out_of_range_are_named(options, words):
    with pytest.raises(vexa.InvalidArgumentError, match=words):
        vexa.encode(np.zeros((8, 8), np.uint8), **options)


def test_pillow_mode_i_is_taken_when_it_fits():
    PIL = pytest.importorskip("PIL.Image")
    image = ramp(9, 11, 4095, np.uint16)
    opened = PIL.fromarray(image.astype(np.int32), mode="I")
    back = vexa.decode(vexa.encode(opened, **FAST))
    assert back.dtype == np.uint16
    np.testing.assert_array_equal(back, image)
    wide = PIL.fromarray(np.full((4, 4), 70000, np.int32), mode="I")
    with pytest.raises(vexa.UnsupportedError, match=r"convert\('I;16'\)"):
        vexa.encode(wide)


def test_imread_and_imwrite(tmp_path):
    image = ramp(10, 13, 1000, np.uint16)
    path = tmp_path / "x.vxa"
    assert vexa.imwrite(path, image, level=1) is None
    np.testing.assert_array_equal(vexa.imread(path), image)
    assert path.read_bytes() == vexa.encode(image, level=1)


def test_the_default_threads_are_the_cpus_of_the_affinity():
    cpus = len(os.sched_getaffinity(0))
    assert 1 <= vexa.default_threads() <= cpus
    if cpus > 1:
        before = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(before)})
        try:
            assert vexa.default_threads() == 1
        finally:
            os.sched_setaffinity(0, before)
