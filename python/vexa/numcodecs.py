"""vexa as a numcodecs codec: zarr arrays (and anything else that takes a
numcodecs compressor) of uint8 and uint16 images, coded losslessly.

    import zarr
    from vexa.numcodecs import Vexa
    z = zarr.open("ct.zarr", mode="w", shape=(300, 512, 512), chunks=(1, 512, 512),
                  dtype="uint16", compressor=Vexa(level=6, maxval=4095))

A 2-D chunk is one image; a 3-D chunk (Z, H, W) is a stack of Z slices
coded as one image of Z planes, a slice coded as its difference from the one
before it where the encoder estimates that pays (leading dimensions of size 1
are dropped: a chunk (1, H, W) is one image). The samples are coded in their order in memory: a
Fortran-ordered chunk is coded as its transpose, so that zarr's arrays of
order 'F' read back as written.

The package registers the codec under the id 'vexa' through numcodecs'
entry point: a process that opens such an array needs only `import zarr`.
"""
import multiprocessing
import threading

import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray, ndarray_copy
from numcodecs.registry import register_codec

import vexa

__all__ = ["Vexa"]


class Vexa(Codec):
    """Vexa(level=None, threads=None, maxval=None): lossless coding of uint8
    and uint16 chunks of images.

    level    effort, 1 (fastest) .. 9 (smallest); None: the library's default.
    threads  worker threads of one chunk's encode and decode, 0 = the cores
             the process may use. None (the default) chooses per call: 1 on
             any thread but the main one and in a worker process of
             multiprocessing, where chunks already run side by side (a thread
             pool, Dask's threaded scheduler and distributed workers run their
             tasks on threads of their own, a process pool in its children),
             so that the cores are not asked for twice over; on the main
             thread of the main process, where zarr codes the chunks of a
             write one after another, the cores the process may use
             (vexa.default_threads()). The bytes do not depend on it.
    maxval   the largest sample value: 1..255 for uint8 chunks, 256..65535 for
             uint16 ones (4095 for 12-bit samples: the bits per sample follow
             it); None: as vexa.encode takes it, 255 for uint8 and for uint16
             the least 2^k - 1 (k = 9..16) that holds each chunk's samples. A
             sample above it raises vexa.InvalidArgumentError and the chunk
             is not written.

    Chunks of another dtype (or uint16 in the other byte order), of one
    dimension or more than three (beyond leading ones of size 1), or with no
    samples raise TypeError or ValueError from encode(), before anything of
    the chunk is stored.
    """

    codec_id = "vexa"

    def __init__(self, level=None, threads=None, maxval=None):
        if level is not None and (isinstance(level, bool) or not isinstance(level, int) or not 1 <= level <= 9):
            raise ValueError("vexa: level must be None or an int from 1 to 9, not %r" % (level,))
        if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 0):
            raise ValueError("vexa: threads must be None or an int >= 0 (0 = all cores), not %r" % (threads,))
        if maxval is not None and (isinstance(maxval, bool) or not isinstance(maxval, int)
                                   or not 1 <= maxval <= 65535):
            raise ValueError("vexa: maxval must be None or an int from 1 to 65535, not %r" % (maxval,))
        self.level = level
        self.threads = threads
        self.maxval = maxval

    def get_config(self):
        return {"id": self.codec_id, "level": self.level, "threads": self.threads, "maxval": self.maxval}

    def encode(self, buf):
        return vexa.encode(self._image(buf), level=self.level, threads=self._threads(), maxval=self.maxval)

    def decode(self, buf, out=None):
        data = ensure_contiguous_ndarray(buf)
        if out is not None:
            target = _direct_target(out, vexa.info(data))
            if target is not None:
                vexa.decode(data, out=target, threads=self._threads())
                return out
        return ndarray_copy(vexa.decode(data, threads=self._threads()), out)

    def _threads(self):
        """The threads of this call: the ones given, else 1 where chunks run
        side by side already, else all the process may use (0)."""
        if self.threads is not None:
            return self.threads
        alone = threading.current_thread() is threading.main_thread() and multiprocessing.parent_process() is None
        return 0 if alone else 1

    def _image(self, buf):
        """The chunk as a 2-D array of native uint8 or uint16 samples in its
        memory order, or the error that says why vexa cannot code it."""
        if isinstance(buf, (bytes, bytearray)):
            raise TypeError("vexa: a chunk must be an array of uint8 or uint16 samples with a shape, "
                            "not %s" % type(buf).__name__)
        image = np.asarray(buf)
        if image.dtype.kind != "u" or image.dtype.itemsize not in (1, 2):
            raise TypeError("vexa: chunks of dtype %s cannot be coded; vexa codes uint8 and uint16 samples"
                            % image.dtype)
        if not image.dtype.isnative:
            raise TypeError("vexa: chunks of dtype %s (uint16 in the other byte order) cannot be coded; "
                            "store the array as %s" % (image.dtype.str, image.dtype.newbyteorder("=").str))
        if self.maxval is not None:
            if image.dtype.itemsize == 1 and self.maxval > 255:
                raise ValueError("vexa: maxval %d is above what uint8 chunks hold; give 1..255 or None"
                                 % self.maxval)
            if image.dtype.itemsize == 2 and self.maxval <= 255:
                raise ValueError("vexa: uint16 chunks need maxval above 255 (or None); store samples of up "
                                 "to 8 bits as uint8, maxval %d" % self.maxval)
        shape = image.shape
        while image.ndim > 2 and image.shape[0] == 1:
            image = image[0]
        if image.flags.f_contiguous and not image.flags.c_contiguous:
            image = image.T  # the samples in their order in memory
        if image.ndim not in (2, 3) or 0 in image.shape:
            raise ValueError("vexa: a chunk of shape %s cannot be coded; vexa codes chunks of an image "
                             "(height, width) or a stack of slices (slices, height, width), with at least "
                             "one sample" % (shape,))
        return image


def _direct_target(out, info):
    """out as the 2-D array of native samples decode() can write in place, or
    None when it must be copied into."""
    if not isinstance(out, np.ndarray) or not out.flags.writeable or out.dtype.kind != "u" or \
            not out.dtype.isnative or out.dtype.itemsize not in (1, 2) or (info.depth > 8 and out.dtype.itemsize == 1):
        return None
    if out.flags.c_contiguous:
        flat = out.reshape(-1)
    elif out.flags.f_contiguous:
        flat = out.T.reshape(-1)
    else:
        return None
    if flat.size != info.width * info.height * info.planes:
        return None
    return flat.reshape((info.planes, info.height, info.width) if info.planes > 1 else (info.height, info.width))


register_codec(Vexa)
