#!/usr/bin/env python3
"""PNG files for the archive tool's tests, written and read without libpng.

  png_chunks.py make SRC.pgm OUT.png FORM [SBIT] [all]
      a 16-bit gray PNG of a PGM's samples of s bits (s the bits of maxval),
      mapped to 16 bits by FORM: scaled (v * 65535 / (2^s - 1), rounded),
      zeros (shifted up, zeros below), replicated (shifted up, the top bits
      repeated below) or none; with an sBIT chunk of SBIT when it is not 0;
      with `all`, an ancillary chunk of every registered gray type around
      the image data.
  png_chunks.py chunks FILE.png   each ancillary chunk: B or A (before or
      after the image data), its type and a digest of its data
  png_chunks.py samples FILE.png  a digest of the 16-bit samples, unfiltered
  png_chunks.py picture OUT.png TYPE DEPTH W H [WORD...]
      a gray, rgb or palette PNG of that depth: a pattern of the values the
      depth holds (a palette image of 5 colours, or all it holds when
      fewer); words: trns (a tRNS of a value, colour or entries the pixels
      use), unused (a palette of every entry the depth holds, the used ones
      scattered, not in the order of their first pixel), graypal (gray
      entries), repeat (an entry repeats an earlier one's colour, and
      pixels use both), chunks (gAMA before the palette, bKGD after it,
      tEXt after the image data), suggested (a truecolour image's PLTE)
  png_chunks.py layout FILE.png   what a PNG is beside the compression of
      its image data: its header, each other chunk with its place (B before
      the palette, P between it and the image data, A after), a digest of
      its pixels (interlaced or not)
"""
import hashlib
import struct
import sys
import zlib


def read_pgm(path):
    data = open(path, 'rb').read()
    fields, pos = [], 2
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b'#':
            while data[pos:pos + 1] not in (b'\n', b''):
                pos += 1
            continue
        start = pos
        while data[pos:pos + 1].isdigit():
            pos += 1
        fields.append(int(data[start:pos]))
    width, height, maxval = fields
    raw = data[pos + 1:]
    count = width * height
    if maxval > 255:
        samples = list(struct.unpack('>%dH' % count, raw[:2 * count]))
    else:
        samples = list(raw[:count])
    return width, height, maxval, samples


def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xFFFFFFFF)


def to16(v, s, form):
    if form == 'scaled':
        top = (1 << s) - 1
        return (v * 65535 + top // 2) // top
    if form == 'none':
        return v
    out = v << (16 - s)
    if form == 'replicated':
        filled = s
        while filled < 16:
            out |= (v << (16 - s)) >> filled
            filled += s
    return out & 0xFFFF


def make(src, out, form, sbit=0, every=False):
    width, height, maxval, samples = read_pgm(src)
    s = maxval.bit_length()
    rows = b''
    for y in range(height):
        row = samples[y * width:(y + 1) * width]
        rows += b'\0' + struct.pack('>%dH' % width, *[to16(v, s, form) for v in row])
    before, after = [], []
    if sbit:
        before.append(chunk(b'sBIT', bytes([sbit])))
    if every:
        before += [chunk(b'gAMA', struct.pack('>I', 35000)),
                   chunk(b'cHRM', struct.pack('>8I', 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)),
                   chunk(b'iCCP', b'profile\0\0' + zlib.compress(b'not a real profile')),
                   chunk(b'pHYs', struct.pack('>IIB', 2835, 2835, 1)),
                   chunk(b'bKGD', struct.pack('>H', 1000)),
                   chunk(b'tEXt', b'Title\0A test image'),
                   chunk(b'eXIf', b'MM\0*\0\0\0\x08\0\0'),
                   chunk(b'prVt', b'a private chunk, safe to copy')]
        after += [chunk(b'zTXt', b'Comment\0\0' + zlib.compress(b'after the image')),
                  chunk(b'iTXt', b'Author\0\0\0en\0Autor\0someone'),
                  chunk(b'tIME', struct.pack('>HBBBBB', 2020, 1, 2, 3, 4, 5))]
    ihdr = chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 16, 0, 0, 0, 0))
    idat = chunk(b'IDAT', zlib.compress(rows, 9))
    with open(out, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + ihdr + b''.join(before) + idat + b''.join(after) + chunk(b'IEND', b''))


def walk(path):
    data = open(path, 'rb').read()
    pos = 8
    while pos + 12 <= len(data):
        length, = struct.unpack('>I', data[pos:pos + 4])
        yield data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length


def chunks(path):
    seen_image = False
    for kind, body in walk(path):
        if kind == b'IDAT':
            seen_image = True
        if kind[0] & 0x20:
            print('%s %s %s' % ('A' if seen_image else 'B', kind.decode(), hashlib.sha1(body).hexdigest()[:12]))


def samples(path):
    header, compressed = None, b''
    for kind, body in walk(path):
        if kind == b'IHDR':
            header = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            compressed += body
    width, height, depth, colour, _, _, interlace = header
    assert depth == 16 and colour == 0 and interlace == 0, header
    print(hashlib.sha1(unfiltered(width, height, 16, compressed)).hexdigest())


def pack(values, depth):
    """A row of samples at `depth` bits, as PNG packs them."""
    if depth == 16:
        return struct.pack('>%dH' % len(values), *values)
    if depth == 8:
        return bytes(values)
    out, acc, bits = bytearray(), 0, 0
    for v in values:
        acc, bits = acc << depth | v, bits + depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def picture(out, kind, depth, width, height, words):
    colour = {'gray': 0, 'rgb': 2, 'palette': 3}[kind]
    top = (1 << depth) - 1
    levels = min(5, top + 1) if colour == 3 else top + 1
    pattern = [[(x * 3 + y * 5 + (x * y) % 7) % levels for x in range(width)] for y in range(height)]
    before, between, after = [], [], []
    if 'chunks' in words:
        before.append(chunk(b'gAMA', struct.pack('>I', 45455)))
        after.append(chunk(b'tEXt', b'Title\0a picture'))
    plte = b''
    if colour == 3:
        size = top + 1 if 'unused' in words else levels
        # The used entries: scattered over the palette when it has unused ones.
        used = [(size - 1 - 2 * i) % size if 'unused' in words else i for i in range(levels)]
        entries = [((37 * i + 11) % 256, (91 * i + 40) % 256, (53 * i + 200) % 256) for i in range(size)]
        if 'graypal' in words:
            entries = [(v, v, v) for v, _, _ in entries]
        if 'repeat' in words:
            entries[used[-1]] = entries[used[0]]
        plte = chunk(b'PLTE', bytes(c for e in entries for c in e))
        rows = [[used[v] for v in row] for row in pattern]
        if 'trns' in words:
            between.append(chunk(b'tRNS', bytes([0, 128] + [255] * (max(used[:2]) - 1) + [77])[:max(used[:2]) + 1]))
        if 'chunks' in words:
            between.append(chunk(b'bKGD', bytes([used[1]])))
        samples = lambda row: row
    else:
        scale = 65535 // (levels - 1) if depth == 16 else 1
        rows = [[v * scale for v in row] for row in pattern]
        if colour == 2:
            samples = lambda row: [c for v in row for c in (v, top - v, (v * 7) % (top + 1))]
        else:
            samples = lambda row: row
        if 'trns' in words:
            v = rows[0][1]
            body = struct.pack('>H', v) if colour == 0 else struct.pack('>3H', *samples([v]))
            before.append(chunk(b'tRNS', body))
        if 'chunks' in words:
            before.append(chunk(b'bKGD', struct.pack('>H', rows[0][0]) if colour == 0
                                else struct.pack('>3H', *samples([rows[0][0]]))))
        if 'suggested' in words:
            plte = chunk(b'PLTE', bytes([1, 2, 3, 4, 5, 6]))
    raw = b''.join(b'\0' + pack(samples(row), depth) for row in rows)
    ihdr = chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, depth, colour, 0, 0, 0))
    with open(out, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + ihdr + b''.join(before) + plte + b''.join(between) +
                chunk(b'IDAT', zlib.compress(raw, 9)) + b''.join(after) + chunk(b'IEND', b''))


def unfiltered(width, height, bits, compressed, packed=False):
    """The rows of an image of `bits` per pixel, their filters undone (of
    the data inflated already when `packed`)."""
    raw = compressed if packed else zlib.decompress(compressed)
    stride, bpp = (width * bits + 7) // 8, max(1, bits // 8)
    previous, out = bytearray(stride), bytearray()
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = previous[x]
            c = previous[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line
        previous = line
    return bytes(out)


# Adam7's passes: first column, first row, column step, row step.
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def passes(width, height, interlace):
    """The sub-images of an image: (first column, first row, column step,
    row step, width, height) of each pass that has pixels."""
    for x0, y0, dx, dy in (ADAM7 if interlace else [(0, 0, 1, 1)]):
        w, h = (width - x0 + dx - 1) // dx, (height - y0 + dy - 1) // dy
        if w > 0 and h > 0:
            yield x0, y0, dx, dy, w, h


def unpack(line, depth, count):
    """`count` samples of `depth` bits from a row's bytes."""
    if depth == 16:
        return list(struct.unpack('>%dH' % count, bytes(line[:2 * count])))
    if depth == 8:
        return list(line[:count])
    out = []
    for i in range(count):
        bit = i * depth
        out.append(line[bit // 8] >> (8 - depth - bit % 8) & ((1 << depth) - 1))
    return out


def decode(path):
    """A PNG's header (all seven fields), its other chunks but the image
    data with their places (B before the palette, P between it and the
    image data, A after), and its pixels, rows of sample tuples (of a
    palette image its indices), whether interlaced or not."""
    place, compressed, header, others = 'B', b'', None, []
    for kind, body in walk(path):
        if kind == b'IHDR':
            header = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            compressed += body
            place = 'A'
        elif kind != b'IEND':
            others.append((place, kind.decode(), body))
            if kind == b'PLTE':
                place = 'P'
    width, height, depth, colour, _, _, interlace = header
    channels = CHANNELS[colour]
    raw, at = zlib.decompress(compressed), 0
    pixels = [[None] * width for _ in range(height)]
    for x0, y0, dx, dy, w, h in passes(width, height, interlace):
        stride = (w * depth * channels + 7) // 8
        rows = unfiltered(w, h, depth * channels, raw[at:at + h * (stride + 1)], packed=True)
        at += h * (stride + 1)
        for j in range(h):
            samples = unpack(rows[j * stride:(j + 1) * stride], depth, w * channels)
            for i in range(w):
                pixels[y0 + j * dy][x0 + i * dx] = tuple(samples[i * channels:(i + 1) * channels])
    return header, others, pixels


def layout(path):
    header, others, pixels = decode(path)
    print('IHDR %d %d %d %d %d %d %d' % header)
    for place, kind, body in others:
        print('%s %s %s' % (place, kind, hashlib.sha1(body).hexdigest()[:12]))
    print('pixels ' + hashlib.sha1(repr(pixels).encode()).hexdigest()[:12])


if __name__ == '__main__':
    command = sys.argv[1]
    if command == 'make':
        make(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]) if len(sys.argv) > 5 else 0,
             len(sys.argv) > 6 and sys.argv[6] == 'all')
    elif command == 'chunks':
        chunks(sys.argv[2])
    elif command == 'picture':
        picture(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), sys.argv[7:])
    elif command == 'layout':
        layout(sys.argv[2])
    else:
        samples(sys.argv[2])
