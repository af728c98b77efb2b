#!/bin/bash
# Colour images against the lossless codecs installed here: every PPM and PNG
# of a folder encoded and decoded by vexa at -1, the default level and -9, by
# JPEG XL (e7, e9), WebP (z9), JPEG 2000 (lossless) and PNG (zopflipng -m when
# asked: it takes minutes), one thread each on one processor (vexa's decoder
# checks every tile's CRC). Writes a Markdown table of bytes and seconds
# (medians of the rounds) to standard output.
#   bench/compare_colour.sh [--rounds N] [--pin CPU] [--zopfli] DIR
set -eu
export LC_ALL=C
rounds=3 pin=0 zopfli=0 dir=
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --pin) pin=$2; shift 2 ;;
    --zopfli) zopfli=1; shift ;;
    -h | --help) sed -n '2,8p' "$0"; exit 0 ;;
    *) dir=$1; shift ;;
  esac
done
[ -n "$dir" ] || { echo "usage: bench/compare_colour.sh [--rounds N] [--pin CPU] [--zopfli] DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
vexa=$root/build/vexa
[ -x "$vexa" ] || { echo "build the tool first (make)" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# seconds CMD...: the wall time of one run on the pinned processor.
seconds() {
  local s e
  s=$(date +%s.%N)
  # encode and decode are functions of this script: a pinned bash runs them.
  taskset -c "$pin" bash -c '"$@"' seconds "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  e=$(date +%s.%N)
  echo "$e - $s" | bc
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

codecs="vexa-1 vexa vexa-9 jxl-e7 jxl-e9 webp-z9 j2k"
[ "$zopfli" = 1 ] && codecs="$codecs png"
encode() {  # encode CODEC IN OUT
  case $1 in
    vexa-1) "$vexa" -1 -q -f -j 1 -o "$3" "$2" ;;
    vexa) "$vexa" -q -f -j 1 -o "$3" "$2" ;;
    vexa-9) "$vexa" -9 -q -f -j 1 -o "$3" "$2" ;;
    jxl-e7) cjxl -q 100 -e 7 --num_threads=0 "$2" "$3" ;;
    jxl-e9) cjxl -q 100 -e 9 --num_threads=0 "$2" "$3" ;;
    webp-z9) cwebp -quiet -lossless -exact -z 9 -mt -o "$3" "$2" ;;  # -exact: the colour under a transparent alpha too
    j2k) opj_compress -i "$2" -o "$3" ;;
    png) zopflipng -m -y "$2" "$3" ;;
  esac
}
decode() {  # decode CODEC IN OUT
  case $1 in
    vexa*) "$vexa" -d -q -f -j 1 -o "$3.pam" "$2" ;;
    jxl*) djxl --num_threads=0 "$2" "$3.png" ;;
    webp*) dwebp "$2" -o "$3.png" ;;
    j2k) opj_decompress -i "$2" -o "$3.ppm" ;;
    png) true ;;
  esac
}
ext() { case $1 in vexa*) echo vxa ;; jxl*) echo jxl ;; webp*) echo webp ;; j2k) echo jp2 ;; png) echo png ;; esac; }
export -f encode decode
export vexa

echo "| image | codec | bytes | encode s | decode s |"
echo "|---|---|---:|---:|---:|"
for image in "$dir"/*.ppm "$dir"/*.png; do
  [ -e "$image" ] || continue
  name=$(basename "$image")
  src=$image
  # JPEG 2000 and WebP take the PNG form of a PPM.
  case $name in *.ppm) "$vexa" -q -1 -f -o "$tmp/x.vxa" "$image" && "$vexa" -q -d -f -o "$tmp/$name.png" "$tmp/x.vxa" ;; esac
  for codec in $codecs; do
    in=$src
    case $codec in webp* | j2k | png) case $name in *.ppm) in=$tmp/$name.png ;; esac ;; esac
    out=$tmp/$name.$(ext "$codec")
    enc="" dec=""
    for r in $(seq "$rounds"); do
      enc="$enc $(seconds encode "$codec" "$in" "$out")"
      dec="$dec $(seconds decode "$codec" "$out" "$tmp/back")"
    done
    printf '| %s | %s | %d | %.2f | %.3f |\n' "$name" "$codec" "$(stat -c %s "$out")" \
      "$(echo $enc | tr ' ' '\n' | median)" "$(echo $dec | tr ' ' '\n' | median)"
  done
done
