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
    with pytest.raises(vexa.UnsupportedError):
        vexa.encode(Image.new("RGB", (8, 8)))
    with pytest.raises(vexa.UnsupportedError, match="mode I;"):
        vexa.encode(Image.new("I", (8, 8)))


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
        Image.new("RGB", (8, 8)).save(tmp_path / "colour.vxa")
