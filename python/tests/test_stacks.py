"""Stacks of slices: arrays of 3 dimensions through vexa.encode and
vexa.decode as one image of several planes, in every layout, into out=, the
bytes of the C library, and the refusals."""
import subprocess

import numpy as np
import pytest

import vexa
from conftest import REPOSITORY, TEST_DATA, noise_image, read_pgm16

FAST = dict(iterations=1)


def stack_of(planes, height, width, maxval, seed=5):
    """Slices that differ a little from one to the next, the extremes present."""
    base = noise_image(height, width, maxval, seed).astype(np.int64)
    rng = np.random.default_rng(seed)
    stack = np.stack([base + rng.integers(0, 3, size=base.shape) * max(1, maxval // 255) for _ in range(planes)])
    stack = np.clip(stack, 0, maxval).astype(np.uint16 if maxval > 255 else np.uint8)
    stack[0, 0, 0], stack[-1, -1, -1] = 0, maxval
    return stack


def ct_stack(planes):
    ct, maxval = read_pgm16(TEST_DATA / "ct64.pgm")
    return np.stack([np.roll(ct, (z, z), axis=(0, 1)) for z in range(planes)]), maxval


# planes, height, width, maxval, options: both sample types, sides that are
# not multiples of 8, one row, several tiles, threads, groups of planes.
STACKS = [
    (2, 1, 1, 255, {}),
    (3, 13, 21, 1, {}),
    (2, 9, 30, 200, {"level": 1}),
    (4, 17, 9, 4095, {"threads": 2}),
    (3, 40, 24, 65535, {"tile": 16, "threads": 3}),
    (6, 1, 37, 1023, {}),
    # More planes than the container keeps in one group of a tile, and tiles.
    (18, 5, 7, 255, {"level": 1}),
    (17, 16, 10, 4095, {"tile": 8, "threads": 2, "level": 1}),
]


@pytest.mark.parametrize("planes,height,width,maxval,options", STACKS)
def test_stack_round_trips_in_every_layout(planes, height, width, maxval, options):
    stack = stack_of(planes, height, width, maxval)
    data = vexa.encode(stack, maxval=maxval, **FAST, **options)
    header = vexa.info(data)
    assert (header.width, header.height, header.planes, header.maxval) == (width, height, planes, maxval)
    back = vexa.decode(data)
    assert back.shape == stack.shape and back.dtype == stack.dtype
    np.testing.assert_array_equal(back, stack)
    # The same image from any layout of the same samples: the planes last,
    # Fortran order, reversed rows of a wider array.
    last = np.ascontiguousarray(np.moveaxis(stack, 0, 2))
    wide = np.zeros((planes, height, 2 * width), stack.dtype)
    wide[:, ::-1, ::2] = stack
    for other, axis in ((last, 2), (np.asfortranarray(stack), 0), (wide[:, ::-1, ::2], 0)):
        assert vexa.encode(other, maxval=maxval, plane_axis=axis, **FAST, **options) == data
    # Out of either order and any steps: in place, or (columns apart by less
    # than a row) through a copy.
    np.testing.assert_array_equal(vexa.decode(data, plane_axis=2), last)
    for out, axis in ((np.empty_like(stack), 0), (np.empty(last.shape, stack.dtype).transpose(2, 0, 1), 0),
                      (np.empty(last.shape, stack.dtype), 2),
                      (np.zeros((planes, height, 3 * width), np.uint16)[..., ::3], 0),
                      (np.empty(stack.shape[::-1], stack.dtype).transpose(2, 1, 0), 0)):
        assert vexa.decode(data, out=out, plane_axis=axis) is out
        np.testing.assert_array_equal(np.moveaxis(out, 2, 0) if axis == 2 else out, stack)


def test_stack_bytes_are_the_c_library_s(c_encode):
    stack, maxval = ct_stack(3)
    assert vexa.encode(stack, maxval=maxval, **FAST) == c_encode(stack, maxval, max_iterations=1)
    photos = stack_of(3, 24, 40, 255)
    assert vexa.encode(photos, **FAST) == c_encode(photos, 255, max_iterations=1)


def test_a_stack_of_one_slice_is_the_slice():
    image = noise_image(24, 40, 4095)
    data = vexa.encode(image[None], maxval=4095, **FAST)
    assert data == vexa.encode(image, maxval=4095, **FAST)
    assert vexa.info(data).planes == 1 and vexa.decode(data).shape == (24, 40)


def test_stack_refusals():
    stack = stack_of(3, 8, 8, 4095)
    data = vexa.encode(stack, maxval=4095, **FAST)
    with pytest.raises(vexa.InvalidArgumentError, match="sample 4095 of plane 2 at row 7, column 7 is above maxval"):
        vexa.encode(stack, maxval=4000, **FAST)
    for out, message in ((np.empty((8, 8), np.uint16), "3 planes: out must have 3 dimensions"),
                         (np.empty((3, 8, 9), np.uint16), r"out has shape \(3, 8, 9\)"),
                         (np.empty((2, 8, 8), np.uint16), r"out has shape \(2, 8, 8\)"),
                         (np.empty((8, 8, 3), np.uint16), r"out has shape \(8, 8, 3\)"),
                         (np.empty((3, 8, 8), np.uint8), "uint16")):
        with pytest.raises((ValueError, TypeError), match=message):
            vexa.decode(data, out=out)
    for bad in ({"plane_axis": 1}, {"plane_axis": -1}):
        with pytest.raises(ValueError, match="plane_axis"):
            vexa.encode(stack, maxval=4095, **bad)
        with pytest.raises(ValueError, match="plane_axis"):
            vexa.decode(data, **bad)
    with pytest.raises(vexa.InvalidArgumentError, match="empty"):
        vexa.encode(np.zeros((0, 8, 8), np.uint8))
    with pytest.raises(ValueError, match="dimensions"):
        vexa.encode(np.zeros((2, 2, 8, 8), np.uint8))


# The archive tool and the package share stacks: a multi-image PGM stream
# compressed by the tool decodes to the (slices, height, width) array of its
# pages, and a stack from vexa.encode is written back by the tool as those
# pages (more than four slices by default, any count with -o FILE.pgm).
@pytest.mark.parametrize("planes,maxval", [(3, 4095), (5, 255), (6, 65535)])
def test_stacks_shared_with_the_tool(planes, maxval, tmp_path):
    tool = REPOSITORY / "build" / "vexa"
    if not tool.exists():
        pytest.skip("the archive tool was not built")
    stack = stack_of(planes, 11, 14, maxval)
    dtype = ">u2" if maxval > 255 else "u1"
    pages = b"".join(b"P5\n14 11\n%d\n" % maxval + page.astype(dtype).tobytes() for page in stack)
    (tmp_path / "pages.pgm").write_bytes(pages)
    subprocess.run([str(tool), "-q", "-1", str(tmp_path / "pages.pgm")], check=True)
    np.testing.assert_array_equal(vexa.imread(tmp_path / "pages.pgm.vxa"), stack)
    vexa.imwrite(tmp_path / "array.vxa", stack, maxval=maxval, **FAST)
    out = ["-o", str(tmp_path / "array.pgm")] if planes <= 4 else []
    subprocess.run([str(tool), "-q", "-d"] + out + [str(tmp_path / "array.vxa")], check=True)
    assert (tmp_path / "array.pgm" if out else tmp_path / "array").read_bytes() == pages
