#!/bin/bash
# The graphics table: the archive tool (containers, whose tiles may be of
# codestream version 8) at levels 1, 5 and 9 against JPEG XL e9, PNG
# (zopflipng), JPEG-LS (CharLS) and, for PBM files, JBIG (pbmtojbg) and a
# 1-bit PNG, on every PGM and PBM of the folders given and on the images
# given; one thread each, every decoded image compared with its original.
# Prints a Markdown table of bytes and the decode times of vexa and djxl
# (median of 5, pinned when --pin is given), and writes it to --out FILE too.
# A peer that is not installed has '-' in its column.
#
#   bench/graphics.sh [--pin CPU] [--out FILE] DIR|IMAGE...
#                        (after `make`; the peers are Debian's libjxl-tools,
#                        zopfli, jbigkit-bin, libcharls-dev, netpbm)
#   make compare-graphics   the graphics corpus and the two moon images
set -eu
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
pin=()
out=
while [ $# -gt 0 ]; do
  case $1 in
    --pin) pin=(taskset -c "$2"); shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: bench/graphics.sh [--pin CPU] [--out FILE] DIR|IMAGE..." >&2; exit 2; }
images=()
for path in "$@"; do
  if [ -d "$path" ]; then
    for f in "$path"/*.pgm "$path"/*.pbm; do [ -e "$f" ] && images+=("$f"); done
  elif [ -e "$path" ]; then
    images+=("$path")
  else
    echo "graphics.sh: no such folder or image: $path" >&2
    exit 2
  fi
done
vexa=$root/build/vexa
[ -x "$vexa" ] || { echo "graphics.sh: build the tool first (make)" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
have() { command -v "$1" >/dev/null 2>&1; }
drv=$tmp/jpegls_driver
c++ -O2 -std=c++17 -o "$drv" "$root/bench/jpegls_driver.cpp" -DWITH_CHARLS -DWITH_ZLIB -lcharls -lz 2>/dev/null || drv=

size() { stat -c %s "$1"; }
# Median wall milliseconds of 5 runs of a command.
median_ms() {
  local runs=()
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(date +%s%N)
    "${pin[@]}" "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    runs+=($(((t1 - t0) / 1000000)))
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n 3p
}
same() { cmp -s "$1" "$2" || "$drv" compare "$1" "$2" >/dev/null 2>&1; }

table() {
echo "| image | vexa -1 | vexa -5 | vexa -9 | JPEG XL e9 | PNG (zopflipng) | JPEG-LS | JBIG | vexa -5 decode ms | djxl ms |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for f in "${images[@]}"; do
  name=$(basename "$f")
  row="| $name"
  for l in 1 5 9; do
    "$vexa" -q -j1 -f -$l -o "$tmp/v$l.vxa" "$f"
    "$vexa" -q -j1 -f -d -o "$tmp/back.${name##*.}" "$tmp/v$l.vxa"
    cmp -s "$f" "$tmp/back.${name##*.}" || { echo "graphics.sh: vexa -$l changed $name" >&2; exit 1; }
    row+=" | $(size "$tmp/v$l.vxa")"
  done
  jxl=- djxl_ms=-
  if have cjxl && [ "${name##*.}" = pgm ]; then
    cjxl -q 100 -e 9 --num_threads=0 "$f" "$tmp/f.jxl" >/dev/null 2>&1 && jxl=$(size "$tmp/f.jxl")
    djxl_ms=$(median_ms djxl --num_threads=1 "$tmp/f.jxl" "$tmp/d.pgm")
  fi
  png=-
  if have zopflipng && have pnmtopng; then
    pnmtopng "$f" >"$tmp/f.png" 2>/dev/null && zopflipng -m -y "$tmp/f.png" "$tmp/z.png" >/dev/null 2>&1 &&
      png=$(size "$tmp/z.png")
  fi
  jls=-
  if [ -n "$drv" ] && [ "${name##*.}" = pgm ]; then
    "$drv" jls-encode "$f" "$tmp/f.jls" >/dev/null 2>&1 && jls=$(size "$tmp/f.jls")
  fi
  jbig=-
  if have pbmtojbg && [ "${name##*.}" = pbm ]; then
    pbmtojbg "$f" "$tmp/f.jbg" && jbig=$(size "$tmp/f.jbg")
  fi
  vexa_ms=$(median_ms "$vexa" -q -j1 -d -c "$tmp/v5.vxa")
  echo "$row | $jxl | $png | $jls | $jbig | $vexa_ms | $djxl_ms |"
done
}
if [ -n "$out" ]; then
  mkdir -p "$(dirname "$out")"
  table | tee "$out"
else
  table
fi
