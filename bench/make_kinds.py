#!/usr/bin/env python3
"""Writes synthetic images of the kinds an archive meets beside photographs,
made from the corpus's photographs, into OUT/gray (PGM) and OUT/colour (PPM,
PNG), for the comparison scripts:

    python3 bench/make_kinds.py build/kinds
    bench/graphics.sh build/kinds/gray        # gray: vexa -1/-5/-9 against the peers
    bench/compare_colour.sh build/kinds/colour

The same files every run (fixed seeds). Deep gray images are written at
maxval 65535, the form every peer reads (JPEG XL 0.7 misreads a PGM of
maxval 4095 as 8 bits). What each kind stands for:

  gray/shift16, scaled16, gain16   12-bit CT-like samples shifted, scaled or
                                   multiplied into 16 bits (values recur, with gaps)
  gray/steps16, x257               16-bit samples of 256 values
  gray/ramp16_noise                a steep 16-bit ramp with 2 bits of noise
  gray/halftone, dither            bilevel renderings of a photograph
  gray/flat_noise, posterised,     flat areas with noise, few levels, a
       screen                      screenshot-like page
  gray/row, column, tiny           1 x N, N x 1 and 8 x 8 images
  colour/x257, shift16             8-bit colour widened to 16 bits
  colour/q16, q64, screen          few colours: a palette PNG, truecolour, a page
  colour/soft_alpha                a photograph with a soft alpha
"""
import os
import sys

import numpy as np
from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.environ.get('SHARED', os.path.join(HERE, '..', '..', 'shared'))  # the folder beside the repository


def corpus(name):
    for folder in ('corpus', 'corpus-colour'):
        path = os.path.join(SHARED, folder, name)
        if os.path.exists(path):
            return np.array(Image.open(path))
    sys.exit('make_kinds: ' + name + ' is needed from ../shared (or SHARED=DIR)')


def save_pgm(path, a, maxval):
    with open(path, 'wb') as f:
        f.write(b'P5\n%d %d\n%d\n' % (a.shape[1], a.shape[0], maxval))
        f.write(a.astype('>u2' if maxval > 255 else 'u1').tobytes())


def save_ppm(path, a, maxval):
    with open(path, 'wb') as f:
        f.write(b'P6\n%d %d\n%d\n' % (a.shape[1], a.shape[0], maxval))
        f.write(a.astype('>u2' if maxval > 255 else 'u1').tobytes())


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: make_kinds.py OUT')
    out = sys.argv[1]
    gray, colour = os.path.join(out, 'gray'), os.path.join(out, 'colour')
    os.makedirs(gray, exist_ok=True)
    os.makedirs(colour, exist_ok=True)
    rng = np.random.default_rng(7)
    cam = corpus('camera.pgm').astype(np.int64)
    c = cam[:256, :256]
    h, w = c.shape
    y, x = np.mgrid[0:h, 0:w]

    ct12 = np.clip(c * 16 + rng.integers(0, 16, c.shape), 0, 4095)  # 12 bits of detail
    save_pgm(os.path.join(gray, 'shift16.pgm'), ct12 * 16, 65535)
    save_pgm(os.path.join(gray, 'scaled16.pgm'), (ct12 * 65535 + 2047) // 4095, 65535)
    save_pgm(os.path.join(gray, 'gain16.pgm'), ct12 * 37 // 10, 65535)
    save_pgm(os.path.join(gray, 'steps16.pgm'), c * 64, 65535)
    save_pgm(os.path.join(gray, 'x257.pgm'), c * 257, 65535)
    save_pgm(os.path.join(gray, 'ramp16_noise.pgm'), x * 250 + y * 5 + rng.integers(0, 4, c.shape), 65535)
    save_pgm(os.path.join(gray, 'halftone.pgm'), ((c + rng.integers(0, 256, c.shape)) > 255) * 255, 255)
    bayer = np.array([[0, 128, 32, 160], [192, 64, 224, 96], [48, 176, 16, 144], [240, 112, 208, 80]])
    save_pgm(os.path.join(gray, 'dither.pgm'), (c > np.tile(bayer, (h // 4, w // 4))) * 255, 255)
    flat = np.where((x // 32 + y // 32) % 2 == 0, 60, 190) + rng.integers(-2, 3, c.shape)
    save_pgm(os.path.join(gray, 'flat_noise.pgm'), flat, 255)
    save_pgm(os.path.join(gray, 'posterised.pgm'), c // 32 * 32, 255)
    page = np.full((h, w), 240)
    page[20:40, :] = 200
    page[:, 200:202] = 100
    for i in range(8):
        page[60 + i * 20:68 + i * 20, 10:10 + rng.integers(50, 180)] = np.where(rng.random((8, 1)) > 0.3, 30, 240)
    save_pgm(os.path.join(gray, 'screen.pgm'), page, 255)
    save_pgm(os.path.join(gray, 'row.pgm'), cam[100:101, :300], 255)
    save_pgm(os.path.join(gray, 'column.pgm'), cam[:300, 100:101], 255)
    save_pgm(os.path.join(gray, 'tiny.pgm'), c[200:208, 200:208], 255)

    ast = corpus('astronaut.ppm')[128:384, 128:384]
    save_ppm(os.path.join(colour, 'x257.ppm'), ast.astype(np.int64) * 257, 65535)
    save_ppm(os.path.join(colour, 'shift16.ppm'), ast.astype(np.int64) * 256, 65535)
    Image.fromarray(ast).quantize(16).save(os.path.join(colour, 'q16.png'))
    Image.fromarray(ast).quantize(64).convert('RGB').save(os.path.join(colour, 'q64.png'))
    im = Image.new('RGB', (320, 240), (236, 236, 236))
    d = ImageDraw.Draw(im)
    d.rectangle([0, 0, 319, 24], fill=(40, 80, 160))
    d.rectangle([10, 40, 150, 200], outline=(0, 0, 0), fill=(255, 255, 255))
    for i in range(10):
        d.text((20, 50 + i * 14), 'Lorem ipsum %d dolor' % i, fill=(20, 20, 20))
    d.ellipse([180, 60, 300, 180], fill=(200, 60, 40))
    im.save(os.path.join(colour, 'screen.png'))
    alpha = np.clip(255 - np.hypot(x - 128, y - 128) * 2, 0, 255).astype(np.uint8)
    Image.fromarray(np.dstack([ast, alpha]), 'RGBA').save(os.path.join(colour, 'soft_alpha.png'))


if __name__ == '__main__':
    main()
