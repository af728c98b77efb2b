"""encode, decode and info end to end: arrays of many shapes, layouts and
maxvals through the library and back, against the C library's own bytes."""
import mmap
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vexa
from conftest import TEST_DATA, noise_image, read_pgm

FAST = dict(iterations=1)


# height, width, maxval, options: sizes that are not multiples of 8 (the
# container pads its tiles), single rows and columns, several tiles, and each
# coding mode.
ROUND_TRIPS = [
    (1, 1, 255, {}),
    (1, 37, 255, {}),
    (29, 1, 7, {}),
    (8, 8, 1, {}),
    (13, 21, 2, {"huffman": True}),
    (40, 24, 15, {"fixed_blocks": True}),
    (33, 50, 100, {"mmse": True}),
    (64, 72, 255, {"tile": 16, "threads": 3}),
    (48, 40, 255, {"classes": 2, "order": 4, "precision": 3, "models": 4, "accuracy": 1}),
]


@pytest.mark.parametrize("height,width,maxval,options", ROUND_TRIPS)
def test_round_trip_and_info(height, width, maxval, options):
    image = noise_image(height, width, maxval)
    data = vexa.encode(image, maxval=maxval, **FAST, **options)
    assert isinstance(data, bytes)
    back = vexa.decode(data)
    assert back.dtype == np.uint8 and back.shape == (height, width)
    np.testing.assert_array_equal(back, image)
    header = vexa.info(data)
    assert (header.width, header.height, header.maxval, header.depth, header.format) == \
        (width, height, maxval, 8, "container")
    if "tile" in options:
        assert header.tile_size == options["tile"]
        assert header.tiles == -(-height // 16) * -(-width // 16)


def test_pixels_of_the_sample_survive(camera128):
    data = vexa.encode(camera128, iterations=2)
    np.testing.assert_array_equal(vexa.decode(data), camera128)


def views(base):
    """Layouts of the same samples: each view, and what it holds."""
    transposed = np.ascontiguousarray(base.T)
    return {
        "row slice (rows read in place)": base[3:30, 5:41],
        "every other row": base[::2, :],
        "column step": base[:, ::3],
        "rows reversed": base[::-1, :],
        "columns reversed": base[:, ::-1],
        "transposed": transposed.T,
        "fortran order": np.asfortranarray(base),
        "one row repeated (zero row stride)": np.lib.stride_tricks.as_strided(base[0], shape=(9, base.shape[1]),
                                                                              strides=(0, 1)),
    }


@pytest.mark.parametrize("name", list(views(noise_image(2, 2, 255))))
def test_strided_views_encode_their_own_samples(name):
    view = views(noise_image(40, 48, 255, seed=3))[name]
    expected = vexa.encode(np.ascontiguousarray(view), **FAST)
    assert vexa.encode(view, **FAST) == expected
    np.testing.assert_array_equal(vexa.decode(expected), view)


def test_buffers_without_numpy_encode_the_same_bytes():
    image = noise_image(16, 24, 255)
    raw = image.tobytes()
    expected = vexa.encode(image, **FAST)
    assert vexa.encode(memoryview(raw).cast("B", image.shape), **FAST) == expected
    assert vexa.encode(memoryview(bytearray(raw)).cast("B", image.shape), **FAST) == expected


class ArrayInterfaceOnly:
    """An image with __array_interface__ and no buffer protocol."""

    def __init__(self, array):
        self._array = array
        self.__array_interface__ = array.__array_interface__


def test_array_interface_objects_are_read():
    image = noise_image(16, 24, 255)
    assert vexa.encode(ArrayInterfaceOnly(image), **FAST) == vexa.encode(image, **FAST)


@pytest.mark.parametrize("data_type", [bytes, bytearray, memoryview])
def test_decode_takes_any_contiguous_buffer(data_type):
    image = noise_image(16, 24, 255)
    data = vexa.encode(image, **FAST)
    np.testing.assert_array_equal(vexa.decode(data_type(data)), image)
    assert vexa.info(data_type(data)).width == 24


def test_decode_takes_mmap(tmp_path):
    image = noise_image(16, 24, 255)
    path = tmp_path / "image.vxa"
    path.write_bytes(vexa.encode(image, **FAST))
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        np.testing.assert_array_equal(vexa.decode(m), image)


def test_codestream_files_decode():
    # The bare codestream encvexa writes, beside its source image.
    data = (TEST_DATA / "golden_moon64.vx").read_bytes()
    header = vexa.info(data)
    assert (header.format, header.tiles, header.tile_size) == ("codestream", 1, 0)
    np.testing.assert_array_equal(vexa.decode(data), read_pgm(TEST_DATA / "moon64.pgm")[0])


def test_decode_into_out_fills_only_the_view():
    image = noise_image(21, 30, 255)
    data = vexa.encode(image, tile=8, **FAST)
    # The view's last row ends where the array does: the decoder must write
    # only width samples a row.
    big = np.full((25, 37), 77, dtype=np.uint8)
    out = big[-21:, -30:]
    assert vexa.decode(data, out=out) is out
    np.testing.assert_array_equal(out, image)
    assert (big[:4] == 77).all() and (big[:, :7] == 77).all()

    flat = bytearray(21 * 30 + 5)
    assert vexa.decode(data, out=flat) is flat
    assert bytes(flat[:21 * 30]) == image.tobytes() and flat[21 * 30:] == bytes(5)


@pytest.mark.parametrize("out,error", [
    (np.zeros((21, 31), np.uint8), ValueError),         # wrong shape
    (np.zeros((21, 30), np.int16), TypeError),          # wrong dtype
    (np.zeros((21, 60), np.uint8)[:, ::2], ValueError),  # rows not contiguous
    (np.zeros((30, 21), np.uint8).T, ValueError),        # columns apart
    (bytearray(21 * 30 - 1), ValueError),                # too small
    (bytes(21 * 30), BufferError),                       # read-only
])
def test_decode_refuses_an_unfit_out(out, error):
    data = vexa.encode(noise_image(21, 30, 255), **FAST)
    with pytest.raises((error, TypeError)):
        vexa.decode(data, out=out)


def test_without_numpy_decode_returns_pixels(monkeypatch):
    image = noise_image(13, 17, 255)
    data = vexa.encode(image, **FAST)
    monkeypatch.setattr(vexa, "_np", None)
    pixels = vexa.decode(data)
    assert isinstance(pixels, vexa.Pixels)
    assert pixels.shape == (13, 17) and pixels.dtype == "uint8"
    assert bytes(pixels) == image.tobytes()
    assert memoryview(pixels).cast("B", pixels.shape)[12, 16] == image[12, 16]


# Fields of vexa_encode_options, and the same options through encode().
SAME_BYTES = [
    ({"max_iterations": 2}, {"iterations": 2}),
    ({"max_iterations": 1, "huffman": 1, "fixed_blocks": 1}, {"iterations": 1, "huffman": True, "fixed_blocks": True}),
    ({"max_iterations": 1, "tile_size": 24, "threads": 2}, {"iterations": 1, "tile": 24, "threads": 2}),
    ({"max_iterations": 1, "classes": 3, "order": 6, "precision": 4, "models": 8, "accuracy": 2, "mmse": 1},
     {"iterations": 1, "classes": 3, "order": 6, "precision": 4, "models": 8, "accuracy": 2, "mmse": True}),
]


@pytest.mark.parametrize("fields,options", SAME_BYTES)
def test_bytes_are_the_c_librarys(c_encode, camera128, fields, options):
    image = camera128[:56, :72]
    assert vexa.encode(image, **options) == c_encode(image, 255, **fields)
    assert vexa.encode(image[:, :60], maxval=255, **options) == c_encode(image[:, :60], 255, **fields)


def corrupted(data, position):
    damaged = bytearray(data)
    damaged[position] ^= 0x5A
    return bytes(damaged)


def beyond_the_container():
    """A view of 2^21 x 2^20 uint8 samples, rows in place over a buffer of
    one row: more pixels than the container holds, refused from the size
    alone, before a sample is read."""
    return np.lib.stride_tricks.as_strided(np.zeros(1 << 20, np.uint8), shape=(1 << 21, 1 << 20),
                                           strides=(1 << 20, 1), writeable=False)


def test_every_error_class():
    image = noise_image(24, 32, 255)
    data = vexa.encode(image, **FAST)
    cases = [
        (vexa.NotVexaError, lambda: vexa.decode(b"P5\n24 32\n255\n" + bytes(768))),
        (vexa.NotVexaError, lambda: vexa.info(b"")),
        (vexa.CorruptDataError, lambda: vexa.decode(data[:len(data) // 2])),
        (vexa.CorruptDataError, lambda: vexa.decode(corrupted(data, len(data) // 2))),
        (vexa.CorruptDataError, lambda: vexa.decode(corrupted(data, 12))),  # the header
        (vexa.LimitError, lambda: vexa.decode(data, max_pixels=24 * 32 - 1)),
        (vexa.UnsupportedError, lambda: vexa.encode(beyond_the_container())),
        (vexa.InvalidArgumentError, lambda: vexa.encode(image, maxval=100)),
        (vexa.InvalidArgumentError, lambda: vexa.encode(image, precision=17)),
        (vexa.InvalidArgumentError, lambda: vexa.encode(image, tile=12)),
        (vexa.CancelledError, lambda: vexa.encode(image, progress=lambda p: True)),
    ]
    for error, call in cases:
        with pytest.raises(error) as caught:
            call()
        assert isinstance(caught.value, vexa.Error)
        # The library's status text, then what was being done.
        assert str(caught.value).split(":")[0] in {
            "not a vexa file", "data is corrupted", "image exceeds the pixel limit",
            "image not supported by the format", "invalid argument", "cancelled"}, str(caught.value)
    assert np.array_equal(vexa.decode(data, max_pixels=24 * 32), image)


def test_error_messages_name_the_fault():
    image = noise_image(24, 32, 200)
    image[5, 9] = 201
    with pytest.raises(vexa.InvalidArgumentError, match="sample 201 at row 5, column 9 is above maxval"):
        vexa.encode(image, maxval=200)
    with pytest.raises(ValueError):  # an InvalidArgumentError is a ValueError too
        vexa.encode(image, maxval=200)
    with pytest.raises(vexa.InvalidArgumentError, match="maxval 256 out of range"):
        vexa.encode(np.zeros((8, 8), np.uint8), maxval=256)
    with pytest.raises(vexa.InvalidArgumentError, match="maxval 65536 out of range"):
        vexa.encode(np.zeros((8, 8), np.uint16), maxval=65536)


@pytest.mark.parametrize("image,error", [
    (np.zeros((4, 4, 3, 2), np.uint8), ValueError),  # (3 dimensions are a stack of planes)
    (np.zeros(16, np.uint8), ValueError),
    (np.zeros((4, 4), np.float32), TypeError),
    (np.zeros((4, 4), bool), TypeError),
    (np.zeros((0, 4), np.uint8), vexa.InvalidArgumentError),
    ("not an image", TypeError),
])
def test_encode_refuses_what_is_not_a_grayscale_image(image, error):
    with pytest.raises(error):
        vexa.encode(image)


@pytest.mark.parametrize("options", [{"level": 0}, {"level": 10}, {"threads": -1}, {"maxval": 0}])
def test_encode_refuses_options_out_of_range(options):
    with pytest.raises(ValueError):
        vexa.encode(noise_image(8, 8, 255), **options)


def test_level_is_accepted():
    image = noise_image(16, 16, 255)
    data = vexa.encode(image, level=3, **FAST)
    np.testing.assert_array_equal(vexa.decode(data), image)
    if not vexa.HAS_LEVELS:
        assert data == vexa.encode(image, **FAST)


def test_progress_reports_and_its_exceptions_stop_the_encode():
    reports = []
    image = noise_image(32, 32, 255)
    vexa.encode(image, iterations=2, progress=reports.append)
    events = {p.event for p in reports}
    assert {"iteration", "section"} <= events
    assert [p.section for p in reports if p.event == "section"] == \
        ["header", "class_map", "predictors", "thresholds", "errors"]

    class Stop(Exception):
        pass

    def fail(p):
        raise Stop("from the callable")

    with pytest.raises(Stop, match="from the callable"):
        vexa.encode(image, iterations=2, progress=fail)


def test_a_signal_cancels_a_long_encode(camera128):
    # The handler raises as Ctrl-C's does, while an encode of many seconds
    # runs; it must stop before writing its sections. Should the signal go
    # unseen, the progress callable ends the encode after a minute, so that
    # the test fails rather than hangs.
    image = np.tile(camera128, (2, 2))
    sections = []
    backstop = threading.Timer(60, lambda: None)

    def progress(p):
        if p.event == "section":
            sections.append(p.section)
        return not backstop.is_alive()

    timer = threading.Timer(0.3, signal.raise_signal, (signal.SIGINT,))
    timer.start()
    backstop.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            vexa.encode(image, iterations=1000, refine=True, threads=1, progress=progress)
    finally:
        timer.cancel()
        backstop.cancel()
    assert sections == [] and backstop.is_alive()


def test_encodes_and_decodes_run_in_parallel_threads():
    images = [noise_image(40, 48, 255, seed=s) for s in range(6)]
    expected = [vexa.encode(image, **FAST, threads=1) for image in images]
    results = [None] * len(images)

    def work(i):
        data = vexa.encode(images[i], **FAST, threads=1)
        results[i] = (data, vexa.decode(data, threads=1))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(images))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (data, back), want, image in zip(results, expected, images):
        assert data == want
        np.testing.assert_array_equal(back, image)


@pytest.mark.parametrize("call", ["encode", "decode"])
def test_the_gil_is_released_while_the_library_works(camera128, call):
    # With a switch interval of minutes, no thread gives up the GIL but by
    # blocking. The worker wakes this thread and goes straight into the
    # library: were the GIL held there, this thread would first run after the
    # call had returned and `done` was set, and count nothing.
    image = np.tile(camera128, (2, 2))
    data = vexa.encode(image, iterations=1) if call == "decode" else None
    started, done = threading.Event(), [False]

    def work():
        started.set()
        # Long enough for this thread to be scheduled on a busy machine.
        if call == "encode":
            vexa.encode(image, iterations=2, threads=1)
        else:
            for _ in range(30):
                vexa.decode(data, threads=1)
        done[0] = True

    count = 0
    interval = sys.getswitchinterval()
    sys.setswitchinterval(300)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        while not done[0]:
            count += 1
            time.sleep(0.0005)  # lets the worker have the GIL back
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert count > 0


def test_output_does_not_depend_on_the_thread_count():
    image = noise_image(48, 56, 255)
    one = vexa.encode(image, tile=16, threads=1, **FAST)
    assert vexa.encode(image, tile=16, threads=5, **FAST) == one
    np.testing.assert_array_equal(vexa.decode(one, threads=4), image)


def test_no_copy_of_the_image_in_python(camera128):
    # Python's allocations while decoding into out=, and while encoding an
    # array read in place: nothing of the image's size (the library's own
    # working memory is not Python's and is not traced).
    import tracemalloc
    image = np.ascontiguousarray(np.tile(camera128, (2, 2)))
    data = vexa.encode(image, iterations=1)
    out = np.empty_like(image)
    tracemalloc.start()
    try:
        vexa.decode(data, out=out)
        decode_peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.reset_peak()
        again = vexa.encode(image, iterations=1)
        encode_peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    np.testing.assert_array_equal(out, image)
    assert decode_peak < image.size // 16
    assert encode_peak < len(again) + image.size // 16


def forged_header(side):
    """A codestream header of side x side pixels followed by 200 KB of zeros:
    long enough for what it declares, so only a limit stops it."""
    return (b"VX\x05" + bytes([side >> 8, side & 255, side >> 8, side & 255])
            + b"\x00\xff\x10\x50\x18\x3a\xc0" + bytes(200000))


def test_default_pixel_limit_refuses_a_forged_size_at_once():
    assert vexa.DEFAULT_MAX_PIXELS == 2 ** 31
    data = forged_header(65528)
    assert vexa.info(data).width == 65528
    for call in (lambda: vexa.decode(data), lambda: vexa.decode(data, max_pixels=vexa.DEFAULT_MAX_PIXELS)):
        with pytest.raises(vexa.LimitError, match="above max_pixels 2147483648"):
            call()
    # The buffer form is held to the same default.
    with pytest.raises(vexa.LimitError):
        vexa._vexa.decode_into(data, bytearray(16))


def test_image_beyond_the_address_space_refused_before_allocation():
    pytest.importorskip("resource")
    data = forged_header(32760)  # 1,073,217,600 pixels: within the default limit
    script = ("import resource, sys, vexa\n"
              "resource.setrlimit(resource.RLIMIT_AS, (900 * 2 ** 20, resource.getrlimit(resource.RLIMIT_AS)[1]))\n"
              "try:\n"
              "    vexa.decode(sys.stdin.buffer.read())\n"
              "except vexa.OutOfMemoryError as e:\n"
              "    print(e)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], input=data, capture_output=True, timeout=120, env=env)
    assert b"needs 1073217600 bytes" in done.stdout, done.stderr
