#!/bin/sh
# What an archive keeps besides the pixels, through the tool: a PNG's
# ancillary chunks in their order and a PGM's comments, written back by -d
# and listed by -l, and what cannot be kept said before --rm removes
# anything; times and modes; the true depth of 16-bit PNGs in every form,
# with and without sBIT; every byte checked by -t; the thread default under
# a CPU affinity and VEXA_THREADS; the command line's conventions.
#   tests/archive_test.sh VEXA DATA_DIR
set -u
. "$(dirname "$0")/shell_checks.sh"
vexa=$(absolute "$1") data=$(absolute "$2")
png=$(absolute "$(dirname "$0")/png_chunks.py")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 1
same_chunks() { python3 "$png" chunks "$1" >a.chunks && python3 "$png" chunks "$2" >b.chunks && cmp -s a.chunks b.chunks; }
same_samples() { test "$(python3 "$png" samples "$1")" = "$(python3 "$png" samples "$2")"; }
size_of() { wc -c <"$1" | tr -d ' '; }

# A PNG with a chunk of every registered gray type and a private one, before
# and after the image data: the same chunks, in the same places, come back.
python3 "$png" make "$data/sbit12.pgm" every.png scaled 12 all
cp every.png every.orig
"$vexa" -q -1 every.png && rm every.png && "$vexa" -q -d every.png.vxa
check "every chunk kept in its place" same_chunks every.png every.orig
check "every chunk's samples kept" same_samples every.png every.orig
"$vexa" -l every.png.vxa >every.list
check "-l shows the chunks" grep -q 'kept: sBIT gAMA cHRM iCCP pHYs bKGD tEXt eXIf prVt zTXt iTXt tIME$' every.list
check "-l shows the true depth" grep -q ' PNG 16/12 ' every.list

# A PGM's comments come back; a PGM does not hold a PNG's chunks, which -d
# says, and --rm then keeps the archive.
printf 'P2\n# made by hand\n#second\n# the maxval\n3 2\n7\n0 1 2\n3 4 7\n' >note.pgm
cp note.pgm note.orig
"$vexa" -q -1 note.pgm && rm note.pgm && "$vexa" -q -d note.pgm.vxa
check "PGM comments kept" cmp -s note.pgm note.orig
# Comments between the numbers come back after the magic, in their order.
printf 'P5 #a\n3 #b\n2\n#c\n7\n\000\001\002\003\004\007' >inside.pgm
"$vexa" -q -1 inside.pgm && "$vexa" -q -d -c inside.pgm.vxa >inside.back
check "comments inside the header kept" test "$(head -c 17 inside.back | od -An -c | tr -d ' \n')" = 'P5\n#a\n#b\n#c\n32\n7'

check "-l counts the comments" sh -c "'$vexa' -l note.pgm.vxa | grep -q 'kept: 3 comments'"
"$vexa" -d --rm --format pgm -o lost.pgm every.png.vxa 2>lost.err
check "-d says what a PGM cannot keep" grep -q 'the PGM cannot keep the PNG chunks sBIT, gAMA' lost.err
check "--rm keeps the archive then" test -f every.png.vxa -a -f lost.pgm
# A palette PNG of gray colours is coded as gray, and comes back with its
# palette, its transparency (of an entry no pixel has) and background.
python3 - <<'PY'
import struct, zlib
def chunk(k, b): return struct.pack('>I', len(b)) + k + b + struct.pack('>I', zlib.crc32(k + b) & 0xFFFFFFFF)
rows = b''.join(b'\0' + bytes([(x + y) % 2 for x in range(4)]) for y in range(3))
open('palette.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 4, 3, 8, 3, 0, 0, 0)) +
    chunk(b'PLTE', bytes([0, 0, 0, 255, 255, 255, 9, 9, 9])) + chunk(b'tRNS', bytes([255, 255, 0])) +
    chunk(b'bKGD', bytes([1])) + chunk(b'gAMA', struct.pack('>I', 45455)) +
    chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
PY
python3 "$png" layout palette.png >palette.layout
"$vexa" -q --rm -1 palette.png && "$vexa" -q -d palette.png.vxa
check "a gray palette PNG restored with its chunks" sh -c 'python3 "$1" layout palette.png | cmp -s - palette.layout' sh "$png"
check "a gray palette PNG's chunks listed" sh -c "'$vexa' -l palette.png.vxa | grep -q 'kept: PLTE tRNS bKGD gAMA$'"

# Colour PNGs keep their ancillary chunks in their order, in their places:
# truecolour, RGBA, gray + alpha, palette and a tRNS colour. A palette comes
# back as it was (its tRNS, bKGD index and hIST with it), a tRNS colour as
# the same chunk. Each line: the file, the chunks said to be lost.
python3 - <<'PY'
import struct, zlib
def chunk(k, b): return struct.pack('>I', len(b)) + k + b + struct.pack('>I', zlib.crc32(k + b) & 0xFFFFFFFF)
text = [chunk(b'gAMA', struct.pack('>I', 45455)), chunk(b'tEXt', b'Title\0colour'),
        chunk(b'pHYs', struct.pack('>IIB', 2835, 2835, 1)), chunk(b'prVt', b'a private chunk')]
after = [chunk(b'zTXt', b'Comment\0\0' + zlib.compress(b'after the image')),
         chunk(b'iTXt', b'Author\0\0\0en\0Autor\0someone'), chunk(b'tIME', struct.pack('>HBBBBB', 2020, 1, 2, 3, 4, 5))]
def png(name, depth, kind, samples, before, plte=b''):
    w, h = 5, 3
    per = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[kind]
    rows = b''
    for y in range(h):
        row = [samples(x, y, c) for x in range(w) for c in range(per)]
        rows += b'\0' + (struct.pack('>%dH' % len(row), *row) if depth == 16 else bytes(row))
    with open(name, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, kind, 0, 0, 0)) +
                b''.join(before[:2]) + plte + b''.join(before[2:]) + chunk(b'IDAT', zlib.compress(rows)) +
                b''.join(after) + chunk(b'IEND', b''))
png('rgb8.png', 8, 2, lambda x, y, c: (40 * x + 70 * y + 90 * c) % 256,
    [chunk(b'sBIT', bytes([8, 7, 6])), chunk(b'cHRM', struct.pack('>8I', 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)),
     chunk(b'iCCP', b'profile\0\0' + zlib.compress(b'not a real profile')), chunk(b'bKGD', struct.pack('>3H', 1, 2, 3))] + text)
png('rgba16.png', 16, 6, lambda x, y, c: (9000 * x + 7000 * y + 13000 * c) % 65536,
    [chunk(b'sBIT', bytes([16, 16, 16, 8])), chunk(b'bKGD', struct.pack('>3H', 100, 200, 300))] + text)
png('ga8.png', 8, 4, lambda x, y, c: (50 * x + 30 * y) % 256 if c == 0 else 255 - 20 * x,
    [chunk(b'sBIT', bytes([8, 8])), chunk(b'bKGD', struct.pack('>H', 7))] + text)
png('palette-rgb.png', 8, 3, lambda x, y, c: (x + y) % 3,
    [chunk(b'sBIT', bytes([5, 6, 5])), chunk(b'gAMA', struct.pack('>I', 50000)), chunk(b'tRNS', bytes([255, 128])),
     chunk(b'bKGD', bytes([2])), chunk(b'hIST', struct.pack('>3H', 5, 5, 5))] + text[1:],
    chunk(b'PLTE', bytes([200, 10, 10, 10, 200, 10, 10, 10, 200])))
png('trns-rgb.png', 8, 2, lambda x, y, c: 0 if (x + y) % 4 == 0 else (30 * x + 80 * c) % 256,
    [chunk(b'sBIT', bytes([8, 8, 8])), chunk(b'tRNS', struct.pack('>3H', 0, 0, 0)),
     chunk(b'bKGD', struct.pack('>3H', 9, 9, 9))] + text)
PY
while read -r f lost; do
  cp "$f" "$f.orig"
  "$vexa" -1 --rm "$f" 2>"$f.err"
  "$vexa" -q -d -c "$f.vxa" >"back-$f"
  python3 "$png" chunks "$f.orig" | grep -v -E " (${lost:-none}) " >"$f.expected"
  python3 "$png" chunks "back-$f" >"$f.back"
  check "$f: its chunks back in order and place" cmp -s "$f.expected" "$f.back"
  "$vexa" -q -d -c --format pgm "$f.vxa" >"$f.pam" && "$vexa" -q -1 -c "back-$f" | "$vexa" -q -d -c --format pgm >"back-$f.pam"
  check "$f: its pixels back" cmp -s "$f.pam" "back-$f.pam"
  if [ -n "$lost" ]; then
    check "$f: the lost chunks said" grep -q "the archive cannot keep the PNG chunks $(echo "$lost" | sed 's/|/, /g'); the input is kept" "$f.err"
    check "$f: --rm keeps it then" cmp -s "$f" "$f.orig"
  else
    check "$f: --rm removes it" test ! -e "$f"
  fi
done <<'LIST'
rgb8.png
rgba16.png
ga8.png
palette-rgb.png
trns-rgb.png
LIST
# Gray PNGs of 1, 2, 4 and 16 bits, truecolour and palette ones at every
# depth, with and without tRNS, a palette's entries no pixel uses and out of
# the order of their first pixel, a palette of gray colours (coded as a gray
# image): each restored as the same PNG, its header, palette, chunks in
# their places and unfiltered rows. Each line: type, depth, the picture's
# words (png_chunks.py).
while read -r type depth words; do
  f="$type$depth-$(echo "$words" | tr ' ' '-').png"
  python3 "$png" picture "$f" "$type" "$depth" 13 7 $words
  "$vexa" -q -1 --rm "$f" && "$vexa" -q -d "$f.vxa"
  python3 "$png" picture "$f.orig" "$type" "$depth" 13 7 $words
  check "$f restored as the same PNG" sh -c 'python3 "$1" layout "$2" >a.layout && python3 "$1" layout "$3" >b.layout && cmp -s a.layout b.layout' sh "$png" "$f" "$f.orig"
done <<'LIST'
gray 1 trns
gray 2 trns chunks
gray 4
gray 4 trns
gray 16 trns chunks
rgb 8 trns chunks
rgb 16 trns
palette 1
palette 1 trns
palette 2 unused trns chunks
palette 4 unused
palette 8 unused trns chunks
palette 8
palette 4 graypal
palette 2 graypal unused chunks
palette 8 graypal trns unused
LIST
"$vexa" -l palette4-graypal.png.vxa palette8-unused-trns-chunks.png.vxa gray2-trns-chunks.png.vxa >palette.list
check "a gray palette PNG listed as a palette PNG" grep -q '^13x7  *255 .* PNG pal  *palette4-graypal.png.vxa$' palette.list
check "a palette listed among the kept" grep -q 'kept: PLTE gAMA tRNS bKGD tEXt$' palette.list
check "a gray PNG's tRNS kept as a chunk" grep -q '^13x7  *3 .* PNG 2  *gray2-trns-chunks.png.vxa$' palette.list
# A PNG's form that its pixels do not show, listed among what is kept: an
# RGBA file of gray opaque pixels (coded as gray) and an interlaced one.
python3 - "$(dirname "$png")" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from png_forms import pixels_of, write_png
write_png('form-rgba.png', 6, 16, 5, 3, 0, pixels_of(6, 16, 5, 3, ['grayopaque']), [], b'', [], [])
write_png('form-adam7.png', 2, 8, 5, 3, 1, pixels_of(2, 8, 5, 3, ['colour']), [], b'', [], [])
PY
"$vexa" -q -1 form-rgba.png form-adam7.png
"$vexa" -l form-rgba.png.vxa form-adam7.png.vxa >form.list
check "-l shows a gray-coded RGBA PNG's form" grep -q '^5x3 .* PNG 16  *form-rgba.png.vxa$' form.list
check "-l lists that form" grep -q 'kept: RGBA 16$' form.list
check "-l shows an interlaced PNG's form" grep -q 'kept: RGB 8 interlaced$' form.list
# A palette that repeats a colour used by pixels of both entries: coded as
# indices into the palette, each pixel keeps its entry, at every level, with
# tRNS and for a palette of grays (which other palettes of grays are not:
# they are coded as a gray image), and --rm removes the input.
for level in 1 5; do
  for words in repeat "repeat trns chunks" "graypal repeat"; do
    f="palette$level-$(echo "$words" | tr ' ' '-').png"
    python3 "$png" picture "$f" palette 4 13 7 $words
    "$vexa" -q -$level --rm "$f" 2>"$f.err"
    check "$f: nothing said" test ! -s "$f.err"
    check "$f: --rm removes it" test ! -e "$f"
    "$vexa" -q -d "$f.vxa"
    python3 "$png" picture "$f.orig" palette 4 13 7 $words
    check "$f restored with each pixel's entry" sh -c 'python3 "$1" layout "$2" >a.layout && python3 "$1" layout "$3" >b.layout && cmp -s a.layout b.layout' sh "$png" "$f" "$f.orig"
  done
done
# A palette PNG coded as indices into its own palette keeps the palette in
# the tiles alone: its metadata item holds the form and depth only (two
# bytes), the archive 3 bytes an entry smaller than the same archive with
# the entries in the metadata too, as the tool wrote it before; such an
# earlier archive still comes back as its PNG.
meta_palette() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
at = 9
while at < len(data):
    kind, n = data[at:at + 4], struct.unpack('>I', data[at + 4:at + 8])[0]
    if kind == b'meta':
        items, i = data[at + 8:at + 8 + n], 0
        while i < len(items):
            k, m = items[i], struct.unpack('>I', items[i + 1:i + 5])[0]
            if k == 4:
                print(m, items[i + 5])
            i += 5 + m
    at += 12 + n
PY
}
check "a palette PNG's palette kept once, in the tiles" test "$(meta_palette palette1-repeat-trns-chunks.png.vxa)" = "2 1"
cp "$data/palette-plte-twice.png.vxa" "$data/palette-plte-twice.png" .
check "an earlier archive keeps its palette (5 entries) in the metadata too" test "$(meta_palette palette-plte-twice.png.vxa)" = "17 0"
"$vexa" -q -f -d -o twice-back.png palette-plte-twice.png.vxa
check "an earlier palette PNG's archive restored as its PNG" sh -c 'python3 "$1" layout "$2" >a.layout && python3 "$1" layout "$3" >b.layout && cmp -s a.layout b.layout' sh "$png" palette-plte-twice.png twice-back.png
"$vexa" -q -f -1 -o twice-again.vxa palette-plte-twice.png
check "written again, 3 bytes an entry smaller" test "$(size_of twice-again.vxa)" -eq "$(($(size_of palette-plte-twice.png.vxa) - 15))"
# Its item saying the tiles hold a palette of more entries than its depth
# allows: refused as damage, nothing written.
cp "$data/../../fuzz/inputs/container/meta-mutated-palette-in-tiles-depth-2.vxa" depth2.vxa
check "a palette item that the tiles do not fit refused" sh -c '! "$1" -q -d -o depth2.png depth2.vxa 2>/dev/null && test ! -e depth2.png' sh "$vexa"
"$vexa" -l palette1-repeat.png.vxa >repeat.list
check "a palette PNG listed as coded as indices" grep -q '^ *coded as indices: [0-9]* palette entries$' repeat.list
check "its tiles' coder listed" grep -q '^13x7x3 .*palette ' repeat.list

# Colour images of few colours: coded as indices into their colours at
# levels 1 and 5, 8 and 16 bits, listed so, restored byte for byte.
for maxval in 255 65535; do
  python3 - "$maxval" <<'PY'
import sys
m = int(sys.argv[1])
colours = [(m, 0, 0), (0, m // 3, m), (m // 2, m // 2, m // 2)]
with open('few-%d.ppm' % m, 'wb') as f:
    f.write(b'P6\n29 17\n%d\n' % m)
    for y in range(17):
        for x in range(29):
            for v in colours[(x // 4 + y // 3) % 3]:
                f.write(v.to_bytes(2 if m > 255 else 1, 'big'))
PY
  for level in 1 5; do
    f=few-$maxval.ppm
    "$vexa" -q -f -$level -o "few-$maxval-$level.vxa" "$f"
    "$vexa" -l "few-$maxval-$level.vxa" >few.list
    check "$f at -$level listed as indices" grep -q '^ *coded as indices: 3 palette entries$' few.list
    "$vexa" -q -f -d -o "back-$f" "few-$maxval-$level.vxa"
    check "$f at -$level restored" cmp -s "back-$f" "$f"
  done
done

# A truecolour PNG's suggested palette is kept, in its place, and listed;
# written as PGM or PPM, it is said lost.
python3 "$png" picture suggested.png rgb 8 13 7 suggested
python3 "$png" layout suggested.png >suggested.layout
"$vexa" -1 --rm suggested.png 2>suggested.err
check "a suggested palette: --rm removes the input" test ! -e suggested.png
"$vexa" -q -d suggested.png.vxa
check "a suggested palette kept" sh -c 'python3 "$1" layout suggested.png | cmp -s - suggested.layout' sh "$png"
check "a suggested palette listed" sh -c "'$vexa' -l suggested.png.vxa | grep -q 'kept: PLTE$'"
"$vexa" -d -o suggested.ppm suggested.png.vxa 2>suggested.err
check "a suggested palette said lost in a PPM" grep -q 'cannot keep the PNG chunks PLTE' suggested.err
# A chunk whose CRC does not match its data is damaged: left out (as libpng
# leaves out such chunks it knows), said, and --rm keeps the input.
python3 "$png" picture crc.png gray 8 5 3 chunks
python3 - <<'PY'
data = bytearray(open('crc.png', 'rb').read())
at = data.index(b'tEXt')
data[at + 4] ^= 1  # a bit of its data, the CRC as it was
open('crc.png', 'wb').write(bytes(data))
PY
"$vexa" -q -1 --rm crc.png 2>crc.err
check "a damaged chunk said" grep -q "cannot keep the damaged PNG chunks tEXt (their CRC does not match); the input is kept" crc.err
check "a damaged chunk: --rm keeps the input" test -f crc.png
"$vexa" -q -d -c crc.png.vxa >crc-back.png
check "a damaged chunk left out" sh -c 'python3 "$1" chunks crc-back.png | grep -q "gAMA" && ! python3 "$1" chunks crc-back.png | grep -q tEXt' sh "$png"
# Bytes after a PNG's end (IEND), no part of it, are not kept: said, and
# --rm keeps the input; of a gray and of a colour PNG.
for type in gray rgb; do
  python3 "$png" picture "tail-$type.png" "$type" 8 5 3 && printf 'after' >>"tail-$type.png"
  "$vexa" -q -1 --rm "tail-$type.png" 2>"tail-$type.err"
  check "$type: the bytes after the end said" grep -q "cannot keep the 5 bytes after the PNG's end (IEND); the input is kept" "tail-$type.err"
  check "$type: --rm keeps the input then" test -f "tail-$type.png"
done
"$vexa" -d -o pal.ppm palette2-unused-trns-chunks.png.vxa 2>pal.err
check "-d to a PPM says the palette is lost" grep -q 'cannot keep the PNG palette and' pal.err
"$vexa" -d --rm --format pgm -o lost.pam rgb8.png.vxa 2>lost-colour.err
check "-d says what a PAM cannot keep" grep -q 'the PPM or PAM cannot keep the PNG chunks sBIT, cHRM, iCCP' lost-colour.err
check "--rm keeps the colour archive then" test -f rgb8.png.vxa -a -f lost.pam
# A PPM's header comments are not kept: said, and --rm keeps the input; a
# PPM without comments goes.
printf 'P6\n# scanned 2020\n2 1\n255\n\001\002\003\004\005\006' >commented.ppm
printf 'P6\n2 1\n255\n\001\002\003\004\005\006' >bare.ppm
"$vexa" -q -f --rm commented.ppm bare.ppm 2>commented.err
check "a PPM's comments that the archive cannot keep are said" \
  grep -q "commented.ppm: the archive cannot keep the header's comments; the input is kept" commented.err
check "--rm keeps the commented PPM and removes the bare one" test -f commented.ppm -a ! -e bare.ppm

# -r takes the colour images too: a PPM, a plain PPM and a PAM among the
# files of a folder, each restored as it came.
mkdir -p colour-tree/sub
cp "$data/colour.ppm" "$data/colour-plain.ppm" colour-tree/ && cp "$data/colour.pam" colour-tree/sub/
"$vexa" -q -1 -r colour-tree
check "-r compresses the colour images" test -s colour-tree/colour.ppm.vxa -a -s colour-tree/colour-plain.ppm.vxa -a -s colour-tree/sub/colour.pam.vxa
rm -f colour-tree/colour.ppm colour-tree/colour-plain.ppm colour-tree/sub/colour.pam
"$vexa" -q -d -r colour-tree
check "-d -r restores them" sh -c "cmp -s colour-tree/colour.ppm '$data/colour.ppm' && cmp -s colour-tree/sub/colour.pam '$data/colour.pam'"

# Times and modes: the archive takes its source's, the decoded file the archive's.
cp "$data/camera128.pgm" old.pgm
chmod 640 old.pgm
touch -d '2020-02-03 04:05:06' old.pgm
"$vexa" -q -1 old.pgm
check "the archive takes the source's time" test "$(stat -c %Y old.pgm.vxa)" = "$(stat -c %Y old.pgm)"
check "the archive takes the source's mode" test "$(stat -c %a old.pgm.vxa)" = 640
touch -d '2021-03-04 05:06:07' old.pgm.vxa
"$vexa" -q -d -o new.pgm old.pgm.vxa
check "the decoded file takes the archive's time" test "$(stat -c %Y new.pgm)" = "$(stat -c %Y old.pgm.vxa)"

# 16-bit PNGs of 12-bit samples as common tools write them: scaled with and
# without sBIT, shifted with zeros or with the top bits repeated, without
# sBIT: the PGM's size within 1 %, and back the identical samples and chunks.
# An sBIT chunk kept costs its 22 bytes in the archive.
"$vexa" -q -1 -o ct.vxa "$data/ct64.pgm"
pgm_size=$(size_of ct.vxa)
for form in scaled:12 scaled:0 zeros:0 replicated:0 zeros:12; do
  f="ct-${form%:*}-${form#*:}.png"
  python3 "$png" make "$data/ct64.pgm" "$f" "${form%:*}" "${form#*:}"
  "$vexa" -q -1 "$f"
  expected=$pgm_size
  [ "${form#*:}" = 0 ] || expected=$((pgm_size + 22))
  check "$f within 1 % of the PGM's archive" test "$(size_of "$f.vxa")" -le $((expected + expected / 100))
  "$vexa" -q -d -o "back-$f" "$f.vxa"
  check "$f back with its samples" same_samples "$f" "back-$f"
  check "$f back with its chunks" same_chunks "$f" "back-$f"
done
# The other way: a deep PGM as PNG is scaled with sBIT, and comes back at its true depth.
"$vexa" -q -d --format png -o ct-out.png ct.vxa
check "a deep PGM's PNG has sBIT" sh -c "python3 '$png' chunks ct-out.png | grep -q '^B sBIT'"
"$vexa" -q -1 ct-out.png
check "that PNG comes back at 12 bits" sh -c "'$vexa' -l ct-out.png.vxa | grep -q ' PNG 16/12 '"
"$vexa" -q -d --format pgm -o ct-back.pgm ct-out.png.vxa
check "and to the same PGM" cmp -s ct-back.pgm "$data/ct64.pgm"

# Every byte checked: a bit flipped anywhere fails -t (the bit of each byte
# taken in turn), its comment and the coder's unused tail bits included.
printf 'P5\n# a note\n9 5\n255\n' >small.pgm
head -c 45 "$data/camera128.pgm" | tail -c 45 >>small.pgm
"$vexa" -q -1 small.pgm
mkdir flips
python3 -c "
b = open('small.pgm.vxa', 'rb').read()
for at in range(len(b)):
    f = bytearray(b); f[at] ^= 1 << (at % 8)
    open('flips/%05d.vxa' % at, 'wb').write(f)"
passed_flips=0
for f in flips/*.vxa; do
  if "$vexa" -q -t -j 1 "$f" 2>/dev/null; then passed_flips=$((passed_flips + 1)); echo "$f passed -t"; fi
done
check "no flipped bit passes -t" test "$passed_flips" = 0
check "every byte was flipped" test "$(ls flips | wc -l)" = "$(size_of small.pgm.vxa)"

# Larger than its source: said on the file's line, and -l's ratio below zero.
printf 'P5\n1 1\n255\n\001' >one.pgm
"$vexa" -1 one.pgm 2>one.err
check "an archive larger than its source is said" grep -q '^one.pgm: 1x1, .* -> one.pgm.vxa; larger than its source (12 bytes, +[0-9.]*%)$' one.err
check "-l shows a negative ratio" sh -c "'$vexa' -l one.pgm.vxa | grep -q ' -[0-9.]*% '"

# Threads: the CPUs a process may use, VEXA_THREADS, -j and -T.
if command -v taskset >/dev/null 2>&1 && taskset -c 0 true 2>/dev/null; then
  taskset -c 0 "$vexa" -v -f -1 -o t.vxa "$data/moon64.pgm" 2>t.err
  check "one CPU of affinity, one thread" grep -q 'threads		:         1$' t.err
fi
VEXA_THREADS=3 "$vexa" -v -f -1 -o t.vxa "$data/moon64.pgm" 2>t.err
check "VEXA_THREADS honoured" grep -q 'threads		:         3$' t.err
VEXA_THREADS=3 "$vexa" -v -f -1 -T 2 -o t.vxa "$data/moon64.pgm" 2>t.err
check "-T over VEXA_THREADS" grep -q 'threads		:         2$' t.err

# Conventions: --output-dir, --suffix, case-insensitive --format, -10, messages.
mkdir out
cp "$data/moon64.pgm" m.pgm
"$vexa" -q -1 --output-dir out m.pgm
check "--output-dir" test -f out/m.pgm.vxa
"$vexa" -q -d --output-dir=out --format=PNG out/m.pgm.vxa
check "-d --output-dir and --format=PNG" test -f out/m.png
"$vexa" -q -1 -S .vexa m.pgm
check "--suffix" test -f m.pgm.vexa
"$vexa" -q -d -f -S .vexa m.pgm.vexa
check "-d --suffix" cmp -s m.pgm "$data/moon64.pgm"
"$vexa" -10 m.pgm 2>level.err
check "-10 names the levels" grep -q "unknown option '-10': the effort levels are -1 (fastest) .. -9 (smallest)" level.err
"$vexa" out 2>dir.err
check "a folder's message names -r" grep -q 'Is a directory (use -r for the files in it)!' dir.err
fails "a folder" "$vexa" out

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
