#!/usr/bin/env python3
"""Every form of PNG through the archive tool, each restored exactly.

  png_forms.py VEXA

Each colour type at each depth PNG allows for it, interlaced and not, with
and without tRNS where allowed, of gray or colour or opaque pixels where
that changes how the tool codes them, at sizes 1x1, 1x9, 9x1, 3x7 and
33x17, half of them with sBIT, gAMA, bKGD and tEXt chunks around the image
data: each written here, compressed, tested (-t), decompressed (into a file
and to standard output, the same bytes), and compared with the file it came
from: the header's fields, the palette and its tRNS,
every other chunk in its place, and the pixels. Prints the table of forms
and what came of each; fails when one is not restored.
"""
import concurrent.futures
import os
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from png_chunks import chunk, decode, pack, passes, to16  # noqa: E402

SIZES = [(1, 1), (1, 9), (9, 1), (3, 7), (33, 17)]

# Each form: the colour type, the bit depth and what its pixels are:
#   plain     gray samples over the depth's range
#   colour    colour pixels (the first of them not gray)
#   gray      colour type of colour, every pixel gray (R = G = B)
#   alpha     an alpha that pixels use (the first pixel's is 0)
#   opaque    every alpha at the depth's maximum
#   grayopaque  every pixel gray and opaque
#   trns      a tRNS that the first pixel's value, colour or entry has
#   unused    a tRNS that no pixel has
#   suggested a truecolour image's suggested palette (PLTE) and its hIST
#   repeats   a palette whose every other entry repeats the one before it,
#             pixels of both
#   12-zeros, 12-replicated, 12-scaled   16-bit samples of 12 bits (or
#             another count) mapped to 16 (shifted up with zeros below, with
#             the top bits repeated below, scaled), with an sBIT of those
#             bits among the chunks
FORMS = ([(0, d, 'plain') for d in (1, 2, 4, 8, 16)] +
         [(0, d, 'trns') for d in (1, 2, 4, 8, 16)] +
         [(0, 16, w) for w in ('12-zeros', '12-replicated', '12-scaled')] +
         [(0, 16, w) for w in ('12-scaled trns', '8-zeros', '6-replicated', '3-scaled')] +
         [(2, d, w) for d in (8, 16) for w in ('colour', 'gray', 'colour trns', 'gray trns', 'gray unused')] +
         [(2, 16, 'gray 12-scaled'), (2, 16, 'gray 12-zeros'), (2, 16, 'gray 5-scaled')] +
         [(2, d, w) for d in (8, 16) for w in ('colour suggested', 'gray suggested')] +
         [(3, d, w) for d in (1, 2, 4, 8) for w in ('colour', 'gray', 'colour trns', 'gray trns')] +
         [(3, d, 'gray repeats') for d in (1, 2, 4, 8)] +
         [(3, 8, w) for w in ('colour repeats', 'gray trns repeats')] +
         [(4, d, w) for d in (8, 16) for w in ('alpha', 'opaque')] +
         [(4, 16, 'opaque 12-replicated'), (4, 16, 'opaque 8-zeros')] +
         [(6, d, w) for d in (8, 16) for w in ('alpha', 'opaque', 'grayopaque')] +
         [(6, 16, 'grayopaque 12-scaled')] +
         [(6, d, w) for d in (8, 16) for w in ('alpha suggested', 'grayopaque suggested')])

TYPE_NAMES = {0: 'gray', 2: 'RGB', 3: 'palette', 4: 'gray+alpha', 6: 'RGBA'}


def spread(x, y, c, top):
    """A sample of the pattern: any value of 0..top, changing with x, y and c."""
    return ((x * 73856093) ^ (y * 19349663) ^ (c * 83492791) ^ (x * y * 2654435761)) % 4294967291 % (top + 1)


def mapped_form(words):
    """(bits, form) of a word such as 12-scaled, or None."""
    for w in words:
        bits, _, form = w.partition('-')
        if bits.isdigit():
            return int(bits), form
    return None


def palette_of(depth, words):
    count = min(1 << depth, 19)
    own = [i - i % 2 if 'repeats' in words else i for i in range(count)]
    if 'gray' in words:
        return [((37 * i + 11) % 256,) * 3 for i in own]
    return [((37 * i + 11) % 256, (91 * i + 40) % 256, (53 * i + 200) % 256) for i in own]


def pixels_of(colour, depth, width, height, words):
    """The rows of sample tuples of a form (a palette image's indices)."""
    top = (1 << depth) - 1
    mapped = mapped_form(words)
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            if mapped:
                g = to16(spread(x, y, 0, (1 << mapped[0]) - 1), mapped[0], mapped[1])
                a = 65535
            else:
                g = spread(x, y, 0, top)
                a = spread(x, y, 3, top)
            if x == 0 and y == 0:
                a = 0
            if colour == 0:
                row.append((g,))
            elif colour == 3:
                row.append((0 if x == 0 and y == 0 else spread(x, y, 0, len(palette_of(depth, words)) - 1),))
            elif colour == 4:
                row.append((g, a if 'alpha' in words else top))
            else:
                if 'gray' in words or 'grayopaque' in words:
                    rgb = (g, g, g)
                else:
                    rgb = (g, spread(x, y, 1, top), spread(x, y, 2, top))
                    if x == 0 and y == 0:
                        rgb = (top, 0, top // 3)
                row.append(rgb + ((a if 'alpha' in words else top,) if colour == 6 else ()))
        rows.append(row)
    return rows


def chunks_of(colour, depth, words, rows, with_chunks):
    """The chunks before the palette, between it and the image data, after
    the image data, and the palette's."""
    before, between, after, plte = [], [], [], b''
    channels = {0: 1, 2: 3, 3: 3, 4: 2, 6: 4}[colour]
    wide = '>%dH'
    first = rows[0][0]
    if with_chunks:
        before.append(chunk(b'gAMA', struct.pack('>I', 45455)))
        bits = mapped_form(words)[0] if mapped_form(words) else min(depth, 8) if colour == 3 else max(1, depth - 1)
        sbit = [bits] * channels
        if colour in (4, 6):
            sbit[-1] = depth
        before.append(chunk(b'sBIT', bytes(sbit)))
        before.append(chunk(b'tEXt', b'Title\0a form of PNG'))
        after += [chunk(b'tEXt', b'Comment\0after the image'), chunk(b'tIME', struct.pack('>HBBBBB', 2021, 2, 3, 4, 5, 6))]
    if colour == 3:
        entries = palette_of(depth, words)
        plte = chunk(b'PLTE', bytes(c for e in entries for c in e))
        if 'trns' in words:
            between.append(chunk(b'tRNS', bytes([0, 128, 255, 77][:min(len(entries), 4)])))
        if with_chunks:
            between.append(chunk(b'bKGD', bytes([len(entries) - 1])))
    else:
        if 'trns' in words or 'unused' in words:
            value = first[:3] if colour == 2 else first[:1]
            if 'unused' in words:
                value = (1, 2, 3)  # a colour that no gray pixel has
            before.append(chunk(b'tRNS', struct.pack(wide % len(value), *value)))
        if 'suggested' in words:
            plte = chunk(b'PLTE', bytes([1, 2, 3, 200, 100, 50, 7, 7, 7]))
            between.append(chunk(b'hIST', struct.pack('>3H', 5, 0, 9)))
        if with_chunks:
            gray = colour in (0, 4)
            between.append(chunk(b'bKGD', struct.pack('>H', first[0]) if gray else struct.pack('>3H', *first[:3])))
    return before, between, after, plte


def write_png(path, colour, depth, width, height, interlace, rows, before, plte, between, after):
    raw = b''
    for x0, y0, dx, dy, w, h in passes(width, height, interlace):
        for j in range(h):
            line = [s for i in range(w) for s in rows[y0 + j * dy][x0 + i * dx]]
            raw += b'\0' + pack(line, depth)
    ihdr = chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, depth, colour, 0, 0, interlace))
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + ihdr + b''.join(before) + plte + b''.join(between) +
                chunk(b'IDAT', zlib.compress(raw, 9)) + b''.join(after) + chunk(b'IEND', b''))


def run(args):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return result.returncode, result.stderr.decode(errors='replace').strip()


def difference(a, b):
    """What differs between two decoded PNGs, or None."""
    (ha, ca, pa), (hb, cb, pb) = a, b
    if ha != hb:
        return 'header %s, restored %s' % (ha, hb)
    if ca != cb:
        return 'chunks %s, restored %s' % ([(p, k) for p, k, _ in ca], [(p, k) for p, k, _ in cb])
    if pa != pb:
        return 'pixels differ'
    return None


def one_case(vexa, folder, colour, depth, words, width, height, interlace, with_chunks):
    split = words.split()
    rows = pixels_of(colour, depth, width, height, split)
    before, between, after, plte = chunks_of(colour, depth, split, rows, with_chunks)
    name = os.path.join(folder, 'f.png')
    write_png(name, colour, depth, width, height, interlace, rows, before, plte, between, after)
    original = decode(name)
    code, err = run([vexa, '-q', '-f', '-1', name])
    if code != 0:
        return 'refused: ' + err
    if err:
        return 'said: ' + err
    code, err = run([vexa, '-q', '-t', name + '.vxa'])
    if code != 0:
        return 'test failed: ' + err
    back = os.path.join(folder, 'back.png')
    code, err = run([vexa, '-q', '-f', '-d', '-o', back, name + '.vxa'])
    if code != 0:
        return 'decompress failed: ' + err
    # To standard output (through the whole image, not row by row): the same file.
    piped = subprocess.run([vexa, '-q', '-d', '-c', name + '.vxa'], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if piped.returncode != 0 or piped.stdout != open(back, 'rb').read():
        return 'written to standard output otherwise: ' + piped.stderr.decode(errors='replace').strip()
    return difference(original, decode(back))


def main():
    vexa = os.path.abspath(sys.argv[1])
    # Each size interlaced and not, each with the chunks once across the
    # sizes' alternation.
    cases = [(colour, depth, words, width, height, interlace, (k + interlace) % 2 == 1)
             for colour, depth, words in FORMS for k, (width, height) in enumerate(SIZES) for interlace in (0, 1)]
    with tempfile.TemporaryDirectory() as folder:
        def attempt(n):
            case_folder = os.path.join(folder, str(n))
            os.mkdir(case_folder)
            return one_case(vexa, case_folder, *cases[n])
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            faults = list(pool.map(attempt, range(len(cases))))
    failures = 0
    print('%-10s %5s  %-22s %s' % ('type', 'depth', 'pixels', '  '.join('%dx%d' % s for s in SIZES)))
    at = 0
    for colour, depth, words in FORMS:
        results = []
        for width, height in SIZES:
            marks = ''
            for interlace in (0, 1):
                fault, with_chunks = faults[at], cases[at][6]
                at += 1
                if fault is None:
                    marks += 'i' if interlace else 'p'
                    continue
                failures += 1
                marks += '!'
                print('FAILED %s %d-bit %s %dx%d%s%s: %s' %
                      (TYPE_NAMES[colour], depth, words, width, height, ' interlaced' if interlace else '',
                       ' with chunks' if with_chunks else '', fault))
            results.append(marks.ljust(len('%dx%d' % (width, height))))
        print('%-10s %5d  %-22s %s' % (TYPE_NAMES[colour], depth, words, '  '.join(results)))
    print('p: restored exactly, i: interlaced restored exactly, !: not (above)')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
