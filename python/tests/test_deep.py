"""Samples of more than 8 bits: uint16 arrays and PIL mode I;16 through
vexa_encode16 and vexa_decode16, round trips at every depth, the bytes of
the C library, decoding into out=, and the Pillow plugin."""
import numpy as np
import pytest
from PIL import Image

import vexa
import vexa.pillow  # noqa: F401  (registers the format)
from conftest import TEST_DATA, noise_image, read_pgm16

FAST = dict(iterations=1)

pytestmark = pytest.mark.skipif(not vexa.HAS_DEEP_SAMPLES, reason="the library has no deep samples")


# height, width, maxval, options, the depth reported: every depth from 9 to
# 16, sides that are not multiples of 8, several tiles, each coding mode.
DEEP_ROUND_TRIPS = [
    (1, 1, 511, {}, 9),
    (13, 21, 1023, {"huffman": True}, 10),
    (40, 24, 4095, {"fixed_blocks": True}, 12),
    (33, 50, 16383, {"tile": 16, "threads": 3}, 14),
    (24, 17, 65535, {}, 16),
    (9, 30, 40000, {"mmse": True}, 16),
]


@pytest.mark.parametrize("height,width,maxval,options,depth", DEEP_ROUND_TRIPS)
def test_deep_round_trip_and_info(height, width, maxval, options, depth):
    image = noise_image(height, width, maxval)
    image[0, 0], image[-1, -1] = 0, maxval
    data = vexa.encode(image, maxval=maxval, **FAST, **options)
    back = vexa.decode(data)
    assert back.dtype == np.uint16 and back.shape == (height, width)
    np.testing.assert_array_equal(back, image)
    header = vexa.info(data)
    # The noise uses a few of the deep values, which a tile of version 8
    # codes smaller than version 7 does; Huffman codes keep the tiles plain.
    version = 7 if options.get("huffman") else 8
    assert (header.width, header.height, header.maxval, header.depth, header.format, header.version) == \
        (width, height, maxval, depth, "container", version)


def test_the_ct_crop(c_encode):
    image, maxval = read_pgm16(TEST_DATA / "ct64.pgm")
    data = vexa.encode(image, maxval=maxval, iterations=2)
    assert data == c_encode(image, maxval, max_iterations=2)
    np.testing.assert_array_equal(vexa.decode(data), image)
    assert vexa.info(data).depth == 12
    # Far smaller than its samples.
    assert len(data) < image.size * 12 / 8 * 0.6


def test_layouts_of_uint16_samples():
    image = noise_image(30, 40, 4095)
    data = vexa.encode(image, maxval=4095, **FAST)
    wide = np.zeros((30, 90), np.uint16)
    wide[:, 7:47] = image
    for view in (wide[:, 7:47], np.asfortranarray(image), image.astype(">u2"), image[::-1][::-1]):
        assert vexa.encode(view, maxval=4095, **FAST) == data
    assert vexa.encode(memoryview(image), maxval=4095, **FAST) == data


def test_up_to_maxval_255_uint16_is_the_8_bit_file():
    image = noise_image(20, 30, 200)
    data = vexa.encode(image, maxval=200, **FAST)
    assert vexa.encode(image.astype(np.uint16), maxval=200, **FAST) == data
    assert vexa.info(data).depth == 8
    assert vexa.decode(data).dtype == np.uint8


def test_decoding_into_out():
    image = noise_image(21, 30, 65535)
    data = vexa.encode(image, **FAST)  # maxval 65535 by default for uint16
    big = np.full((25, 40), 7, np.uint16)
    out = big[4:, 10:]
    assert vexa.decode(data, out=out) is out
    np.testing.assert_array_equal(out, image)
    assert (big[:4] == 7).all() and (big[:, :10] == 7).all()
    flat = np.zeros(21 * 30 + 3, np.uint16)
    vexa.decode(data, out=flat)
    np.testing.assert_array_equal(flat[:21 * 30].reshape(21, 30), image)
    with pytest.raises(TypeError, match="uint16"):
        vexa.decode(data, out=np.zeros((21, 30), np.uint8))
    with pytest.raises(ValueError):
        vexa.decode(data, out=np.zeros((21, 31), np.uint16))
    # An 8-bit file decodes into uint16 samples too.
    narrow = noise_image(21, 30, 255)
    wide = np.zeros((21, 30), np.uint16)
    vexa.decode(vexa.encode(narrow, **FAST), out=wide)
    np.testing.assert_array_equal(wide, narrow)


def test_without_numpy_decode_returns_uint16_pixels(monkeypatch):
    image = noise_image(13, 17, 1023)
    data = vexa.encode(image, maxval=1023, **FAST)
    monkeypatch.setattr(vexa, "_np", None)
    pixels = vexa.decode(data)
    assert isinstance(pixels, vexa.Pixels)
    assert pixels.shape == (13, 17) and pixels.dtype == "uint16"
    assert memoryview(pixels).cast("H", pixels.shape)[12, 16] == image[12, 16]
    assert bytes(pixels) == image.tobytes()


def test_a_sample_above_maxval_is_named():
    image = noise_image(24, 32, 4095)
    image[5, 9] = 4096
    with pytest.raises(vexa.InvalidArgumentError, match="sample 4096 at row 5, column 9 is above maxval"):
        vexa.encode(image, maxval=4095)


def test_corrupt_deep_data_is_refused():
    data = bytearray(vexa.encode(noise_image(32, 32, 4095), maxval=4095, **FAST))
    data[len(data) // 2] ^= 0x21
    with pytest.raises(vexa.CorruptDataError):
        vexa.decode(bytes(data))


def test_pillow_opens_and_saves_mode_i16(tmp_path):
    image = noise_image(24, 16, 4095)
    path = tmp_path / "deep.vxa"
    Image.fromarray(image, "I;16").save(path, maxval=4095, iterations=1)
    assert vexa.info(path.read_bytes()).depth == 12
    with Image.open(path) as im:
        assert im.mode == "I;16" and im.size == (16, 24)
        assert im.info["maxval"] == 4095
        np.testing.assert_array_equal(np.asarray(im), image)
        # Saved again without maxval: the opened file's is kept.
        im.save(tmp_path / "again.vxa", iterations=1)
    assert vexa.info((tmp_path / "again.vxa").read_bytes()).maxval == 4095
    assert vexa.encode(Image.fromarray(image, "I;16"), maxval=4095, **FAST) == vexa.encode(image, maxval=4095, **FAST)
