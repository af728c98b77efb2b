"""A Pillow plugin for vexa files: `import vexa.pillow`, then

    Image.open("scan.vxa")                     # mode L, 1 for maxval 1, I;16 above 8 bits;
                                               # LA, RGB, RGBA for 2, 3, 4 channels
    img.save("scan.vxa")                       # modes L, 1, I;16, LA, RGB, RGBA, P (as its colours)
    img.save("scan.vxa", level=9, threads=4)   # any option of vexa.encode

Opening reads vexa's container and the bare codestream encvexa writes.
Samples are kept as they are: an image of maxval 1 opens in mode 1, one of
more than 8 bits in mode I;16, any other in mode L, with its samples
0..maxval unscaled and info["maxval"] set; saving an image that has
info["maxval"] (and no sample above it) keeps that maxval. Mode I;16 needs
numpy.
"""
import sys

from PIL import Image, ImageFile

import vexa

FORMAT = "VXA"
_CONTAINER_SIGNATURE = vexa._vexa.CONTAINER_SIGNATURE
_CODESTREAM_MAGIC = vexa._vexa.CODESTREAM_MAGIC
# The keywords of img.save() that are handed to vexa.encode.
_SAVE_OPTIONS = ("level", "threads", "tile", "classes", "order", "precision", "models", "accuracy",
                 "iterations", "mmse", "huffman", "fixed_blocks", "refine", "progress")


def _accept(prefix):
    return prefix[:8] == _CONTAINER_SIGNATURE or prefix[:2] == _CODESTREAM_MAGIC


class VxaImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "vexa lossless"

    def _open(self):
        # The header check needs the whole file: data too short for the
        # pixels it declares is refused before anything is allocated. The
        # decoder is handed the same bytes, so the file is read once.
        data = self.fp.read()
        try:
            header = vexa.info(data)
        except vexa.NotVexaError as e:
            raise SyntaxError(str(e)) from e
        if header.depth > 8 and not vexa.HAS_DEEP_SAMPLES:
            raise vexa.UnsupportedError("image not supported by the format: samples deeper than 8 bits")
        if header.planes > 1:
            # Channels: gray and alpha, RGB, RGBA, of 8 bits (Pillow has no deeper colour mode).
            if header.planes > 4 or header.depth > 8:
                raise vexa.UnsupportedError("image not supported by Pillow: %d planes of %d bits (decode it "
                                            "with vexa.decode)" % (header.planes, header.depth))
            self.mode = {2: "LA", 3: "RGB", 4: "RGBA"}[header.planes]
        else:
            self.mode = "I;16" if header.depth > 8 else "1" if header.maxval == 1 else "L"
        self._size = (header.width, header.height)
        self.info["maxval"] = header.maxval
        self.tile = [("vexa", (0, 0) + self.size, 0, (self.mode, data))]


class VexaDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer):
        width, height = self.state.xsize, self.state.ysize
        mode, data = self.args
        if mode in ("LA", "RGB", "RGBA"):
            # Interleaved channels, rows first.
            pixels = vexa.decode(data, plane_axis=2)
            self.set_as_raw(pixels.tobytes(), mode)
            return -1, 0
        if mode == "I;16":
            # uint16 samples in the machine's order.
            pixels = vexa.decode(data)
            self.set_as_raw(bytes(pixels), "I;16" if sys.byteorder == "little" else "I;16B")
            return -1, 0
        pixels = bytearray(width * height)
        vexa.decode(data, out=pixels)
        # Mode 1 from samples 0/1, one byte each; L as it is.
        self.set_as_raw(bytes(pixels), "1;8" if mode == "1" else "L")
        return -1, 0


def _save(im, fp, filename):
    options = {k: im.encoderinfo[k] for k in _SAVE_OPTIONS if k in im.encoderinfo}
    if im.mode in ("LA", "RGB", "RGBA", "P", "PA"):
        # Channels, a palette image as its colours.
        fp.write(vexa.encode(im, **options))
        return
    if im.mode not in ("L", "1") and not im.mode.startswith("I;16"):
        raise OSError("cannot write mode %s as %s (modes L, 1, I;16, LA, RGB, RGBA and P)" % (im.mode, FORMAT))
    maxval = im.encoderinfo.get("maxval")
    largest = 1 if im.mode == "1" else 255 if im.mode == "L" else 65535
    if maxval is None and im.mode != "1":
        kept = im.info.get("maxval")
        if isinstance(kept, int) and 1 <= kept < largest and im.getextrema()[1] <= kept:
            maxval = kept
    if im.mode != "1" and maxval is not None:
        options["maxval"] = maxval
    fp.write(vexa.encode(im, **options))


Image.register_open(FORMAT, VxaImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, ".vxa")
Image.register_mime(FORMAT, "image/x-vexa")
Image.register_decoder("vexa", VexaDecoder)
