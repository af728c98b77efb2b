"""vexa: lossless compression of grayscale images, and colour ones as planes.

    import numpy as np, vexa
    data = vexa.encode(image)          # a 2-D uint8 array -> bytes
    back = vexa.decode(data)           # -> a 2-D uint8 numpy array, equal to image
    vexa.info(data)                    # Info(width=..., height=..., maxval=..., ...)

encode() writes vexa's container (tiles of codestreams with checksums), which
holds an image of any size. decode() reads the container and the bare
codestream alike. Errors raise vexa.Error or one of its subclasses; the
library works with the GIL released, so threads encode and decode in
parallel. `import vexa.pillow` teaches Pillow to open and save .vxa files.
"""
import os
from collections import namedtuple

from . import _vexa
from ._vexa import (
    CancelledError,
    CorruptDataError,
    Error,
    InvalidArgumentError,
    LimitError,
    NotVexaError,
    OutOfMemoryError,
    Progress,
    UnsupportedError,
)

try:
    import numpy as _np
except ImportError:  # decode() then returns a Pixels buffer
    _np = None

__all__ = [
    "encode", "decode", "info", "Info", "Pixels", "Progress",
    "Error", "CorruptDataError", "NotVexaError", "LimitError", "UnsupportedError",
    "InvalidArgumentError", "OutOfMemoryError", "CancelledError",
    "HAS_LEVELS", "HAS_DEEP_SAMPLES", "DEFAULT_MAX_PIXELS", "library_version", "__version__",
    "imread", "imwrite", "default_threads", "metadata", "Record",
]

__version__ = "%d.%d.%d" % _vexa.library_version
library_version = _vexa.library_version
# True when the library has effort levels: without them encode() accepts a
# level and ignores it.
HAS_LEVELS = bool(_vexa.HAS_LEVELS)
# True when the library codes 16-bit samples: without them encode() refuses
# uint16 images with UnsupportedError.
HAS_DEEP_SAMPLES = bool(_vexa.HAS_DEEP_SAMPLES)
# decode()'s pixel limit unless told otherwise, the archive tool's default.
DEFAULT_MAX_PIXELS = int(_vexa.DEFAULT_MAX_PIXELS)


def _memory_for_images():
    """The bytes an image may take here: the machine's memory, or the
    address-space limit (ulimit -v) where lower; None when neither is known."""
    memory = None
    try:
        memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        pass
    try:
        import resource
        soft = resource.getrlimit(resource.RLIMIT_AS)[0]
        if soft != resource.RLIM_INFINITY and (memory is None or soft < memory):
            memory = soft
    except (ImportError, ValueError, OSError):
        pass
    return memory

Info = namedtuple("Info", "width height maxval depth tiles tile_size format version source_bit_depth planes")
Info.__doc__ = """What vexa.info() reads from a file's header without decoding it.

width, height   the image's size in pixels
maxval          the largest sample value the file allows
depth           bits per sample: 8 (decoded as uint8) up to maxval 255, else
                the 9..16 the file records (decoded as uint16)
tiles           number of tiles (1 for a bare codestream)
tile_size       side of the square tiles (0 for a bare codestream)
format          'container' (what encode() writes) or 'codestream' (what encvexa writes)
version         the codestream format version (of the first tile)
source_bit_depth  the bit depth of the file the image came from (1, 2, 4 or 8;
                9..16 for samples of more than 8 bits)
planes          the image's planes: 1 for a gray image, Z for a stack of Z
                slices (decoded as an array of 3 dimensions)
"""


def info(data):
    """info(data) -> Info

    Reads the size and parameters of an encoded image without decoding it.
    data is bytes, bytearray, memoryview, mmap or any contiguous buffer.
    Raises NotVexaError for data that is not vexa's, CorruptDataError for a
    damaged header or data too short for the pixels it declares.
    """
    return Info(*_vexa.read_info(data))


class Pixels(bytearray):
    """The decoded image when numpy is not installed: the samples row after
    row, with .shape (height, width) and .dtype ('uint8', or 'uint16' for
    samples of more than 8 bits, two bytes each in the machine's order).
    memoryview(p).cast('B' or 'H', p.shape) indexes it by [row, column]."""

    __slots__ = ("shape", "dtype")

    def __init__(self, height, width, dtype="uint8"):
        super().__init__(height * width * (2 if dtype == "uint16" else 1))
        self.shape = (height, width)
        self.dtype = dtype

    def __repr__(self):
        return "vexa.Pixels(shape=%r, dtype=%r)" % (self.shape, self.dtype)

    __str__ = __repr__


_BIT_OF_BYTE = bytes([0] + [1] * 255)  # Pillow's mode 1 as bytes 0/255 -> samples 0/1


# PIL modes of several channels, and what a palette image is coded as.
_PIL_CHANNEL_MODES = ("RGB", "RGBA", "LA", "P", "PA")


def _samples_of(image):
    """Returns (buffer, maxval, source_bit_depth, plane_axis) for encode's
    image argument: a buffer-protocol object as it is, an array-interface
    object through numpy, a PIL image through its bytes (plane_axis 2 for a
    PIL image of several channels, else None: the caller's)."""
    mode = getattr(image, "mode", None)
    if isinstance(mode, str) and hasattr(image, "tobytes") and hasattr(image, "size"):
        width, height = image.size
        if mode in _PIL_CHANNEL_MODES:
            if _np is None:
                raise UnsupportedError("image not supported by the format: PIL mode %s needs numpy" % mode)
            if mode in ("P", "PA"):
                # A palette image is coded as its colours (and alpha).
                opaque = mode == "P" and "transparency" not in image.info
                image = image.convert("RGB" if opaque else "RGBA")
            return _np.asarray(image), None, None, 2
        if mode == "L":
            return memoryview(image.tobytes()).cast("B", (height, width)), None, None, None
        if mode == "1":
            bits = image.tobytes("raw", "L").translate(_BIT_OF_BYTE)
            return memoryview(bits).cast("B", (height, width)), 1, 1, None
        if mode in ("I", "I;32", "I;32N") and _np is not None:
            # How Pillow opens 16-bit PNG and PGM files: 32-bit integers.
            samples = _np.asarray(image)
            if samples.size and (samples.min() < 0 or samples.max() > 65535):
                raise UnsupportedError("image not supported by the format: PIL mode %s with samples outside "
                                       "0..65535; vexa codes up to 16 bits (image.convert('I;16') clips them)"
                                       % mode)
            return samples.astype(_np.uint16), None, None, None
        if mode.startswith("I;16"):
            if not HAS_DEEP_SAMPLES:
                raise UnsupportedError("image not supported by the format: "
                                       "16-bit samples need a library with deep-sample support")
            if _np is None:
                raise UnsupportedError("image not supported by the format: PIL mode %s needs numpy" % mode)
            # Big-endian modes (I;16B) come out in the machine's order.
            return _np.asarray(image).astype(_np.uint16, copy=False), None, None, None
        raise UnsupportedError("image not supported by the format: PIL mode %s; vexa codes modes L, 1, "
                               "I;16, I (samples of 0..65535), LA, RGB, RGBA and P: try image.convert('L') "
                               "or image.convert('I;16')" % mode)
    if _np is not None and not isinstance(image, _np.ndarray) and hasattr(image, "__array_interface__"):
        image = _np.asarray(image)
    if isinstance(image, (list, tuple)):
        image = _samples_of_lists(image)
    if _np is not None and isinstance(image, _np.ndarray) and image.dtype.kind == "u" and \
            image.dtype.itemsize == 2 and not image.dtype.isnative:
        image = image.astype(_np.uint16)  # samples of the other byte order: one copy in the machine's
    return image, None, None, None


def _samples_of_lists(rows):
    """Nested lists of integers as an array of uint8 samples, or of uint16
    when some sample needs more than 8 bits."""
    if _np is None:
        raise TypeError("image must be a 2-D array of uint8 or uint16 samples; lists need numpy")
    try:
        values = _np.asarray(rows)
    except ValueError:
        values = None
    if values is None or values.dtype.kind not in "iu":
        raise TypeError("image must be a 2-D array of uint8 or uint16 samples (a numpy array, a buffer, a PIL "
                        "image, or lists of integers), not lists of %s"
                        % (values.dtype if values is not None else "ragged rows"))
    if values.size and (values.min() < 0 or values.max() > 65535):
        raise ValueError("image samples must lie in 0..65535")
    return values.astype(_np.uint8 if not values.size or values.max() <= 255 else _np.uint16)


# The encoder's options: name, lowest and highest value, what else is asked.
_OPTION_RANGES = (
    ("tile", 8, 65528, "a multiple of 8 in 8..65528"),
    ("classes", 1, 63, "an int from 1 to 63"),
    ("order", 1, 72, "an int from 1 to 72"),
    ("precision", 1, 16, "an int from 1 to 16"),
    ("models", 1, 64, "an int from 1 to 64"),
    ("accuracy", -1, 6, "an int from -1 to 6"),
    ("iterations", 1, 1 << 30, "an int >= 1"),
)


def _check_options(values):
    """Raises InvalidArgumentError naming an option out of its range."""
    for name, low, high, wanted in _OPTION_RANGES:
        value = values[name]
        if value is None:
            continue
        if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= high or \
                (name == "tile" and value % 8 != 0):
            raise InvalidArgumentError("invalid argument: %s must be None or %s, not %r" % (name, wanted, value))


def _least_maxval(buffer):
    """The least 2^k - 1 (k = 9..16) that holds a uint16 array's samples, as
    the archive tool takes for a 16-bit PNG; None for other samples."""
    if _np is None:
        return None
    try:
        samples = _np.asarray(buffer)
    except (TypeError, ValueError):
        return None
    if samples.dtype != _np.uint16 or samples.size == 0:
        return None
    return (1 << max(9, int(samples.max()).bit_length())) - 1


def encode(image, *, level=None, threads=0, tile=None, maxval=None, classes=None, order=None,
           precision=None, models=None, accuracy=None, iterations=None, mmse=False, huffman=False,
           fixed_blocks=False, refine=False, progress=None, plane_axis=0):
    """encode(image, *, level=None, threads=0, tile=None, maxval=None, ...) -> bytes

    Compresses a grayscale image, or a stack of them, losslessly into vexa's
    container.

    image     a 2-D array of samples, rows first (an (H, W, 1) array of
              W > 1 is one too), or lists of rows of integers: a numpy array of uint8
              (C-contiguous or any strides), a memoryview or other buffer with
              shape and format 'B', anything with __array_interface__, or a
              PIL image of mode L or 1 (mode 1 is coded as samples 0 and 1);
              or of uint16 samples (numpy arrays, buffers of format 'H', PIL
              modes I;16 and I, as Pillow opens 16-bit PNG and PGM files,
              when the samples lie in 0..65535), coded with up to 16 bits
              per sample.
              Rows that are contiguous runs of samples are read in place; other
              layouts are gathered into one copy first.
              An array of 3 dimensions is an image of several planes, coded
              together: a stack of slices (planes, rows, columns), where a
              slice may be predicted from the one before it; plane_axis=2
              takes the planes last (rows, columns, planes) instead, as a
              colour image's (H, W, 3) or (H, W, 4) array of uint8 or uint16
              has them, whose colours are coded through a colour transform.
              PIL images of modes LA, RGB and RGBA are coded as their
              channels; mode P (and PA) as the colours of its palette, RGB,
              or RGBA when it has transparency.
    level     effort, 1 (fastest) .. 9 (smallest); None: the library's
              default, level 5.
              Ignored by a library without levels (vexa.HAS_LEVELS False).
    threads   worker threads, 0 = the cores this process may use (its CPU
              affinity and cgroup CPU quota: vexa.default_threads()). The
              bytes do not depend on it.
    tile      side of the container's square tiles, a multiple of 8 in
              8..65528; None: chosen from the image size.
    maxval    the largest sample value, 1..255 for uint8 and 1..65535 for
              uint16; None: 255 for uint8 (1 for PIL mode 1), and for
              uint16 the least 2^k - 1 (k = 9..16) that holds the samples, as
              the archive tool takes (4095 for 12-bit samples), so that the
              image decodes as uint16 again. The file records maxval, and the
              bits per sample follow it. uint16 samples given a maxval up to
              255 are coded as 8-bit ones, byte for byte, and decode as
              uint8. A sample above maxval raises InvalidArgumentError.
    classes, order, precision, models, accuracy, iterations
              the encoder's parameters M (1..63), K (1..72), P (1..16),
              V (1..64), A (-1..6) and the iterations of each optimisation
              stage (>= 1); None: the library's defaults (automatic M and K,
              P 6, V 16, A 3, 100 iterations).
    mmse, huffman, fixed_blocks, refine
              minimum-mean-square-error predictors, Huffman codes instead of
              the range coder, fixed 8 x 8 blocks, further predictor refinement.
    progress  None, or a callable given a vexa.Progress at each stage of the
              encoder (iterations, sections written); it runs while the
              encode holds the GIL briefly. A true return value stops the
              encode with CancelledError; an exception it raises stops it and
              is raised by encode().

    The GIL is released while encoding, and Ctrl-C (any signal whose handler
    raises) stops a long encode within a few tenths of a second plus the
    encoder's current iteration, raising KeyboardInterrupt.

    Raises InvalidArgumentError (also a ValueError) for options out of range
    or samples above maxval, UnsupportedError for images vexa cannot hold,
    OutOfMemoryError, CancelledError, TypeError for an image that is not a
    2-D or 3-D array of uint8 or uint16 samples, ValueError for one of
    other dimensions.
    """
    buffer, auto_maxval, source_bit_depth, image_axis = _samples_of(image)
    if image_axis is not None:
        plane_axis = image_axis
    if _np is not None and isinstance(buffer, _np.ndarray) and buffer.ndim == 3 and buffer.shape[2] == 1 and \
            buffer.shape[1] > 1 and image_axis is None:
        buffer = buffer[:, :, 0]  # (H, W, 1): one gray plane, as image libraries give it
    _check_options({"tile": tile, "classes": classes, "order": order, "precision": precision, "models": models,
                    "accuracy": accuracy, "iterations": iterations})
    if maxval is None and auto_maxval is None:
        auto_maxval = _least_maxval(buffer)
    if level is not None and not (isinstance(level, int) and 1 <= level <= 9):
        raise ValueError("level must be None or an int from 1 to 9, not %r" % (level,))
    if maxval is None:
        maxval = auto_maxval or 0  # 0: the C side's default for the sample type
    elif not isinstance(maxval, int) or maxval < 1:
        raise ValueError("maxval must be None or a positive int, not %r" % (maxval,))
    if not isinstance(threads, int) or threads < 0:
        raise ValueError("threads must be an int >= 0 (0 = all cores), not %r" % (threads,))
    return _vexa.encode(buffer, maxval, classes=classes, order=order, precision=precision, models=models,
                        accuracy=accuracy, iterations=iterations, mmse=int(bool(mmse)),
                        huffman=int(bool(huffman)), fixed_blocks=int(bool(fixed_blocks)),
                        refine=int(bool(refine)), threads=threads, tile=tile, level=level,
                        source_bit_depth=source_bit_depth, progress=progress, plane_axis=plane_axis)


def decode(data, *, out=None, threads=0, max_pixels=DEFAULT_MAX_PIXELS, plane_axis=0):
    """decode(data, *, out=None, threads=0, max_pixels=DEFAULT_MAX_PIXELS, plane_axis=0) -> numpy.ndarray

    Decodes an encoded image (vexa's container or a bare codestream).

    data        bytes, bytearray, memoryview, mmap or any contiguous buffer.
    out         None: a new array of shape (height, width) is returned, of
                dtype uint8 for an image of 8 bits and uint16 for a deeper one
                (info(data).depth > 8); without numpy, a vexa.Pixels bytearray
                with .shape and .dtype. Otherwise a writable buffer the image
                is decoded into and which is returned, of uint8 samples (8
                bits only) or uint16 ones (any image): a 2-D array of exactly
                (height, width) whose rows are contiguous (a slice of a larger
                array will do), or a contiguous 1-D buffer of at least
                width * height samples. Nothing of the image's size is allocated.
                An image of several planes (info(data).planes > 1) decodes
                into an array of 3 dimensions: (planes, height, width), or
                (height, width, planes) with plane_axis=2. An out of that
                shape and any steps takes its samples: in place when each of
                its rows is a run apart from the others, else through a copy.
    threads     worker threads for a container's tiles, 0 = all cores.
    max_pixels  images of more pixels raise LimitError before anything is
                allocated for them: 2^31 by default (DEFAULT_MAX_PIXELS, the
                archive tool's), None or 0 for no limit. Without out, an
                image whose samples need more than the machine's memory (or
                the address-space limit) raises OutOfMemoryError at once.

    Raises NotVexaError, CorruptDataError (damaged or truncated data; out's
    contents are then unspecified), LimitError, OutOfMemoryError, and
    ValueError or TypeError for an out of the wrong shape or type.
    """
    limit = 0 if max_pixels is None else max_pixels
    if not isinstance(limit, int) or limit < 0:
        raise ValueError("max_pixels must be None or an int >= 0, not %r" % (max_pixels,))
    if plane_axis not in (0, 2):
        raise ValueError("plane_axis must be 0 (planes, rows, columns) or 2 (rows, columns, planes), not %r"
                         % (plane_axis,))
    if out is None:
        header = _vexa.read_info(data)
        width, height, depth, planes = header[0], header[1], header[3], header[9]
        if limit and width * height > limit:
            raise LimitError("image exceeds the pixel limit: a %d x %d image, above max_pixels %d"
                             % (width, height, limit))
        if depth > 8 and not HAS_DEEP_SAMPLES:
            raise UnsupportedError("image not supported by the format: samples deeper than 8 bits")
        dtype = "uint16" if depth > 8 else "uint8"
        needed = width * height * planes * (2 if depth > 8 else 1)
        memory = _memory_for_images()
        if memory is not None and needed > memory:
            raise OutOfMemoryError("out of memory: a %d x %d image%s needs %d bytes, more than the %d this process "
                                   "may have" % (width, height, " of %d planes" % planes if planes > 1 else "",
                                                 needed, memory))
        if planes > 1:
            if _np is None:
                raise UnsupportedError("an image of %d planes decodes into a numpy array: numpy is not installed"
                                       % planes)
            shape = (planes, height, width) if plane_axis == 0 else (height, width, planes)
            out = _np.empty(shape, dtype=dtype)
        else:
            out = _np.empty((height, width), dtype=dtype) if _np is not None else Pixels(height, width, dtype)
    target = out
    if isinstance(out, Pixels) and out.dtype == "uint16":
        target = memoryview(out).cast("H")  # the C side reads the sample type from the format
    _vexa.decode_into(data, target, max_pixels=limit, threads=threads, plane_axis=plane_axis)
    return out


Record = namedtuple("Record", "kind type data")
Record.__doc__ = """What a source file carried beside its pixels, as vexa.metadata() gives it.

kind    "png before image" or "png after image" (a PNG's ancillary chunk, with
        where it stood), "comment" (a PGM's or PBM's header comment), or the
        item's kind number when this version does not know it
type    the chunk's four letters ("gAMA", "tEXt", ...); "" for the others
data    the chunk's data, the comment's text after '#', as bytes
"""

_RECORD_KINDS = {1: "png before image", 2: "png after image", 3: "comment", 4: "png palette",
                 5: "png after palette", 6: "pages"}


def metadata(data):
    """The records a container keeps of its source file, in their order: a
    list of Record(kind, type, data), as the archive tool's -d writes them
    back and its -l lists them; [] for none, and for a bare codestream.

    Raises as info() does for data that is not a readable vexa file."""
    items = _vexa.metadata(data)
    records, at = [], 0
    while len(items) - at >= 5:
        kind, n = items[at], int.from_bytes(items[at + 1:at + 5], "big")
        body = bytes(items[at + 5:at + 5 + n])
        at += 5 + n
        if kind in (1, 2):
            records.append(Record(_RECORD_KINDS[kind], body[:4].decode("latin-1"), body[4:]))
        else:
            records.append(Record(_RECORD_KINDS.get(kind, kind), "", body))
    return records


def default_threads():
    """default_threads() -> int

    The threads that threads=0 means: the cores this process may use, its
    CPU affinity (taskset, cpusets), fewer when its cgroup's CPU quota (a
    container's or CI runner's limit) allows fewer; at least 1."""
    return _vexa.default_threads()


def imread(path, *, out=None, threads=0, max_pixels=DEFAULT_MAX_PIXELS, plane_axis=0):
    """imread(path, ...) -> numpy.ndarray

    Reads and decodes a .vxa (or encvexa's .vx) file, as decode() does with
    its bytes; the options are decode()'s."""
    with open(path, "rb") as f:
        data = f.read()
    return decode(data, out=out, threads=threads, max_pixels=max_pixels, plane_axis=plane_axis)


def imwrite(path, image, *, level=None, **options):
    """imwrite(path, image, *, level=None, **options) -> None

    Encodes an image as encode() does (the same options) and writes it to
    path, replacing the file there."""
    data = encode(image, level=level, **options)
    with open(path, "wb") as f:
        f.write(data)
