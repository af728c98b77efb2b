#!/bin/sh
# Runs the built programs on the bundled sample: encode, decode, compare.
set -eu
enc=$1 dec=$2 data=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$enc" -I 2 "$data/moon64.pgm" "$tmp/a.vx" >/dev/null
"$dec" "$tmp/a.vx" "$tmp/a.pgm" >/dev/null
cmp "$data/moon64.pgm" "$tmp/a.pgm"
echo "1 passed, 0 failed"
