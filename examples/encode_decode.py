#!/usr/bin/env python3
"""Encodes a small synthetic image in memory, decodes it again and checks
that every pixel came back; then the same through Pillow when it is
installed. Exits with 0 on success and 1 on any failure.

Install the package first, from the repository's top folder:
    pip install ./python
then run: python3 examples/encode_decode.py
"""
import os
import sys
import tempfile

import numpy as np

import vexa

WIDTH, HEIGHT = 64, 48


def main():
    # A diagonal gradient with a little noise from a fixed-seed generator.
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    image = ((2 * x + 2 * y + rng.integers(0, 8, size=(HEIGHT, WIDTH))) % 256).astype(np.uint8)

    # Fewer optimisation iterations: quicker, slightly larger.
    data = vexa.encode(image, iterations=8)
    print("%dx%d pixels -> %d bytes, %.3f bits per pixel" % (WIDTH, HEIGHT, len(data), 8 * len(data) / image.size))
    print(vexa.info(data))

    back = vexa.decode(data)
    if not np.array_equal(back, image):
        print("decoded image DIFFERS", file=sys.stderr)
        return 1
    # Into an array of one's own: nothing of the image's size is allocated.
    out = np.empty_like(image)
    vexa.decode(data, out=out)
    if not np.array_equal(out, image):
        print("image decoded into out DIFFERS", file=sys.stderr)
        return 1

    try:
        from PIL import Image
        from vexa import pillow  # noqa: F401  registers .vxa with Pillow
    except ImportError:
        print("decoded image is identical (Pillow not installed)")
        return 0
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "gradient.vxa")
        Image.fromarray(image).save(path, iterations=8)
        with Image.open(path) as opened:
            if opened.mode != "L" or not np.array_equal(np.asarray(opened), image):
                print("image through Pillow DIFFERS", file=sys.stderr)
                return 1
    print("decoded image is identical, directly and through Pillow")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except vexa.Error as e:
        print("vexa: %s" % e, file=sys.stderr)
        sys.exit(1)
