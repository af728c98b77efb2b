"""The Pillow plugin: .vxa files open and save through Image."""
import numpy as np
import pytest
from PIL import Image

import vexa
import vexa.pillow  # noqa: F401  registers the format
from conftest import TEST_DATA, noise_image, read_pgm


def test_mode_l_saves_and_opens(tmp_path, camera128):
    path = tmp_path / "camera.vxa"
    Image.fromarray(camera128).save(path, level=5, iterations=1)
    with Image.open(path) as im:
        assert (im.format, im.mode, im.size) == ("VXA", "L", (128, 128))
        np.testing.assert_array_equal(np.asarray(im), camera128)
    assert vexa.info(path.read_bytes()).maxval == 255


def test_mode_1_saves_and_opens(tmp_path):
    bits = noise_image(24, 40, 1, seed=5).astype(bool)
    path = tmp_path / "bits.vxa"
    Image.fromarray(bits).save(path, iterations=1)
    header = vexa.info(path.read_bytes())
    assert (header.maxval, header.source_bit_depth) == (1, 1)
    with Image.open(path) as im:
        assert im.mode == "1"
        np.testing.assert_array_equal(np.asarray(im), bits)


def test_maxval_of_an_opened_file_is_kept(tmp_path):
    image = noise_image(16, 24, 15)
    source = tmp_path / "fifteen.vxa"
    source.write_bytes(vexa.encode(image, maxval=15, iterations=1))
    with Image.open(source) as im:
        assert im.info["maxval"] == 15
        np.testing.assert_array_equal(np.asarray(im), image)  # samples unscaled
        im.save(tmp_path / "again.vxa", iterations=1)
    assert vexa.info((tmp_path / "again.vxa").read_bytes()).maxval == 15


def test_encode_takes_pil_images():
    image = noise_image(16, 24, 255)
    assert vexa.encode(Image.fromarray(image), iterations=1) == vexa.encode(image, iterations=1)
    # Mode I (how Pillow opens 16-bit files) is taken when its samples fit 16 bits.
    with pytest.raises(vexa.UnsupportedError, match="mode I with samples outside 0..65535"):
        vexa.encode(Image.new("I", (8, 8), 70000))
    with pytest.raises(vexa.UnsupportedError, match="mode F"):
        vexa.encode(Image.new("F", (8, 8)))


def test_codestream_files_open():
    with Image.open(TEST_DATA / "golden_moon64.vx") as im:
        assert im.format == "VXA"
        np.testing.assert_array_equal(np.asarray(im), read_pgm(TEST_DATA / "moon64.pgm")[0])


def test_a_corrupt_file_is_refused(tmp_path):
    data = bytearray(vexa.encode(noise_image(32, 32, 255), iterations=1))
    data[len(data) // 2] ^= 0x21
    path = tmp_path / "damaged.vxa"
    path.write_bytes(data)
    with pytest.raises(vexa.CorruptDataError):
        with Image.open(path) as im:
            im.load()


def test_other_files_are_left_to_other_plugins(tmp_path):
    with Image.open(TEST_DATA / "moon64.pgm") as im:
        assert im.format == "PPM"
    with pytest.raises(OSError):
        Image.new("CMYK", (8, 8)).save(tmp_path / "cmyk.vxa")


def colour_array(height, width, channels, seed=1):
    """A colour image's samples: a shared gradient, colours apart, noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    luma = (x * 5 + y * 3) % 200
    planes = [luma + 20 * c + rng.integers(0, 6, (height, width)) for c in range(channels)]
    return np.clip(np.dstack(planes), 0, 255).astype(np.uint8)


@pytest.mark.parametrize("mode,channels", [("LA", 2), ("RGB", 3), ("RGBA", 4)])
@pytest.mark.parametrize("size", [(1, 1), (13, 7), (24, 16)])
def test_colour_modes_round_trip(tmp_path, mode, channels, size):
    samples = colour_array(size[1], size[0], channels)
    path = tmp_path / ("image-%s.vxa" % mode)
    Image.fromarray(samples, mode).save(path, iterations=1)
    assert vexa.info(path.read_bytes()).planes == channels
    with Image.open(path) as im:
        assert im.mode == mode
        np.testing.assert_array_equal(np.asarray(im), samples)


def test_a_palette_image_is_saved_as_its_colours(tmp_path):
    colours = colour_array(16, 24, 3)
    palette = Image.fromarray(colours).quantize(17)
    palette.save(tmp_path / "p.vxa", iterations=1)
    with Image.open(tmp_path / "p.vxa") as im:
        assert im.mode == "RGB"
        np.testing.assert_array_equal(np.asarray(im), np.asarray(palette.convert("RGB")))
    palette.info["transparency"] = 3
    palette.save(tmp_path / "pt.vxa", iterations=1)
    with Image.open(tmp_path / "pt.vxa") as im:
        assert im.mode == "RGBA"
        np.testing.assert_array_equal(np.asarray(im), np.asarray(palette.convert("RGBA")))


@pytest.mark.parametrize("dtype,maxval", [(np.uint8, 255), (np.uint16, 65535), (np.uint16, 4095)])
@pytest.mark.parametrize("channels", [3, 4])
def test_colour_arrays_round_trip(dtype, maxval, channels):
    samples = (colour_array(9, 17, channels).astype(np.uint32) * maxval // 255).astype(dtype)
    data = vexa.encode(samples, plane_axis=2, maxval=maxval, iterations=1)
    header = vexa.info(data)
    assert (header.planes, header.maxval) == (channels, maxval)
    back = vexa.decode(data, plane_axis=2)
    assert back.dtype == dtype
    np.testing.assert_array_equal(back, samples)


@pytest.mark.parametrize("dtype,maxval", [(np.uint8, 255), (np.uint16, 65535)])
@pytest.mark.parametrize("channels,colours", [(3, 1), (3, 40), (4, 256), (2, 9)])
@pytest.mark.parametrize("level,tile", [(1, None), (5, None), (1, 16)])
def test_arrays_of_few_colours_decode_to_their_colours(dtype, maxval, channels, colours, level, tile):
    # Coded as indices into a palette of their colours, they come back as colours.
    rng = np.random.default_rng(colours)
    palette = rng.integers(0, maxval + 1, (colours, channels)).astype(dtype)
    picks = (np.arange(37)[None, :] // 5 + np.arange(29)[:, None] // 3 * 7) % colours
    samples = palette[picks]
    options = {} if tile is None else {"tile": tile}
    data = vexa.encode(samples, plane_axis=2, maxval=maxval, level=level, iterations=1, **options)
    back = vexa.decode(data, plane_axis=2)
    assert back.dtype == dtype
    np.testing.assert_array_equal(back, samples)


def test_sixteen_bit_colour_is_left_to_numpy(tmp_path):
    path = tmp_path / "deep.vxa"
    path.write_bytes(vexa.encode(np.zeros((8, 8, 3), np.uint16) + 300, plane_axis=2, iterations=1))
    with pytest.raises(vexa.UnsupportedError, match="vexa.decode"):
        Image.open(path)
