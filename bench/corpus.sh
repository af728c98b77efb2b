#!/bin/sh
# Encodes and decodes every PGM of a folder with the default options, checks
# each round trip and prints image, size, bits per pixel, encode and decode
# processor seconds and peak memory (maximum resident set size).
#   bench/corpus.sh DIR [encoder options...]
set -eu
dir=${1:?usage: bench/corpus.sh DIR [options]}
shift
here=$(cd "$(dirname "$0")/.." && pwd)
enc=$here/build/encvexa
dec=$here/build/decvexa
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
printf '%-16s %-9s %8s %9s %9s %9s %9s %s\n' image size bpp enc_s dec_s enc_MB dec_MB round_trip
for f in "$dir"/*.pgm; do
  name=$(basename "$f" .pgm)
  /usr/bin/time -f '%U %S %M' -o "$tmp/enc.time" "$enc" "$@" "$f" "$tmp/$name.vx" >"$tmp/enc.log"
  /usr/bin/time -f '%U %S %M' -o "$tmp/dec.time" "$dec" "$tmp/$name.vx" "$tmp/$name.pgm" >/dev/null
  size=$(sed -n 's/.*(\([0-9]*x[0-9]*\)).*/\1/p' "$tmp/enc.log" | head -n 1)
  bpp=$(sed -n 's/^coding rate[^:]*: *\([0-9.]*\).*/\1/p' "$tmp/enc.log")
  if cmp -s "$f" "$tmp/$name.pgm"; then ok=identical; else ok=DIFFERS; status=1; fi
  read eu es em <"$tmp/enc.time"
  read du ds dm <"$tmp/dec.time"
  printf '%-16s %-9s %8s %9.2f %9.2f %9.1f %9.1f %s\n' "$name" "$size" "$bpp" \
    "$(echo "$eu + $es" | bc)" "$(echo "$du + $ds" | bc)" \
    "$(echo "scale=1; $em / 1024" | bc)" "$(echo "scale=1; $dm / 1024" | bc)" "$ok"
done
exit $status
