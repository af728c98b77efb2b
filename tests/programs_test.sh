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

# A header of 65528 x 65528 pixels followed by zeros, long enough for what
# it declares: refused at once by the pixel limit, and a smaller one that
# needs more than the address space allows by the memory check, before any
# image is allocated; neither creates the output.
forged() {  # forged SIDE-BYTES: a codestream header of that side, then 200 KB of zeros
  { printf 'VX\005'; printf "$1"; printf '\000\377\020\120\030\072\300'; head -c 200000 /dev/zero; } >"$tmp/forged.vx"
}
forged '\377\370\377\370'
"$dec" "$tmp/forged.vx" "$tmp/forged.pgm" 2>"$tmp/err6.txt" >/dev/null
check "forged size status" test $? -eq 1
check "forged size message" grep -qx 'Image of 4293918784 pixels exceeds the limit of 2147483648!' "$tmp/err6.txt"
check "no output for a forged size" test ! -e "$tmp/forged.pgm"
forged '\177\370\177\370'
(ulimit -v 400000; "$dec" "$tmp/forged.vx" "$tmp/forged.pgm" 2>"$tmp/err7.txt" >/dev/null)
check "image beyond the address space status" test $? -eq 1
check "image beyond the address space message" grep -qx "Can't allocate memory (size = 1073217600)!" "$tmp/err7.txt"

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

# The output is never the input: the same name, a hard link and a symbolic
# link to it are refused before anything is written, and the input is kept.
cp "$data/moon64.pgm" "$tmp/self.pgm"
cp "$tmp/a.vx" "$tmp/self.vx"
for kind in pgm vx; do
  ln "$tmp/self.$kind" "$tmp/self-hard.$kind"
  ln -s "self.$kind" "$tmp/self-soft.$kind"
done
for out in self.pgm self-hard.pgm self-soft.pgm; do
  "$enc" -I 1 "$tmp/self.pgm" "$tmp/$out" >/dev/null 2>"$tmp/same.err"
  check "encoder onto its input as $out: status" test $? -eq 1
  check "encoder onto its input as $out: message" grep -qx 'Input and output are the same file!' "$tmp/same.err"
  check "encoder onto its input as $out: input kept" cmp -s "$tmp/self.pgm" "$data/moon64.pgm"
done
for out in self.vx self-hard.vx self-soft.vx; do
  "$dec" "$tmp/self.vx" "$tmp/$out" >/dev/null 2>"$tmp/same.err"
  check "decoder onto its input as $out: status" test $? -eq 1
  check "decoder onto its input as $out: message" grep -qx 'Input and output are the same file!' "$tmp/same.err"
  check "decoder onto its input as $out: input kept" cmp -s "$tmp/self.vx" "$tmp/a.vx"
done
check "links to the input kept" test -L "$tmp/self-soft.pgm" -a -L "$tmp/self-soft.vx"
no_temp_left() { test -z "$(ls -A "$tmp" | grep '^\.vexa-tmp-')"; }
check "no temporary file after the refusals" no_temp_left

# Devices and FIFOs are written in place, never replaced: a node of the null
# device and FIFOs made here, whose readers get the whole output.
if [ "$(id -u)" -eq 0 ]; then
  mknod "$tmp/null" c 1 3
  "$enc" -I 2 "$data/moon64.pgm" "$tmp/null" >/dev/null
  check "encoder to a device: status" test $? -eq 0
  "$dec" "$tmp/a.vx" "$tmp/null" >/dev/null
  check "decoder to a device: status" test $? -eq 0
  check "device node kept" test -c "$tmp/null"
else
  echo "skipped: device nodes (not root)"
fi
mkfifo "$tmp/enc.fifo" "$tmp/dec.fifo"
timeout 60 cat "$tmp/enc.fifo" >"$tmp/enc.got" &
"$enc" -I 2 "$data/moon64.pgm" "$tmp/enc.fifo" >/dev/null
wait
check "encoder to a FIFO: the reader gets the codestream" cmp -s "$tmp/enc.got" "$tmp/a.vx"
timeout 60 cat "$tmp/dec.fifo" >"$tmp/dec.got" &
"$dec" "$tmp/a.vx" "$tmp/dec.fifo" >/dev/null
wait
check "decoder to a FIFO: the reader gets the image" cmp -s "$tmp/dec.got" "$data/moon64.pgm"
check "FIFOs kept" test -p "$tmp/enc.fifo" -a -p "$tmp/dec.fifo"
# A link to a regular file: the file is replaced, the link stays.
printf 'old' >"$tmp/behind.vx"
ln -s behind.vx "$tmp/front.vx"
"$enc" -I 2 "$data/moon64.pgm" "$tmp/front.vx" >/dev/null
check "output through a link: link kept" test -L "$tmp/front.vx"
check "output through a link: its file written" cmp -s "$tmp/behind.vx" "$tmp/a.vx"

# Killed mid-encode, the encoder leaves neither a file under the output's
# name nor a temporary file, and an earlier output stays as it was.
kill_mid_encode() {  # kill_mid_encode OUTPUT: SIGTERM once the iterations run
  VEXA_THREADS=2 "$enc" "$data/camera.pgm" "$1" >"$tmp/kill.log" &
  pid=$!
  tries=0
  while ! grep -q 'cost' "$tmp/kill.log" && [ $tries -lt 600 ]; do sleep 0.05; tries=$((tries + 1)); done
  kill -TERM $pid
  wait $pid 2>/dev/null
}
kill_mid_encode "$tmp/killed.vx"
check "killed encoder: status of SIGTERM" test $? -eq 143
check "killed encoder: no output" test ! -e "$tmp/killed.vx"
check "killed encoder: no temporary file" no_temp_left
cp "$tmp/a.vx" "$tmp/earlier.vx"
kill_mid_encode "$tmp/earlier.vx"
check "killed encoder: earlier output kept" cmp -s "$tmp/earlier.vx" "$tmp/a.vx"
check "killed encoder: no temporary file beside it" no_temp_left

# An output that grows past the file-size limit is refused, whether the
# signal of the limit ends the program or is ignored and the write fails:
# no partial file appears, and an earlier one stays.
# (The inner shell reaps the program, so that its note on the signal goes
# nowhere.)
sh -c 'ulimit -c 0; ulimit -f 2; "$@"; exit $?' sh "$dec" "$tmp/a.vx" "$tmp/big.pgm" >/dev/null 2>&1
check "decoder past the size limit: no partial output" test ! -e "$tmp/big.pgm"
check "decoder past the size limit: no temporary file" no_temp_left
printf 'old' >"$tmp/big.pgm"
(trap '' XFSZ; ulimit -f 2; "$dec" "$tmp/a.vx" "$tmp/big.pgm" >/dev/null 2>"$tmp/big.err")
check "decoder past the size limit, signal ignored: status" test $? -eq 1
check "decoder past the size limit, signal ignored: message" grep -qx "Can't write $tmp/big.pgm!" "$tmp/big.err"
check "decoder past the size limit: earlier output kept" test "$(cat "$tmp/big.pgm")" = old
check "decoder past the size limit, signal ignored: no temporary file" no_temp_left

echo "$passed passed, $failed failed"
test "$failed" -eq 0
