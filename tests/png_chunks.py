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
    raw = zlib.decompress(compressed)
    stride, bpp = 2 * width, 2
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
    print(hashlib.sha1(bytes(out)).hexdigest())


if __name__ == '__main__':
    command = sys.argv[1]
    if command == 'make':
        make(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]) if len(sys.argv) > 5 else 0,
             len(sys.argv) > 6 and sys.argv[6] == 'all')
    elif command == 'chunks':
        chunks(sys.argv[2])
    else:
        samples(sys.argv[2])
