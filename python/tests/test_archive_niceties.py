"""What users of other image libraries expect: uint16 arrays keep their
dtype at the least maxval that holds them, Pillow's mode I, (H, W, 1)
arrays, lists, options named in their errors, imread and imwrite, and the
thread default of the process's CPUs."""
import os
import subprocess

import numpy as np
import pytest

import vexa
from conftest import REPOSITORY, TEST_DATA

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


# A truncated file says what the archive tool says: the library's own
# sentence, after the status and what was being done.
@pytest.mark.parametrize("keep", [10, 20, 40, "half", "all but one"])
def test_a_truncated_file_says_what_the_tool_says(keep, tmp_path):
    data = vexa.encode(ramp(40, 33, 255, np.uint8), **FAST)
    n = len(data) // 2 if keep == "half" else len(data) - 1 if keep == "all but one" else keep
    sentences = ("Container is truncated in a section's frame!",
                 "Container is truncated: a section needs more than the bytes present!")
    said = set()
    for call in (vexa.info, vexa.decode, vexa.metadata):
        with pytest.raises(vexa.CorruptDataError) as caught:
            call(data[:n])
        message = str(caught.value)
        assert message.startswith("data is corrupted: "), message
        said |= {s for s in sentences if message.endswith(": " + s)}
    assert len(said) == 1, said
    tool = REPOSITORY / "build" / "vexa"
    if tool.exists():
        path = tmp_path / "cut.vxa"
        path.write_bytes(data[:n])
        result = subprocess.run([str(tool), "-t", str(path)], capture_output=True, text=True)
        assert result.stderr.strip() == "vexa: %s: %s" % (path, said.pop())


# The records a container keeps of its source, as the tool's -l lists them:
# a PNG's chunks in their order with where they stood, a PGM's comments.
def test_metadata_gives_the_kept_records():
    inputs = REPOSITORY / "fuzz" / "inputs" / "container"
    png = vexa.metadata((inputs / "meta-valid-png-every-chunk.vxa").read_bytes())
    assert [r.type for r in png] == "sBIT gAMA cHRM iCCP pHYs bKGD tEXt eXIf prVt zTXt iTXt tIME".split()
    assert [r.kind for r in png] == ["png before image"] * 9 + ["png after image"] * 3
    assert png[1] == vexa.Record("png before image", "gAMA", (35000).to_bytes(4, "big"))
    assert png[6].data == b"Title\0A test image"
    comment = vexa.metadata((inputs / "meta-valid-pgm-comment.vxa").read_bytes())
    assert len(comment) == 1 and comment[0].kind == "comment" and comment[0].type == ""
    assert isinstance(comment[0].data, bytes)
    # Nothing kept: an encoded array, a bare codestream.
    assert vexa.metadata(vexa.encode(ramp(8, 8, 255, np.uint8), **FAST)) == []
    assert vexa.metadata((TEST_DATA / "golden_moon64.vx").read_bytes()) == []
    with pytest.raises(vexa.NotVexaError):
        vexa.metadata(b"P5\n1 1\n255\n\0")
