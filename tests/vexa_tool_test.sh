#!/bin/sh
# The archive tool as a user runs it: round trips of odd sizes and of PNG at
# every gray depth, standard input and output, the same bytes for any thread
# count, damaged and truncated files refused without output, the overwrite
# rules, encvexa's files, listing and testing.
#   tests/vexa_tool_test.sh VEXA ENCVEXA DATA_DIR
set -u
. "$(dirname "$0")/shell_checks.sh"
vexa=$(absolute "$1") enc=$(absolute "$2") data=$(absolute "$3")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 1
no_temp_left() { test -z "$(ls -A . | grep '^\.vexa-tmp-')"; }

# Pixels: the bundled photograph's samples, as many as needed.
tail -c +16 "$data/camera.pgm" >pixels1
cat pixels1 pixels1 pixels1 pixels1 pixels1 >pixels
# mkpgm W H MAXVAL FILE: gray levels quantised to 0..MAXVAL (1, 3, 15 or 255).
mkpgm() {
  case $3 in
    1) map='[\000*128][\001*128]' ;;
    3) map='[\000*64][\001*64][\002*64][\003*64]' ;;
    15) map='[\000*16][\001*16][\002*16][\003*16][\004*16][\005*16][\006*16][\007*16][\010*16][\011*16][\012*16][\013*16][\014*16][\015*16][\016*16][\017*16]' ;;
    *) map='\000-\377' ;;
  esac
  { printf 'P5\n%d %d\n%d\n' "$1" "$2" "$3"; head -c $(($1 * $2)) pixels | tr '\000-\377' "$map"; } >"$4"
}

# Round trips of sizes no codestream holds: compress, decompress, compare.
for size in 1x1 7x9 9x7 3x200 1001x667 70000x16; do
  w=${size%x*} h=${size#*x}
  mkpgm "$w" "$h" 255 "img$size.pgm"
  cp "img$size.pgm" "orig$size.pgm"
  "$vexa" -q -I 1 "img$size.pgm"
  check "$size compress" test $? -eq 0 -a -s "img$size.pgm.vxa"
  check "$size input kept" cmp -s "img$size.pgm" "orig$size.pgm"
  rm "img$size.pgm"
  "$vexa" -q -d "img$size.pgm.vxa"
  check "$size round trip" cmp -s "img$size.pgm" "orig$size.pgm"
done
"$vexa" -l img70000x16.pgm.vxa >list.txt
check "70000x16 is tiled" grep -q '^70000x16  *255  *2  *35000 ' list.txt

# PNG at 1, 2, 4 and 8 bits: written by the tool from a PGM, compressed, and
# restored as the same PNG of the same depth.
for depth in 1 2 4 8; do
  maxval=$(((1 << depth) - 1))
  mkpgm 37 21 $maxval "d$depth.pgm"
  "$vexa" -q -I 1 "d$depth.pgm" && "$vexa" -q -d -o "d$depth.png" "d$depth.pgm.vxa"
  check "PNG $depth written" test "$(od -An -tu1 -j24 -N2 "d$depth.png" | tr -s ' ')" = " $depth 0"
  cp "d$depth.png" "orig$depth.png"
  "$vexa" -q -I 1 "d$depth.png" && rm "d$depth.png" && "$vexa" -q -d "d$depth.png.vxa"
  check "PNG $depth restored as the same PNG" cmp -s "d$depth.png" "orig$depth.png"
  "$vexa" -q -d -o "back$depth.pgm" "d$depth.png.vxa"
  check "PNG $depth to PGM by the extension" cmp -s "back$depth.pgm" "d$depth.pgm"
done
"$vexa" -l d4.png.vxa >list4.txt
check "source listed" grep -q ' PNG 4 ' list4.txt

# Deep samples. mkpgm16 W H MAXVAL FILE [plain]: a ramp with noise over the
# whole range 0..MAXVAL, two bytes per sample (most significant first), or
# the plain form's numbers.
mkpgm16() {
  LC_ALL=C awk -v w="$1" -v h="$2" -v m="$3" -v plain="${5:-}" 'BEGIN {
    printf "P%d\n%d %d\n%d\n", plain ? 2 : 5, w, h, m
    seed = 12345
    for (y = 0; y < h; y++) for (x = 0; x < w; x++) {
      seed = (seed * 1103515245 + 12345) % 2147483648
      v = int((x * 7 + y * 3) * m / (7 * w + 3 * h)) + seed % (int(m / 64) + 1)
      if (v > m) v = m
      if (x == 0 && y == 0) v = 0
      if (x == w - 1 && y == h - 1) v = m
      if (plain) {  # lines of at most 70 characters, as the tool writes them
        t = sprintf("%d", v)
        if (x > 0 && line + 1 + length(t) > 70) { printf "\n"; line = 0 } else if (x > 0) { printf " "; line++ }
        printf "%s", t; line += length(t)
        if (x == w - 1) { printf "\n"; line = 0 }
      } else if (m > 255) printf "%c%c", int(v / 256), v % 256
      else printf "%c", v
    }
  }' >"$4"
}
# PGM of maxval 4095 and 65535, both forms, and maxval 1 beside them;
# through PNG (16 bits, written by the tool) and back; each byte for byte.
for case in 1:5 4095:5 65535:5 4095:2 65535:2; do
  maxval=${case%:*} form=${case#*:}
  f="deep$maxval-P$form"
  if [ "$form" = 2 ]; then mkpgm16 37 21 "$maxval" "$f.pgm" plain; else mkpgm16 37 21 "$maxval" "$f.pgm"; fi
  cp "$f.pgm" "$f.orig"
  "$vexa" -q -I 1 "$f.pgm" && rm "$f.pgm" && "$vexa" -q -d "$f.pgm.vxa"
  check "PGM maxval $maxval P$form restored" cmp -s "$f.pgm" "$f.orig"
  [ "$maxval" = 1 ] && continue
  "$vexa" -q -d -o "$f.png" "$f.pgm.vxa"
  check "PNG of maxval $maxval written at 16 bits" test "$(od -An -tu1 -j24 -N2 "$f.png" | tr -s ' ')" = " 16 0"
  cp "$f.png" "$f.png.orig"
  "$vexa" -q -I 1 "$f.png" && rm "$f.png" && "$vexa" -q -d "$f.png.vxa"
  check "16-bit PNG of maxval $maxval restored as the same PNG" cmp -s "$f.png" "$f.png.orig"
  "$vexa" -q -d -o "$f.back.pgm" --format pgm "$f.png.vxa"
  [ "$form" = 5 ] && check "16-bit PNG of maxval $maxval to PGM" cmp -s "$f.back.pgm" "$f.orig"
done
"$vexa" -l deep4095-P5.pgm.vxa deep65535-P2.pgm.vxa deep4095-P5.png.vxa >list16.txt
check "deep PGM's depth listed" grep -q '^37x21  *4095 .* PGM 12  *deep4095-P5.pgm.vxa$' list16.txt
check "deep plain PGM's depth listed" grep -q '^37x21  *65535 .* PGM-plain 16  *deep65535-P2.pgm.vxa$' list16.txt
check "16-bit PNG listed at its true depth" grep -q '^37x21  *4095 .* PNG 16/12  *deep4095-P5.png.vxa$' list16.txt
# 16-bit PNGs written by another writer: 12 significant bits (sBIT) shifted
# up with zeros or with their top bits repeated, coded as maxval 4095 and
# restored with the same samples and the sBIT chunk; samples 0 and 1 only.
for f in sbit12-zeros sbit12-replicated deep16-maxval1; do
  cp "$data/$f.png" .
  "$vexa" -q -I 1 "$f.png" && "$vexa" -q -d -o "$f.back.png" "$f.png.vxa" &&
    "$vexa" -q -I 1 "$f.back.png" && "$vexa" -q -d -o "$f.again.png" "$f.back.png.vxa"
  check "$f restored the same PNG twice" cmp -s "$f.back.png" "$f.again.png"
  "$vexa" -q -dc --format pgm "$f.png.vxa" >"$f.pgm"
  "$vexa" -q -dc --format pgm "$f.back.png.vxa" >"$f.back.pgm"
  check "$f samples kept" cmp -s "$f.pgm" "$f.back.pgm"
done
check "sBIT 12 coded as 12 bits" cmp -s sbit12-zeros.pgm "$data/sbit12.pgm"
check "sBIT 12 repeated coded as 12 bits" cmp -s sbit12-replicated.pgm "$data/sbit12.pgm"
check "sBIT written back" grep -q sBIT sbit12-zeros.back.png
check "no sBIT for a PNG without one" test "$(grep -c sBIT deep16-maxval1.back.png)" = 0
"$vexa" -l sbit12-zeros.png.vxa sbit12-replicated.png.vxa deep16-maxval1.png.vxa >list16.txt
check "sBIT PNG listed" grep -q '^23x17  *4095 .* PNG 16/12  *sbit12-zeros.png.vxa$' list16.txt
check "sBIT repeated PNG listed" grep -q '^23x17  *4095 .* PNG 16/12  *sbit12-replicated.png.vxa$' list16.txt
check "PNG of 0 and 1 at 16 bits coded as 9 bits" grep -q '^23x17  *511 .* PNG 16  *deep16-maxval1.png.vxa$' list16.txt
# The CT crop, byte for byte.
cp "$data/ct64.pgm" .
"$vexa" -q -I 2 ct64.pgm && rm ct64.pgm && "$vexa" -q -d ct64.pgm.vxa
check "CT crop restored" cmp -s ct64.pgm "$data/ct64.pgm"

# Standard input and output.
mkpgm 40 24 255 s.pgm
"$vexa" -q -I 1 <s.pgm >s1.vxa
"$vexa" -q -I 1 -c s.pgm >s2.vxa
"$vexa" -q -I 1 -c - <s.pgm >s3.vxa
"$vexa" -q -I 1 s.pgm
check "stdin to stdout" cmp -s s1.vxa s.pgm.vxa
check "-c" cmp -s s2.vxa s.pgm.vxa
check "- is stdin" cmp -s s3.vxa s.pgm.vxa
"$vexa" -q -d <s1.vxa >s1.pgm
check "decompress stdin to stdout" cmp -s s1.pgm s.pgm
"$vexa" -q -dc s.pgm.vxa >s2.pgm
check "-dc" cmp -s s2.pgm s.pgm
check "stdin names no file" test ! -e -.vxa

# The same bytes for any thread count, tiles in parallel.
mkpgm 100 60 255 par.pgm
"$vexa" -q -I 2 --tile 16 -j 1 -c par.pgm >j1.vxa
"$vexa" -q -I 2 --tile=16 -j4 -c par.pgm >j4.vxa
check "same bytes for -j 1 and -j 4" cmp -s j1.vxa j4.vxa
"$vexa" -q -d -j 3 -o par.out.pgm j4.vxa
check "parallel decode" cmp -s par.out.pgm par.pgm
# Written as the rows are decoded (a file), or from the whole image
# (standard output): the same files, tile rows of 7 tiles, of 1, one tile.
mkpgm 16 60 255 col.pgm
mkpgm16 100 60 4095 par16.pgm
"$vexa" -q -I 1 --tile 16 -c col.pgm >col.vxa
"$vexa" -q -I 1 --tile 16 -c par16.pgm >par16.vxa
"$vexa" -q -I 1 -c par16.pgm >one16.vxa
for f in j4 col par16 one16; do
  "$vexa" -q -d -c "$f.vxa" >"$f.c.pgm"
  "$vexa" -q -d -c --format=png "$f.vxa" >"$f.c.png"
  for j in 1 2 5; do
    "$vexa" -q -d -f -j $j -o "$f.rows.pgm" "$f.vxa" && "$vexa" -q -d -f -j $j -o "$f.rows.png" "$f.vxa"
    check "$f -j $j: the rows written as they come" cmp -s "$f.rows.pgm" "$f.c.pgm"
    check "$f -j $j: the PNG's rows as they come" cmp -s "$f.rows.png" "$f.c.png"
  done
done
check "one tile row by row" cmp -s one16.c.pgm par16.pgm
fails "tile not a multiple of 8" "$vexa" --tile 12 par.pgm
fails "threads not a number" "$vexa" -j x par.pgm

# A flipped bit inside a tile: -t and -d refuse it, and leave nothing behind.
cp j1.vxa bad.vxa
size=$(wc -c <bad.vxa)
at=$((size / 2))
byte=$(od -An -tu1 -j$at -N1 bad.vxa)
printf "\\$(printf '%03o' $((byte ^ 16)))" | dd of=bad.vxa bs=1 seek=$at conv=notrunc 2>/dev/null
check "one bit flipped" test "$(cmp -l j1.vxa bad.vxa | wc -l)" -eq 1
"$vexa" -t bad.vxa 2>err.txt
check "-t finds a flipped bit" test $? -eq 1
check "-t names the file" grep -q '^vexa: bad.vxa: Tile [0-9]*: ' err.txt
"$vexa" -d bad.vxa 2>err.txt
check "-d refuses a flipped bit" test $? -eq 1
check "no output for a damaged file" test ! -e bad
check "no temporary file left" no_temp_left
"$vexa" -d -o bad.png bad.vxa 2>err_png.txt
check "-d to a PNG refuses a flipped bit" test $? -eq 1 -a ! -e bad.png
check "the same message" cmp -s err.txt err_png.txt
check "no temporary PNG left" no_temp_left
mkfifo bad.fifo
cat bad.fifo >fifo.out &
"$vexa" -q -d --format=pgm -o bad.fifo bad.vxa 2>/dev/null
check "-d into a FIFO refuses a flipped bit" test $? -eq 1
# The reader's end of file, whether or not the tool opened the FIFO (an
# opening for reading and writing never waits).
exec 3<>bad.fifo
exec 3<&-
wait
check "and writes nothing into it" test ! -s fifo.out
"$vexa" -q -d -c bad.vxa >bad.out 2>/dev/null
check "-dc fails on a flipped bit" test $? -eq 1 -a ! -s bad.out
head -c $((size - 5)) j1.vxa >cut.vxa
"$vexa" -d cut.vxa 2>err.txt
check "truncated file refused" test $? -eq 1
check "truncated message" grep -q '^vexa: cut.vxa: Container is truncated' err.txt
check "no output for a truncated file" test ! -e cut
"$vexa" -t j1.vxa 2>ok.txt
check "-t of a good file" grep -qx 'j1.vxa: OK' ok.txt

# Overwriting: an existing output is kept unless -f; the input never is.
printf 'keep' >s.pgm.vxa.target
cp s.pgm.vxa.target s.pgm.vxa
"$vexa" -I 1 s.pgm 2>err.txt
check "existing output refused" test $? -eq 1
check "existing output message" grep -q 's.pgm.vxa already exists' err.txt
check "existing output untouched" cmp -s s.pgm.vxa s.pgm.vxa.target
"$vexa" -q -f -I 1 s.pgm
check "-f overwrites" cmp -s s.pgm.vxa s1.vxa
cp s.pgm.vxa keep.vxa
fails "never over the input (-o)" "$vexa" -d -f -o s.pgm.vxa s.pgm.vxa
check "input intact" cmp -s s.pgm.vxa keep.vxa
ln s.pgm.vxa link.pgm
fails "never over the input (a hard link)" "$vexa" -d -f -o link.pgm s.pgm.vxa
check "linked input intact" cmp -s s.pgm.vxa keep.vxa
fails "unknown suffix" "$vexa" -d s.pgm
check "no temporary file left after refusals" no_temp_left

# Refusals of inputs, each naming the file; the other files still go through.
printf 'P5\n4 4\n65536\n' >deep.pgm
head -c 32 /dev/zero >>deep.pgm
printf 'hello' >text.txt
mkpgm 8 8 255 fine.pgm
"$vexa" -q -I 1 deep.pgm text.txt fine.pgm 2>err.txt
check "a failed file makes exit 1" test $? -eq 1
check "maxval above 65535 refused" grep -qx 'vexa: deep.pgm: Not a valid PGM file (maxval above 65535)!' err.txt
check "not an image refused" grep -qx 'vexa: text.txt: Not a PGM, PBM, PPM, PAM or PNG image!' err.txt
check "no output for refused files" test ! -e deep.pgm.vxa -a ! -e text.txt.vxa
check "the good file done" test -s fine.pgm.vxa
fails "missing file" "$vexa" nonexistent.pgm
# Sizes beyond the limits are refused from the header, before any allocation.
printf 'P5\n3000000000 1\n255\n' >wide.pgm
printf 'P5\n2000000 1000000\n255\n' >many.pgm
"$vexa" wide.pgm many.pgm 2>err.txt
check "too wide refused" grep -qx 'vexa: wide.pgm: Image of 3000000000x1: width and height must not exceed 2147483647!' err.txt
check "too many pixels refused" grep -qx 'vexa: many.pgm: Image of 2000000x1000000 has more than 2^40 pixels!' err.txt

# encvexa's plain codestreams decompress too.
"$enc" -I 2 "$data/moon64.pgm" moon.vx >/dev/null
"$vexa" -q -d moon.vx
check "encvexa file decompressed to .pgm" cmp -s moon.pgm "$data/moon64.pgm"
"$vexa" -t moon.vx 2>ok.txt
check "encvexa file tested" grep -q '^moon.vx: OK' ok.txt
"$vexa" -l moon.vx img1x1.pgm.vxa >list.txt
check "list of both kinds, and totals" test "$(wc -l <list.txt)" -eq 4
check "codestream listed" grep -q '^64x64  *255  *1  *- ' list.txt

# Listing several files ends with their totals: tiles and bytes summed.
bytes=$(($(wc -c <moon.vx) + $(wc -c <img1x1.pgm.vxa)))
check "totals line" grep -q "^total  *-  *2  *-  *$bytes .*(2 files)\$" list.txt
"$vexa" -l moon.vx >list1.txt
check "no totals for one file" test "$(wc -l <list1.txt)" -eq 2

# Netpbm forms: plain PGM (P2), plain PBM (P1) and binary PBM (P4) are read,
# listed by their form and restored in it, with the pixels they stand for.
mkpgm 41 5 255 g5.pgm
{ printf 'P2\n# plain\n41 5\n255\n'; tail -c 205 g5.pgm | od -An -v -tu1; } >g2.pgm
{ printf 'P5\n19 4\n1\n'; tail -c +180000 pixels1 | head -c 76 | tr '\000-\377' '[\000*128][\001*128]'; } >b5.pgm
check "a bilevel image of both levels" test "$(tail -c 76 b5.pgm | tr -d '\001' | wc -c)" -gt 2 -a "$(tail -c 76 b5.pgm | tr -d '\000' | wc -c)" -gt 2
{ printf 'P1\n19 4\n'; tail -c 76 b5.pgm | od -An -v -tu1 | tr 01 10; } >b1.pbm
"$vexa" -q -I 1 b5.pgm g5.pgm && "$vexa" -q -d --format pbm -o b4.pbm b5.pgm.vxa
check "P4 written from maxval 1" test "$(head -c 2 b4.pbm)" = P4 -a "$(wc -c <b4.pbm)" -eq $((8 + 3 * 4))
"$vexa" -q -dc --format png b5.pgm.vxa >b.png
"$vexa" -q -dc --format png g5.pgm.vxa >g.png
for case in g2.pgm:P2:g.png:PGM-plain b1.pbm:P1:b.png:PBM-plain b4.pbm:P4:b.png:PBM; do
  file=${case%%:*} rest=${case#*:}
  magic=${rest%%:*} rest=${rest#*:}
  png=${rest%%:*} listed=${rest#*:}
  cp "$file" "orig.$file"
  "$vexa" -q -I 1 "$file"
  check "$magic compressed" test $? -eq 0
  "$vexa" -l "$file.vxa" >list.txt
  check "$magic listed as $listed" grep -q " $listed  *$file.vxa\$" list.txt
  rm "$file"
  "$vexa" -q -d "$file.vxa"
  check "$magic restored as $magic" test "$(head -c 2 "$file")" = "$magic"
  "$vexa" -q -dc --format png "$file.vxa" >back.png
  check "$magic pixels" cmp -s back.png "$png"
  check "$magic lines of 70 characters at most" test -z "$(awk 'length > 70' "$file")"
done
check "P4 restored byte for byte" cmp -s b4.pbm orig.b4.pbm
# A P4 row is padded to whole bytes; its 1 is black, PGM's 0.
printf 'P4\n10 2\n\252\300\377\300' >pad.pbm
printf 'P5\n10 2\n1\n\000\001\000\001\000\001\000\001\000\000\000\000\000\000\000\000\000\000\000\000' >pad.pgm
"$vexa" -q -I 1 pad.pbm && "$vexa" -q -dc --format pgm pad.pbm.vxa >pad.out
check "P4 bits as samples" cmp -s pad.out pad.pgm
printf 'P2\n2 2\n9\n1 2\n3 10\n' >high.pgm
printf 'P2\n2 2\n9\n1 2\n3 x\n' >word.pgm
printf 'P2\n2 2\n9\n1 2 3\n' >short.pgm
printf 'P1\n2 2\n1 0 2 1\n' >two.pbm
printf 'P4\n16 2\n\000\000\000' >cut.pbm
"$vexa" -q high.pgm word.pgm short.pgm two.pbm cut.pbm 2>err.txt
check "P2 sample above maxval" grep -qx 'vexa: high.pgm: Sample value exceeds maxval!' err.txt
check "P2 sample not a number" grep -qx 'vexa: word.pgm: Not a valid PGM file (a sample is not a number)!' err.txt
check "P2 too few samples" grep -qx 'vexa: short.pgm: Image data is truncated!' err.txt
check "P1 sample not 0 or 1" grep -qx 'vexa: two.pbm: Not a valid PBM file (a sample is not 0 or 1)!' err.txt
check "P4 too few bytes" grep -qx 'vexa: cut.pbm: Image data is truncated!' err.txt

# The output's type: --format, else the extension of -o, else the source's.
# Each case: the output, more options, and the magic written (none: refused).
for case in p.png::PNG p.PGM::P5 p.pbm::P4 p::P5 p.tif:: p.pgm.gz:: p.tif:--format=png:PNG p.png:--format=pgm:; do
  out=${case%%:*} rest=${case#*:}
  option=${rest%%:*} want=${rest#*:}
  rm -f "$out"
  "$vexa" -q -d $option -o "$out" b5.pgm.vxa 2>err.txt
  status=$?
  case $want in
    '') check "-o $out $option refused" test "$status" -eq 1 -a ! -e "$out" -a -s err.txt ;;
    PNG) check "-o $out $option writes PNG" test "$(od -An -c -j1 -N3 "$out" | tr -d ' ')" = PNG ;;
    *) check "-o $out $option writes $want" test "$(head -c 2 "$out")" = "$want" ;;
  esac
done
rm -f p.tif
"$vexa" -d -o p.tif b5.pgm.vxa 2>err.txt
check "unknown extension message" grep -qx 'vexa: b5.pgm.vxa: p.tif: vexa writes .pgm, .png and .pbm files only (or use --format)!' err.txt
"$vexa" -q -d --format png g5.pgm.vxa
check "--format names the output" cmp -s g5.png g.png
fails "a PBM of maxval 255" "$vexa" -q -dc --format pbm g5.pgm.vxa
fails "--format with compression" "$vexa" -q --format png g5.pgm
fails "unknown --format" "$vexa" -q -d --format tif g5.pgm.vxa

# Several files compressed to standard output make no readable file: refused.
"$vexa" -q -c g5.pgm b5.pgm >both.vxa 2>err.txt
check "several inputs to stdout refused" test $? -eq 1 -a ! -s both.vxa
check "several inputs message" grep -q 'compress them one at a time' err.txt

# --max-pixels, and the memory: refused from the header, before allocating.
# The file holds a constant 1 x 1000000 image in 16 tiles.
tall="$data/tall-constant-1x1000000.vxa"
"$vexa" -q -d -j 2 --max-pixels 999999 -o tall.pgm "$tall" 2>err.txt
check "above --max-pixels refused" test $? -eq 1 -a ! -e tall.pgm
check "--max-pixels message" grep -q 'has 1000000 pixels, more than the limit of 999999 (see --max-pixels)!$' err.txt
{ printf 'P5\n1 1000000\n1\n'; head -c 1000000 /dev/zero; } >tall.want
"$vexa" -q -d -j 2 --max-pixels 1000000 -o tall.pgm "$tall"
check "at --max-pixels decoded" cmp -s tall.pgm tall.want
fails "--max-pixels not a number" "$vexa" -t --max-pixels -1 "$tall"
# A white 16384 x 16384 PBM: 268 MB to decode, above a 200 MB address space.
(ulimit -v 200000 && "$vexa" -d -c -j 1 --max-pixels 0 "$data/white-16384x16384.pbm.vxa" >/dev/null) 2>err.txt
check "larger than the address space refused" grep -q 'needs 268.4 MB to decode; the address space is limited to 204.8 MB!$' err.txt
# Testing holds no image: the same file tests within that address space, tile by tile.
(ulimit -v 200000 && "$vexa" -t -j 2 --max-pixels 0 "$data/white-16384x16384.pbm.vxa") 2>err.txt
check "testing within an address space below the image" grep -q 'white-16384x16384.pbm.vxa: OK$' err.txt

# --rm: the input goes once its output is complete; never on a failure.
mkpgm 24 16 255 r.pgm
cp r.pgm r.orig
"$vexa" -q -I 1 --rm r.pgm
check "--rm removes the compressed input" test ! -e r.pgm -a -s r.pgm.vxa
"$vexa" -q -d --rm r.pgm.vxa
check "--rm removes the decompressed input" test ! -e r.pgm.vxa
check "--rm round trip" cmp -s r.pgm r.orig
"$vexa" -q -I 1 r.pgm && "$vexa" -q -I 1 --rm r.pgm 2>/dev/null
check "--rm keeps an input whose output exists" test $? -eq 1 -a -e r.pgm
cp bad.vxa rbad.vxa
"$vexa" -q -d --rm rbad.vxa 2>/dev/null
check "--rm keeps a damaged input" test $? -eq 1 -a -e rbad.vxa
fails "--rm with -c" "$vexa" -q -c --rm r.pgm

# --rm removes only what the output holds: an input rewritten, replaced or
# touched after it was read is kept (status 1), in either direction. The
# tool's test seam stops it before the input's last check until the marker
# it creates is gone; the test changes the input meanwhile.
mkpgm 16 24 255 other.pgm
race() {  # race INPUT CHANGE [OPTIONS...]: --rm of INPUT while CHANGE runs on it
  input=$1 change=$2; shift 2
  rm -f race.marker
  VEXA_TEST_BEFORE_REMOVE="$tmp/race.marker" "$vexa" -q -f --rm "$@" "$input" 2>race.err &
  pid=$!
  i=0
  while [ ! -e race.marker ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
  $change "$input"
  rm -f race.marker
  wait $pid
}
rewrite() { cat other.pgm >"$1"; }
replace() { cp other.pgm "$1.new" && mv "$1.new" "$1"; }
same_bytes_new_time() { touch -d '2001-02-03 04:05:06' "$1"; }
unchanged() { :; }
for change in rewrite replace same_bytes_new_time; do
  cp r.orig race.pgm
  race race.pgm $change -I 1
  check "--rm keeps an input that changed ($change): status" test $? -eq 1
  check "--rm keeps an input that changed ($change): message" grep -q '^vexa: race.pgm: Changed while it was compressed (race.pgm.vxa holds what was read); input kept!$' race.err
  check "--rm keeps an input that changed ($change): the output holds what was read" \
    sh -c '"$1" -q -d -c race.pgm.vxa | cmp -s - r.orig' _ "$vexa"
  [ $change = same_bytes_new_time ] || check "--rm keeps the changed input's new bytes ($change)" cmp -s race.pgm other.pgm
done
cp r.orig race.pgm
race race.pgm unchanged -I 1
check "--rm through the seam, input unchanged: removed" test $? -eq 0 -a ! -e race.pgm
cp race.pgm.vxa race.keep
race race.pgm.vxa rewrite -d
check "-d --rm keeps a rewritten input: status" test $? -eq 1
check "-d --rm keeps a rewritten input: message" grep -q 'Changed while it was decompressed (race.pgm holds what was read); input kept!$' race.err
check "-d --rm keeps a rewritten input: its new bytes" cmp -s race.pgm.vxa other.pgm
check "-d --rm keeps a rewritten input: the output" cmp -s race.pgm r.orig

# --max-pixels and the memory hold for inputs too, of every type, from the
# header before the image is allocated; no output is written.
"$vexa" -q -d -c --format png r.pgm.vxa >limit.png
for input in r.orig limit.png; do
  "$vexa" -q -I 1 --max-pixels 383 -o limit.vxa "$input" 2>err.txt
  check "--max-pixels refuses a large $input: status" test $? -eq 1 -a ! -e limit.vxa
  check "--max-pixels refuses a large $input: message" grep -q 'Image of 24x16 has 384 pixels, more than the limit of 383 (see --max-pixels)!$' err.txt
  "$vexa" -q -I 1 --max-pixels 384 -o limit.vxa "$input"
  check "--max-pixels takes $input at the limit" test $? -eq 0 -a -s limit.vxa
  rm -f limit.vxa
done
"$vexa" -q -d -c --format png "$data/white-16384x16384.pbm.vxa" >white.png
(ulimit -v 200000 && "$vexa" -q -c --max-pixels 0 white.png >/dev/null) 2>err.txt
check "an input larger than the address space refused" grep -q 'Image of 16384x16384 needs 268.4 MB to compress; the address space is limited to 204.8 MB!$' err.txt

# A failed write says why.
"$vexa" -q -I 1 -o /dev/full r.orig 2>full.err
check "full device status" test $? -eq 1
check "full device reason" grep -q '^vexa: r.orig: Can.t write /dev/full: No space left on device!$' full.err

# -r: the images of a tree, not what is compressed or not an image, and not
# through a symbolic link to a folder.
mkdir -p tree/sub outside
mkpgm 16 8 255 tree/a.pgm
cp d4.png tree/sub/b.png
cp s1.vxa tree/done.pgm.vxa
printf 'notes' >tree/notes.txt
mkpgm 8 8 255 outside/o.pgm
ln -s ../outside tree/link
cp tree/a.pgm a.orig && cp tree/sub/b.png b.orig
"$vexa" -q -r -I 1 tree
check "-r compresses" test $? -eq 0 -a -s tree/a.pgm.vxa -a -s tree/sub/b.png.vxa
check "-r skips what is not an image or compressed" test ! -e tree/notes.txt.vxa -a ! -e tree/done.pgm.vxa.vxa
check "-r does not follow a linked folder" test ! -e outside/o.pgm.vxa
rm tree/a.pgm tree/sub/b.png
"$vexa" -q -d -r tree
check "-d -r" cmp -s tree/a.pgm a.orig
check "-d -r PNG" cmp -s tree/sub/b.png b.orig
check "-d -r the compressed file found" cmp -s tree/done.pgm s.pgm
"$vexa" -l -r tree >list.txt
check "-l -r" grep -q '(3 files)$' list.txt
fails "-r with -c" "$vexa" -q -r -c tree

# ---- Effort levels ----
# -1 .. -9 choose the search; --fast and --best are -1 and -9; no option is
# the default level, 5. Each level's file decodes to the image.
mkpgm 48 40 255 lv.pgm
for level in 1 5 9; do
  "$vexa" -q -f -j 1 "-$level" -o "lv$level.vxa" lv.pgm && "$vexa" -q -d -f -o "lv$level.pgm" "lv$level.vxa"
  check "-$level round trip" cmp -s lv.pgm "lv$level.pgm"
done
"$vexa" -q -f -j 3 --fast -o lvfast.vxa lv.pgm
check "--fast is -1, on any thread count" cmp -s lv1.vxa lvfast.vxa
"$vexa" -q -f -j 1 --best -o lvbest.vxa lv.pgm
check "--best is -9" cmp -s lv9.vxa lvbest.vxa
"$vexa" -q -f -j 1 -o lvdefault.vxa lv.pgm
check "the default is -5" cmp -s lv5.vxa lvdefault.vxa
check "-1 and -9 search differently" test "$(wc -c <lv1.vxa)" -ne "$(wc -c <lv9.vxa)"

# ---- Outputs that are not regular files, and signals ----
# -f replaces only a regular file: a device node or a FIFO made here is
# written in place, and a symbolic link is refused and left as it is.
mkdir special && mkpgm 40 24 255 special/sp.pgm && cd special || exit 1
"$vexa" -q -I 1 -c sp.pgm >sp.vxa
if [ "$(id -u)" -eq 0 ]; then
  mknod null c 1 3
  "$vexa" -q -f -I 1 -o null sp.pgm
  check "-f -o a device: status" test $? -eq 0
  "$vexa" -q -d -f -o null sp.vxa
  check "-d -f -o a device: status" test $? -eq 0
  # Writing into a device replaces nothing: no -f needed, as with -o /dev/null.
  "$vexa" -q -I 1 -o null sp.pgm && "$vexa" -q -d -o null sp.vxa
  check "-o a device without -f" test $? -eq 0
  check "the device node stays a device" test -c null
else
  echo "skipped: device nodes (not root)"
fi
mkfifo c.fifo d.fifo
timeout 60 cat c.fifo >c.got &
"$vexa" -q -f -I 1 -o c.fifo sp.pgm
wait
check "-f -o a FIFO: the reader gets the container" cmp -s c.got sp.vxa
timeout 60 cat d.fifo >d.got &
"$vexa" -q -d -f -o d.fifo sp.vxa
wait
check "-d -f -o a FIFO: the reader gets the image" cmp -s d.got sp.pgm
check "the FIFOs stay FIFOs" test -p c.fifo -a -p d.fifo
printf 'old' >behind
ln -s behind link
for mode in "-I 1" "-d"; do
  input=sp.pgm
  [ "$mode" = -d ] && input=sp.vxa
  "$vexa" -q $mode -f -o link $input 2>err.txt
  check "$mode -f -o a link: status" test $? -eq 1
  check "$mode -f -o a link: message" grep -qx "vexa: $input: link is a symbolic link; not overwritten!" err.txt
  check "$mode -f -o a link: link kept" test "$(readlink link)" = behind
  check "$mode -f -o a link: its file kept" test "$(cat behind)" = old
done
check "no temporary file left by special outputs" no_temp_left
# Killed mid-compress, the tool leaves no output; an earlier one stays.
kill_mid_compress() {  # kill_mid_compress: SIGTERM once the iterations run
  "$vexa" -v -f -j 2 -o cam.vxa "$data/camera.pgm" 2>kill.log &
  pid=$!
  tries=0
  while ! grep -q 'cost' kill.log && [ $tries -lt 600 ]; do sleep 0.05; tries=$((tries + 1)); done
  kill -TERM $pid
  wait $pid 2>/dev/null
}
kill_mid_compress
check "killed tool: status of SIGTERM" test $? -eq 143
check "killed tool: no output" test ! -e cam.vxa
check "killed tool: no temporary file" no_temp_left
cp sp.vxa cam.vxa
kill_mid_compress
check "killed tool: earlier output kept" cmp -s cam.vxa sp.vxa
check "killed tool: no temporary file beside it" no_temp_left
# A signal while the temporary file is written (that of the file-size limit,
# here) removes it, and the earlier output stays. (The inner shell reaps the
# tool, so that its note on the signal goes nowhere.)
"$vexa" -q -I 1 -o cam.vxa -f "$data/camera.pgm"
printf 'old' >cam
sh -c 'ulimit -c 0; ulimit -f 8; "$@"; exit $?' sh "$vexa" -q -d -f cam.vxa >/dev/null 2>&1
status=$?
check "tool stopped by a signal while writing: the signal" test $status -gt 128 -a "$(kill -l $((status - 128)))" = XFSZ
check "tool stopped by a signal while writing: earlier output kept" test "$(cat cam)" = old
check "tool stopped by a signal while writing: no temporary file" no_temp_left
cd .. || exit 1
# ---- end of outputs that are not regular files ----

# ---- Several files side by side ----
# With several inputs and threads, files are coded at once: the messages
# come in input order as one after the other would print them, the exit
# status counts every failure, each output has the bytes of a run on one
# thread, --rm and -t keep their checks, and a signal leaves no partial file.
mkdir side
for i in 1 2 3 4 5 6; do mkpgm $((8 * i + 3)) $((5 * i + 2)) 255 "side/s$i.pgm"; done
cp "$data/colour.ppm" side/rgb.ppm
cd side || exit 1
strip_times() { sed 's/, [0-9.]* s\( ->\|$\)/, T s\1/' "$1"; }
printf 'P5\n4 4\n255\n' >broken.pgm  # its pixels missing
set -- s1.pgm rgb.ppm s2.pgm s3.pgm broken.pgm s4.pgm s5.pgm s6.pgm
"$vexa" -I 1 -j 1 "$@" 2>one.err
one=$?
mkdir one && for f in s*.pgm.vxa rgb.ppm.vxa; do mv "$f" one/; done
"$vexa" -I 1 -j 4 "$@" 2>four.err
check "several files, one failing: status" test $? -eq 1 -a $one -eq 1
strip_times one.err >one.txt && strip_times four.err >four.txt
check "several files, one failing: messages in input order, as on one thread" cmp -s one.txt four.txt
check "several files, one failing: every file has its line" test "$(wc -l <four.txt)" -eq 8
for i in 1 2 3 4 5 6; do check "several files: s$i the same bytes" cmp -s "s$i.pgm.vxa" "one/s$i.pgm.vxa"; done
check "several files: the colour one the same bytes" cmp -s rgb.ppm.vxa one/rgb.ppm.vxa
# Decoding side by side: a colour file's line in its place too.
mkdir dec && cp s1.pgm.vxa rgb.ppm.vxa s2.pgm.vxa s3.pgm.vxa dec/
(cd dec && "$vexa" -d -f -j 1 s1.pgm.vxa rgb.ppm.vxa s2.pgm.vxa s3.pgm.vxa 2>../dec1.err)
(cd dec && "$vexa" -d -f -j 4 s1.pgm.vxa rgb.ppm.vxa s2.pgm.vxa s3.pgm.vxa 2>../dec4.err)
strip_times dec1.err >dec1.txt && strip_times dec4.err >dec4.txt
check "several files decoded: messages in input order, as on one thread" cmp -s dec1.txt dec4.txt
check "several files decoded: the colour file in second place" \
  test "$(sed -n 2p dec4.txt | sed 's/:.*//')" = rgb.ppm.vxa
rm -f rgb.ppm.vxa
check "several files: the broken one gives no output" test ! -e broken.pgm.vxa
check "several files: no temporary file" no_temp_left
# -t: every file decoded, the damaged one refused in its place.
head -c 40 s3.pgm.vxa >cut.vxa
"$vexa" -t -j 4 s1.pgm.vxa cut.vxa s2.pgm.vxa s6.pgm.vxa 2>t.err
check "-t several: status" test $? -eq 1
check "-t several: messages in order" \
  test "$(sed 's/:.*//' t.err | tr '\n' ' ')" = "s1.pgm.vxa vexa s2.pgm.vxa s6.pgm.vxa "
check "-t several: the damaged file named" grep -q '^vexa: cut.vxa: ' t.err
# --rm: each input goes once its own output is written and checked; the
# failing one stays.
for i in 1 2 3 4 5 6; do cp "s$i.pgm" "s$i.orig"; done
rm -f s*.pgm.vxa
"$vexa" -q -I 1 -j 4 --rm "$@" 2>rm.err
check "--rm several: status" test $? -eq 1
check "--rm several: inputs removed" test ! -e s1.pgm -a ! -e s4.pgm -a ! -e s6.pgm
check "--rm several: the failing input kept" test -e broken.pgm
"$vexa" -q -d -j 4 --rm s1.pgm.vxa s2.pgm.vxa s3.pgm.vxa s4.pgm.vxa s5.pgm.vxa s6.pgm.vxa
check "-d --rm several: status" test $? -eq 0 -a ! -e s3.pgm.vxa
for i in 1 2 3 4 5 6; do check "--rm several: s$i round trip" cmp -s "s$i.pgm" "s$i.orig"; done
# The same output twice (one file under two names) is coded in order, so
# that the second finds the first's output as on one thread.
"$vexa" -q -I 1 -j 4 s1.pgm ./s1.pgm 2>twice.err
check "one file named twice: status" test $? -eq 1
check "one file named twice: the second refused" grep -q '^vexa: ./s1.pgm: ./s1.pgm.vxa already exists' twice.err
# A signal while files are coded side by side: the outputs written are
# whole, the others never appear, no temporary file stays.
for i in 1 2 3 4 5 6 7 8; do cp "$data/camera.pgm" "c$i.pgm"; done
"$vexa" -q -j 2 c1.pgm c2.pgm c3.pgm c4.pgm c5.pgm c6.pgm c7.pgm c8.pgm &
pid=$!
tries=0
while [ -z "$(ls c[0-9].pgm.vxa 2>/dev/null)" ] && [ $tries -lt 1200 ]; do sleep 0.05; tries=$((tries + 1)); done
kill -TERM $pid
wait $pid 2>/dev/null
check "signal while files are coded side by side: status" test $? -eq 143
check "signal while files are coded side by side: no temporary file" no_temp_left
for f in c[0-9].pgm.vxa; do check "signal while files are coded side by side: $f whole" "$vexa" -q -t "$f"; done
check "signal while files are coded side by side: not every file done" test ! -e c8.pgm.vxa
cd .. || exit 1
# ---- end of several files ----

# Images of several channels: each restored in the form it came in. Netpbm
# files come back byte for byte; a PNG's samples are compared by compressing
# the restored file again, which must give the same container.
mkdir colour && cd colour || exit 1
for f in colour.ppm colour-plain.ppm colour.pam colour-ga.png colour-palette.png colour-rgba16.png; do
  cp "$data/$f" "$f"
  "$vexa" -q -1 "$f"
  check "$f compressed" test -s "$f.vxa"
  "$vexa" -q -d -o "back-$f" "$f.vxa"
  case $f in
    *.png) "$vexa" -q -1 -o again.vxa "back-$f"; check "$f restored" cmp -s again.vxa "$f.vxa"; rm -f again.vxa ;;
    *) check "$f restored" cmp -s "back-$f" "$f" ;;
  esac
  check "$f tests" "$vexa" -q -t "$f.vxa"
done
"$vexa" -l colour.ppm.vxa colour.pam.vxa colour-ga.png.vxa colour-palette.png.vxa >list.txt
check "channels listed" grep -q '^24x17x3  *255 .* PPM  *colour.ppm.vxa$' list.txt
check "a PAM of RGBA listed" grep -q '^24x17x4  *1023 .* PAM 10  *colour.pam.vxa$' list.txt
check "gray and alpha listed" grep -q '^24x17x2 .* PNG 8  *colour-ga.png.vxa$' list.txt
check "a palette PNG listed" grep -q '^24x17x4 .* PNG pal  *colour-palette.png.vxa$' list.txt
check "a palette PNG restored as one" test "$(od -An -tu1 -j25 -N1 back-colour-palette.png | tr -d ' ')" = 3
check "the same bytes at 1 and 3 threads" sh -c '"$1" -q -1 -j 1 -o j1.vxa colour.pam && "$1" -q -1 -j 3 -o j3.vxa colour.pam && cmp -s j1.vxa j3.vxa' sh "$vexa"
"$vexa" -q -d -o as.png colour.ppm.vxa && "$vexa" -q -1 -o as.vxa as.png && "$vexa" -q -d -o as.ppm as.vxa
check "a PPM written as a PNG and back" cmp -s as.ppm colour.ppm
fails "colour into a PBM" "$vexa" -q -d -o x.pbm colour.ppm.vxa
cd .. || exit 1

# Stacks: a multi-image PGM or PBM stream (pages back to back, as netpbm
# writes them) is one archive of its pages as planes, restored as the same
# stream. mkpages PAGES W H MAXVAL FORM FILE: pages of form P5, P2, P4 or P1,
# each a ramp with noise of its own (so that a page written twice shows).
mkpages() {
  LC_ALL=C awk -v pages="$1" -v w="$2" -v h="$3" -v m="$4" -v form="$5" 'BEGIN {
    seed = 777
    for (z = 0; z < pages; z++) {
      if (form == 4 || form == 1) printf "P%d\n%d %d\n", form, w, h
      else printf "P%d\n%d %d\n%d\n", form, w, h, m
      for (y = 0; y < h; y++) {
        byte = 0; bits = 0; line = 0
        for (x = 0; x < w; x++) {
          seed = (seed * 1103515245 + 12345) % 2147483648
          v = int(((x + 3 * z) * 5 + y * 3) * m / (5 * w + 3 * h + 15 * pages)) + seed % (int(m / 16) + 1)
          if (v > m) v = m
          if (form == 4) {
            byte = byte * 2 + v; bits++
            if (bits == 8 || x == w - 1) { while (bits < 8) { byte *= 2; bits++ }; printf "%c", byte; byte = 0; bits = 0 }
          } else if (form == 1) printf "%d%s", v, x == w - 1 ? "\n" : ""
          else if (form == 2) {
            t = sprintf("%d", v)
            if (x > 0 && line + 1 + length(t) > 70) { printf "\n"; line = 0 } else if (x > 0) { printf " "; line++ }
            printf "%s", t; line += length(t)
            if (x == w - 1) printf "\n"
          } else if (m > 255) printf "%c%c", int(v / 256), v % 256
          else printf "%c", v
        }
      }
    }
  }' >"$6"
}
mkdir stacks && cd stacks || exit 1
# pages:width:height:maxval:form
for case in 1:37:21:255:5 3:37:21:255:5 2:1:1:255:5 5:9:300:65535:5 3:64:64:4095:5 3:23:5:4095:2 \
            3:17:9:200:2 3:29:13:1:4 2:29:13:1:1 4:8:8:1:5; do
  IFS=: read -r pages w h maxval form <<EOF
$case
EOF
  ext=pgm; case $form in 4|1) ext=pbm ;; esac
  f="stack$pages-${w}x$h-$maxval-P$form"
  mkpages "$pages" "$w" "$h" "$maxval" "$form" "$f.orig"
  cp "$f.orig" "$f.$ext"
  "$vexa" -q -I 1 "$f.$ext"
  check "$f compressed" test -s "$f.$ext.vxa"
  check "$f tests" "$vexa" -q -t "$f.$ext.vxa"
  rm "$f.$ext"
  "$vexa" -q -d "$f.$ext.vxa"
  check "$f restored byte for byte" cmp -s "$f.$ext" "$f.orig"
  "$vexa" -l "$f.$ext.vxa" >list.txt
  if [ "$pages" -gt 1 ]; then
    check "$f listed with its planes" grep -q "^ *planes: $pages pages of a " list.txt
    check "$f listed as its sides and pages" grep -q "^${w}x${h}x$pages  *$maxval " list.txt
  else
    check "$f: one page, no planes" test "$(grep -c 'planes:' list.txt)" = 0
  fi
done
# The same bytes at 1 and 3 threads; the pages of a PBM stack as PGM pages.
mkpages 4 40 24 4095 5 s16.pgm
check "a stack: the same bytes at 1 and 3 threads" sh -c '"$1" -q -1 -j 1 -o j1.vxa s16.pgm && "$1" -q -1 -j 3 -o j3.vxa s16.pgm && cmp -s j1.vxa j3.vxa' sh "$vexa"
"$vexa" -q -d -o pages.pgm stack3-29x13-1-P4.pbm.vxa
check "a PBM stack written as PGM pages" test "$(head -c 11 pages.pgm | tr '\n' ' ')$(wc -c <pages.pgm)" = "P5 29 13 1 1164"
fails "a stack into a PNG" "$vexa" -q -d -o x.png j1.vxa
check "a stack into a PNG: nothing written" test ! -e x.png
# --rm: the input goes once its archive decodes to every page; a later
# page's header comments, which the archive does not keep, are said and the
# input kept.
cp s16.pgm s16.orig
"$vexa" -q -1 -f --rm s16.pgm && "$vexa" -q -d s16.pgm.vxa
check "--rm of a stack, and back" cmp -s s16.pgm s16.orig
mkpages 1 40 24 4095 5 first.pgm
{ cat first.pgm; printf 'P5\n# page two\n40 24\n4095\n'; tail -c 1920 s16.orig; } >noted.pgm
"$vexa" -1 --rm noted.pgm 2>noted.err
check "a later page's comments said" grep -q 'cannot keep the header comments of the pages after the first; the input is kept' noted.err
check "a later page's comments: --rm keeps the input" test -f noted.pgm
# Raw samples with --shape and --dtype: a stack (or one slice) restored as
# the same raw file; the samples of a stack of PGM pages, their headers cut.
# Each line: pages, width, height, maxval of the pages, dtype.
while read -r pages w h maxval dtype; do
  mkpages "$pages" "$w" "$h" "$maxval" 5 pages.pgm
  header=$(printf 'P5\n%d %d\n%d\n' "$w" "$h" "$maxval" | wc -c)
  bytes=$((w * h * (maxval > 255 ? 2 : 1)))
  : >raw.be
  for z in $(seq 0 $((pages - 1))); do tail -c +$((z * (header + bytes) + header + 1)) pages.pgm | head -c "$bytes" >>raw.be; done
  f="raw$pages-${w}x$h-$dtype.raw"
  case $dtype in u16le) dd if=raw.be of="$f" conv=swab 2>/dev/null ;; *) cp raw.be "$f" ;; esac
  cp "$f" "$f.orig"
  if [ "$pages" -gt 1 ]; then shape=${pages}x${h}x$w; else shape=${h}x$w; fi
  "$vexa" -q -I 1 --rm --shape "$shape" --dtype "$dtype" "$f" && "$vexa" -q -d "$f.vxa"
  check "$f restored" cmp -s "$f" "$f.orig"
  "$vexa" -l "$f.vxa" >list.txt
  check "$f listed as raw" grep -q " raw $dtype" list.txt
  "$vexa" -q -d -o "$f.pgm" "$f.vxa"
  coded=$(awk 'NR == 2 { print $2 }' list.txt)
  page=$(($(printf 'P5\n%d %d\n%d\n' "$w" "$h" "$coded" | wc -c) + w * h * (coded > 255 ? 2 : 1)))
  check "$f as PGM pages" test "$(wc -c <"$f.pgm")" -eq $((pages * page))
done <<'LIST'
3 23 9 4095 u16le
3 23 9 4095 u16be
1 23 9 65535 u16le
4 7 5 255 u8
LIST
fails "raw data of another size" "$vexa" -q --shape 3x9x22 --dtype u8 -o x.vxa raw3-23x9-u16le.raw
check "raw data of another size: nothing written" test ! -e x.vxa
fails "--dtype without --shape" "$vexa" -q --dtype u8 raw3-23x9-u16le.raw
fails "--shape of no sides" "$vexa" -q --shape 0x9x22 raw3-23x9-u16le.raw
# Pages that differ in size, maxval or kind: refused, nothing written.
mkpages 1 40 24 4095 5 a.pgm
mkpages 1 40 25 4095 5 b.pgm
mkpages 1 40 24 4000 5 c.pgm
mkpages 1 40 24 4095 2 d.pgm
cat a.pgm b.pgm >ab.pgm; cat a.pgm c.pgm >ac.pgm; cat a.pgm d.pgm >ad.pgm; cat a.pgm "$data/colour.ppm" >ap.pgm
for f in ab ac ad ap; do
  "$vexa" -q "$f.pgm" 2>err.txt
  check "$f: pages that differ refused" test $? -eq 1
  check "$f: nothing written" test ! -e "$f.pgm.vxa"
  check "$f: the message says which page" grep -q "^vexa: $f.pgm: Page 2 is " err.txt
done
cd .. || exit 1

echo "$passed passed, $failed failed"
test "$failed" -eq 0
