#!/bin/sh
# The built programs as a user runs them: encode, decode and compare the
# bundled sample; the decoder's argument handling; a damaged file refused
# without creating the output.
set -u
enc=$1 dec=$2 data=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0 failed=0
check() {  # check NAME COMMAND...: the command must succeed
  name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}

"$enc" -I 2 "$data/moon64.pgm" "$tmp/a.vx" >"$tmp/enc.log"
check "encoder status" test $? -eq 0
"$dec" "$tmp/a.vx" "$tmp/a.pgm" >"$tmp/dec.log"
check "decoder status" test $? -eq 0
check "round trip" cmp -s "$data/moon64.pgm" "$tmp/a.pgm"
check "decoder prints its time" grep -q '^cpu time: [0-9]*\.[0-9][0-9] sec\.$' "$tmp/dec.log"

# Arguments between the first and the last are ignored.
"$dec" "$tmp/a.vx" "$tmp/b.pgm" "$tmp/c.pgm" >/dev/null
check "last argument is the output" cmp -s "$data/moon64.pgm" "$tmp/c.pgm"
check "middle argument untouched" test ! -e "$tmp/b.pgm"

"$dec" "$tmp/a.vx" >"$tmp/usage.txt"
check "usage status" test $? -eq 0
printf 'encvexa/decvexa version 0.5 (Jan. 2005)\nusage: decvexa infile outfile\ninfile:     Input file\noutfile:    Output file\n' >"$tmp/usage.expected"
check "usage text" cmp -s "$tmp/usage.txt" "$tmp/usage.expected"

# No options: an argument starting with - is a file name.
(cd "$tmp" && "$dec" -x out.pgm 2>err.txt >/dev/null)
check "-x is a file name" test $? -eq 1
check "-x open message" grep -qx 'Can.t open -x!' "$tmp/err.txt"

# A damaged file is refused and no output file is created.
head -c 40 "$tmp/a.vx" >"$tmp/cut.vx"
"$dec" "$tmp/cut.vx" "$tmp/cut.pgm" 2>"$tmp/err2.txt" >/dev/null
check "truncated file status" test $? -eq 1
check "truncated file message" grep -qx 'Data is corrupted!' "$tmp/err2.txt"
check "no output for a damaged file" test ! -e "$tmp/cut.pgm"
printf 'P5\n8 8\n255\n' >"$tmp/notvx.bin"
"$dec" "$tmp/notvx.bin" "$tmp/n.pgm" 2>"$tmp/err3.txt" >/dev/null
check "wrong magic message" grep -qx 'Not a compressed file!' "$tmp/err3.txt"

# The encoder opens its output only for a valid image: an invalid one never
# creates the output, nor truncates an existing one.
printf 'P5\n12 8\n255\n' >"$tmp/bad.pgm"
head -c 96 /dev/zero >>"$tmp/bad.pgm"
"$enc" "$tmp/bad.pgm" "$tmp/never.vx" >/dev/null 2>"$tmp/err4.txt"
check "invalid image status" test $? -eq 1
check "invalid image message" grep -qx 'Image width and height must be multiples of 8!' "$tmp/err4.txt"
check "invalid image creates no output" test ! -e "$tmp/never.vx"
printf 'keep' >"$tmp/keep.vx"
"$enc" "$tmp/bad.pgm" "$tmp/keep.vx" >/dev/null 2>&1
check "invalid image leaves an existing output" test "$(cat "$tmp/keep.vx")" = keep
"$enc" "$data/moon64.pgm" /nonexistent/dir/out.vx >/dev/null 2>"$tmp/err5.txt"
check "unopenable output status" test $? -eq 1
check "unopenable output message" grep -qx "Can't open /nonexistent/dir/out.vx!" "$tmp/err5.txt"

echo "$passed passed, $failed failed"
test "$failed" -eq 0
