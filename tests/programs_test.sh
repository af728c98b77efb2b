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

# A failure after the output was opened (here memory runs out while the
# models are built) removes only a regular file this run created or
# truncated: never a symbolic link, a FIFO or what a link points to.
fail_late() {  # fail_late OUTPUT: an encode that fails after opening OUTPUT
  (ulimit -v 150000; VEXA_THREADS=1 "$enc" -V 64 -A 6 -I 1 "$data/moon64.pgm" "$1" >/dev/null 2>"$tmp/late.err")
}
fail_late "$tmp/late.vx"
check "late failure status" test $? -eq 1
check "late failure message" grep -q '^Can.t allocate memory (size = [0-9]*)!$' "$tmp/late.err"
check "late failure removes the file it created" test ! -e "$tmp/late.vx"
printf 'old' >"$tmp/target.vx"
ln -s "$tmp/target.vx" "$tmp/link.vx"
fail_late "$tmp/link.vx"
check "late failure keeps a link" test -L "$tmp/link.vx"
check "late failure keeps the link's target" test -e "$tmp/target.vx"
mkfifo "$tmp/fifo.vx"
cat "$tmp/fifo.vx" >/dev/null &
fail_late "$tmp/fifo.vx"
wait
check "late failure keeps a FIFO" test -p "$tmp/fifo.vx"

# The decoder reads its input to the end in chunks: a pipe works, and a
# directory cannot be read.
"$dec" /dev/stdin "$tmp/pipe.pgm" <"$tmp/a.vx" >/dev/null
check "decoder reads a pipe" cmp -s "$data/moon64.pgm" "$tmp/pipe.pgm"
"$dec" "$tmp" "$tmp/dir.pgm" >/dev/null 2>"$tmp/err6.txt"
check "directory input message" grep -qx "Can't open $tmp!" "$tmp/err6.txt"
for n in 0 1; do
  head -c $n "$tmp/a.vx" >"$tmp/tiny.vx"
  "$dec" "$tmp/tiny.vx" "$tmp/tiny.pgm" >/dev/null 2>"$tmp/err7.txt"
  check "$n-byte file is not a compressed file" grep -qx 'Not a compressed file!' "$tmp/err7.txt"
done

# Files that declare far more pixels than their data can hold are refused
# from the header, before anything is sized by the pixel count: within a
# memory limit that such an allocation would break.
for mode in range huffman; do
  bomb="$data/../../fuzz/inputs/library/bomb-65528x65528-$mode.bin"
  (ulimit -v 200000; "$dec" "$bomb" "$tmp/bomb.pgm" >/dev/null 2>"$tmp/err9.txt")
  check "$mode bomb status" test $? -eq 1
  check "$mode bomb message" grep -qx 'Data is corrupted!' "$tmp/err9.txt"
  check "$mode bomb writes no output" test ! -e "$tmp/bomb.pgm"
done

# A size that does not fit an int is too large, not wrapped to a small one.
printf 'P5\n4294967304 8\n255\n' >"$tmp/huge.pgm"
head -c 64 /dev/zero >>"$tmp/huge.pgm"
"$enc" "$tmp/huge.pgm" "$tmp/huge.vx" >/dev/null 2>"$tmp/err8.txt"
check "oversized PGM message" grep -qx 'Image width and height must not exceed 65535!' "$tmp/err8.txt"

echo "$passed passed, $failed failed"
test "$failed" -eq 0
