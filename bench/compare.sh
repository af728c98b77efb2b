#!/bin/bash
# Compares vexa with the other lossless codecs installed here on every PGM of a
# folder: each image is encoded and decoded by each codec under GNU time, the
# decoded pixels are checked against the original, and the rates, wall times
# and peak memory go to a Markdown report, a TSV of the raw numbers and a plot:
# mean bits per pixel against encode time per megapixel, vexa's effort levels
# as one line and each peer's settings as another. See bench/README.md.
set -eu
export LC_ALL=C

usage() {
  cat <<'EOF'
usage: bench/compare.sh [options] DIR
  --threads N     run vexa with VEXA_THREADS=N and cjxl/djxl with --num_threads=N
                  (default: vexa gets the environment as it is, JPEG XL its own default;
                  N = 1 gives cjxl --num_threads=0, its single-threaded mode)
  --pin CPU       run every encoder and decoder on that one processor (taskset)
  --leave-out LIST  comma-separated image names (without .pgm) left out of the
                  means, the plot and the level table; they stay in the table per image
  --out DIR       output folder (default: $COMPARE_OUT, else build/compare in the repository)
  --codecs LIST   comma-separated subset of: vexa (encvexa's defaults), vexa-1..vexa-9
                  (the effort levels), jxl-e1,jxl-e3,jxl-e5,jxl-e7,jxl-e9, webp-z0,webp-z5,
                  webp (z9), j2k, png, jpegls
  -h, --help      this text
A folder holding a PGM with maxval above 255 is compared at its depth: vexa through
bench/vexa16_driver.cpp, each peer fed a form it codes losslessly, WebP left out;
by default vexa, vexa-1..vexa-9, jxl-e7, jxl-e9, jpegls, j2k and png.
Writes compare.md, compare.tsv and compare.png to the output folder and prints compare.md.
EOF
}

die() {
  echo "compare.sh: $*" >&2
  exit 2
}

root=$(cd "$(dirname "$0")/.." && pwd)
levels="vexa-1 vexa-2 vexa-3 vexa-4 vexa-5 vexa-6 vexa-7 vexa-8 vexa-9"
all_codecs="vexa $levels jxl-e1 jxl-e3 jxl-e5 jxl-e7 jxl-e9 webp-z0 webp-z5 webp j2k optipng png jpegls"
threads=
pin=
leave_out=
out=${COMPARE_OUT:-$root/build/compare}
selected=$all_codecs
dir=

while [ $# -gt 0 ]; do
  case $1 in
    --threads) [ $# -ge 2 ] || die "--threads needs a number"; threads=$2; shift 2 ;;
    --threads=*) threads=${1#*=}; shift ;;
    --pin) [ $# -ge 2 ] || die "--pin needs a processor number"; pin=$2; shift 2 ;;
    --pin=*) pin=${1#*=}; shift ;;
    --leave-out) [ $# -ge 2 ] || die "--leave-out needs a list"; leave_out=${2//,/ }; shift 2 ;;
    --leave-out=*) leave_out=${1#*=}; leave_out=${leave_out//,/ }; shift ;;
    --out) [ $# -ge 2 ] || die "--out needs a folder"; out=$2; shift 2 ;;
    --out=*) out=${1#*=}; shift ;;
    --codecs) [ $# -ge 2 ] || die "--codecs needs a list"; selected=${2//,/ }; shift 2 ;;
    --codecs=*) selected=${1#*=}; selected=${selected//,/ }; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; die "unknown option $1" ;;
    *) [ -z "$dir" ] || die "one folder only"; dir=$1; shift ;;
  esac
done
[ -n "$dir" ] || { usage >&2; exit 2; }
[ -d "$dir" ] || die "no such folder: $dir"
case $threads in
  '') ;;
  *[!0-9]* | 0*) die "--threads takes a positive number, not '$threads'" ;;
esac
case $pin in
  '') ;;
  *[!0-9]*) die "--pin takes a processor number, not '$pin'" ;;
esac
for c in $selected; do
  case " $all_codecs " in *" $c "*) ;; *) die "unknown codec '$c' (known: $all_codecs)" ;; esac
done

[ -x /usr/bin/time ] || die "GNU time is needed at /usr/bin/time for the times and memory (Debian package time)"
enc=$root/build/encvexa
dec=$root/build/decvexa
lenc=$root/build/level_encode
case " $selected " in
  *" vexa"*)
    if [ ! -x "$enc" ] || [ ! -x "$dec" ] || [ ! -x "$lenc" ]; then
      die "vexa is not built: $enc, $lenc and $dec are needed (run make in $root)"
    fi ;;
esac

mkdir -p "$out"
out=$(cd "$out" && pwd)
md=$out/compare.md
tsv=$out/compare.tsv
png=$out/compare.png
faildir=$out/failures
rm -rf "$faildir"
rm -f "$md" "$tsv" "$png"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vexa-compare.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

notes=()
note() {
  notes+=("$1")
  echo "note: $1" >&2
}

# The image tool: pixel comparison always, JPEG-LS and PNG where CharLS and
# zlib are there. Built fresh each run, so a library installed since counts.
drv=$tmp/jpegls_driver
cxx=${CXX:-c++}
built=
for flags in "-DWITH_CHARLS -DWITH_ZLIB -lcharls -lz" "-DWITH_ZLIB -lz" "-DWITH_CHARLS -lcharls" ""; do
  # shellcheck disable=SC2086 # the flags are meant to split
  if "$cxx" -O2 -std=c++17 -o "$drv" "$root/bench/jpegls_driver.cpp" $flags 2>"$tmp/cxx.log"; then
    built=yes
    break
  fi
done
[ -n "$built" ] || { cat "$tmp/cxx.log" >&2; die "cannot build bench/jpegls_driver.cpp with $cxx (it compares the decoded pixels)"; }
features=" $("$drv" features) "

# --- Deep samples (maxval above 255) -------------------------------------
# A folder holding any PGM with maxval above 255 is compared at its depth:
# vexa through bench/vexa16_driver.cpp (the library's 16-bit calls; encvexa
# takes 8 bits only), and each peer fed a form it codes losslessly. WebP
# holds 8 bits only and is left out. Everything here is kept to these
# functions and to the calls marked "deep" below.
deep=
deep_maxval=0
deep_codecs="vexa $levels jxl-e7 jxl-e9 jpegls j2k png"
for f in "$dir"/*.pgm; do
  [ -f "$f" ] || continue
  read -r _ _ m < <("$drv" info "$f" 2>/dev/null || echo "0 0 0")
  [ "$m" -le "$deep_maxval" ] || deep_maxval=$m
done
if [ "$deep_maxval" -gt 255 ]; then
  deep=yes
  [ "$selected" != "$all_codecs" ] || selected=$deep_codecs
  vexa16=$tmp/vexa16_driver
  case " $selected " in
    *" vexa"*)
      [ -f "$root/build/libvexa.a" ] || die "vexa is not built: $root/build/libvexa.a is needed (run make in $root)"
      "$cxx" -O2 -std=c++20 -I"$root/include" -o "$vexa16" "$root/bench/vexa16_driver.cpp" "$root/build/libvexa.a" -lpthread \
        2>"$tmp/cxx.log" || { cat "$tmp/cxx.log" >&2; die "cannot build bench/vexa16_driver.cpp against build/libvexa.a"; } ;;
  esac
fi

# Empty when codec $1 can code deep samples, else why not.
deep_missing() {
  case $1 in webp*) echo "WebP holds 8-bit samples only" ;; esac
}

# Sets cmd for the codecs whose commands differ at depth (see set_cmd);
# returns 1 for the others, whose 8-bit commands hold as they are.
deep_set_cmd() {
  case $1.$2 in
    vexa.enc) cmd=(${vexa_env[@]+"${vexa_env[@]}"} "$vexa16" encode "$3" "$4") ;;
    vexa-*.enc) local level=${1#vexa-}; cmd=(${vexa_env[@]+"${vexa_env[@]}"} "$vexa16" encode -e "${level%%.*}" "$3" "$4") ;;
    vexa*.dec) cmd=(${vexa_env[@]+"${vexa_env[@]}"} "$vexa16" decode "$3" "$4") ;;
    *) return 1 ;;
  esac
}

# The input codec $1 starts from at depth, written (untimed) to $tmp when it
# differs from the PGM itself; prints its path, or fails. cjxl 0.7 takes a
# maxval below 65535 as a request for 8 bits and codes a different image,
# but codes the same samples under maxval 65535 exactly (djxl writes them
# back so; the check compares sample values). zopflipng gets the samples
# unscaled in a 16-bit PNG, which it codes smaller than the PNG form scaled
# to 16 bits with an sBIT chunk.
deep_input() {
  case $1 in
    jxl-*) "$drv" pgm-widen "$2" "$tmp/in.pgm" >"$tmp/enc.log" 2>&1 && echo "$tmp/in.pgm" ;;
    *) echo "$2" ;;
  esac
}

# The command lines of the report where they differ at depth; fails for the others.
deep_command_line() {
  local t=${threads:+VEXA_THREADS=$threads }
  case $1 in
    vexa) echo "\`${t}vexa16_driver encode in.pgm out.vx\`, \`${t}vexa16_driver decode out.vx dec.pgm\` (bench/vexa16_driver.cpp: vexa_encode16 at the default level into a codestream, vexa_decode16)" ;;
    vexa-*) echo "\`${t}vexa16_driver encode -e ${1#vexa-} in.pgm out.vx\`, decoded by \`vexa16_driver decode\`" ;;
    jxl-e*) echo "\`cjxl in65535.pgm out.jxl -q 100 -e ${1#jxl-e}${jxl_threads[*]:+ ${jxl_threads[*]}}\` on the same samples under maxval 65535 (written untimed; cjxl 0.7 codes maxval 4095 as 8 bits, not losslessly), \`djxl out.jxl dec.pgm${jxl_threads[*]:+ ${jxl_threads[*]}}\`" ;;
    png) echo "\`zopflipng -m in.png out.png\` on a 16-bit gray PNG of the samples, unscaled (written untimed), decoded by \`jpegls_driver png-decode\` (zlib)" ;;
    *) return 1 ;;
  esac
}
# --- end of the deep-sample functions ---------------------------------------

have() { command -v "$1" >/dev/null 2>&1; }

label() {
  case $1 in
    vexa) echo "vexa" ;;
    vexa-*) echo "vexa -${1#vexa-}" ;;
    jxl-e*) echo "JPEG XL e${1#jxl-e}" ;;
    webp-z*) echo "WebP z${1#webp-z}" ;;
    webp) echo "WebP z9" ;;
    j2k) echo "JPEG 2000" ;;
    png) echo "PNG (zopflipng)" ;;
    optipng) echo "PNG (optipng -o2)" ;;
    jpegls) echo "JPEG-LS (CharLS)" ;;
  esac
}

# Empty when the codec can run here, else why not.
missing() {
  case $1 in
    vexa | vexa-*) ;;
    jxl-*) have cjxl && have djxl || echo "cjxl/djxl not found (Debian package libjxl-tools)" ;;
    webp*) have cwebp && have dwebp || echo "cwebp/dwebp not found (Debian package webp)" ;;
    j2k) have opj_compress && have opj_decompress || echo "opj_compress/opj_decompress not found (Debian package libopenjp2-tools)" ;;
    optipng)
      if ! have optipng; then echo "optipng not found (Debian package optipng)"
      elif [[ $features != *" png "* ]]; then echo "zlib headers not found to build the PNG converter (Debian package zlib1g-dev)"
      fi ;;
    png)
      if ! have zopflipng; then echo "zopflipng not found (Debian package zopfli)"
      elif [[ $features != *" png "* ]]; then echo "zlib headers not found to build the PNG converter (Debian package zlib1g-dev)"
      fi ;;
    jpegls) [[ $features == *" jpegls "* ]] || echo "CharLS not found to build bench/jpegls_driver.cpp (Debian package libcharls-dev)" ;;
  esac
}

# The packages whose versions the report names.
package_of() {
  case $1 in
    jxl-*) echo libjxl-tools ;; webp*) echo webp ;; j2k) echo libopenjp2-tools ;;
    png) echo zopfli ;; optipng) echo optipng ;; jpegls) echo libcharls-dev ;;
  esac
}

codecs=()
for c in $selected; do
  why=$(missing "$c")
  [ -n "$why" ] || [ -z "$deep" ] || why=$(deep_missing "$c")  # deep
  if [ -n "$why" ]; then note "$(label "$c"): skipped, $why"; else codecs+=("$c"); fi
done
[ ${#codecs[@]} -gt 0 ] || die "no codec to run"

vexa_env=()
[ -z "$threads" ] || vexa_env=(env "VEXA_THREADS=$threads")
jxl_threads=()
case $threads in
  '') ;;
  1) jxl_threads=("--num_threads=0") ;;
  *) jxl_threads=("--num_threads=$threads") ;;
esac
pinned=()
[ -z "$pin" ] || pinned=(taskset -c "$pin")

coded_ext() {
  case $1 in vexa*) echo vx ;; jxl-*) echo jxl ;; webp*) echo webp ;; j2k) echo j2k ;; png | optipng) echo png ;; jpegls) echo jls ;; esac
}
# dwebp writes gray as colour (PPM); the comparison accepts equal channels.
decoded_ext() {
  case $1 in webp*) echo ppm ;; *) echo pgm ;; esac
}

# Sets cmd to the command line of codec $1, phase enc or dec, from $3 to $4.
set_cmd() {
  if [ -n "$deep" ] && deep_set_cmd "$@"; then  # deep
    [ -z "$pin" ] || cmd=("${pinned[@]}" "${cmd[@]}")
    return
  fi
  case $1.$2 in
    vexa.enc) cmd=(${vexa_env[@]+"${vexa_env[@]}"} "$enc" "$3" "$4") ;;
    vexa-*.enc) local level=${1#vexa-}; cmd=(${vexa_env[@]+"${vexa_env[@]}"} "$lenc" -e "${level%%.*}" "$3" "$4") ;;
    vexa*.dec) cmd=(${vexa_env[@]+"${vexa_env[@]}"} "$dec" "$3" "$4") ;;
    jxl-e*.enc) local e=${1#jxl-e}; cmd=(cjxl "$3" "$4" -q 100 -e "${e%%.*}" ${jxl_threads[@]+"${jxl_threads[@]}"}) ;;
    jxl-*.dec) cmd=(djxl "$3" "$4" ${jxl_threads[@]+"${jxl_threads[@]}"}) ;;
    webp-z*.enc) local z=${1#webp-z}; cmd=(cwebp -quiet -lossless -z "${z%%.*}" "$3" -o "$4") ;;
    webp.enc) cmd=(cwebp -quiet -lossless -z 9 "$3" -o "$4") ;;
    webp*.dec) cmd=(dwebp -quiet "$3" -ppm -o "$4") ;;
    j2k.enc) cmd=(opj_compress -i "$3" -o "$4") ;;
    j2k.dec) cmd=(opj_decompress -i "$3" -o "$4") ;;
    png.enc) cmd=(zopflipng -m -y "$3" "$4") ;;
    optipng.enc) cmd=(optipng -quiet -o2 -out "$4" "$3") ;;
    png.dec | optipng.dec) cmd=("$drv" png-decode "$3" "$4") ;;
    jpegls.enc) cmd=("$drv" jls-encode "$3" "$4") ;;
    jpegls.dec) cmd=("$drv" jls-decode "$3" "$4") ;;
  esac
  [ -z "$pin" ] || cmd=("${pinned[@]}" "${cmd[@]}")
}

# run_timed NAME cmd...: runs the command under GNU time, output to NAME.log,
# and sets t_wall t_user t_sys t_rss (seconds, kilobytes). Returns its status.
run_timed() {
  local name=$1 status=0
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$tmp/$name.time" "$@" >"$tmp/$name.log" 2>&1 || status=$?
  # On failure GNU time puts a line about the exit status before the numbers.
  read -r t_wall t_user t_sys t_rss < <(tail -n 1 "$tmp/$name.time")
  return $status
}

# keep_failure CODEC IMAGE STEP: keeps the output of the failed step and notes
# its last line.
keep_failure() {
  mkdir -p "$faildir"
  cp "$tmp/$3.log" "$faildir/$1.$2.$3.log"
  note "$(label "$1") on $2.pgm: $rt: $(tail -n 1 "$tmp/$3.log" | cut -c 1-160) (failures/$1.$2.$3.log)"
  [ "$1" != vexa ] || vexa_failed=yes
}

images=()
for f in "$dir"/*.pgm; do
  if [ -f "$f" ]; then images+=("$f"); fi
done
[ ${#images[@]} -gt 0 ] || die "no .pgm file in $dir"

printf 'codec\timage\twidth\theight\tbytes\tbpp\tenc_wall_s\tenc_user_s\tenc_sys_s\tenc_rss_kb\tdec_wall_s\tdec_user_s\tdec_sys_s\tdec_rss_kb\tround_trip\n' >"$tsv"
vexa_failed=
n_images=0
for img in "${images[@]}"; do
  name=$(basename "$img" .pgm)
  if ! info=$("$drv" info "$img" 2>"$tmp/info.log"); then
    note "$name.pgm: not read as a binary PGM, left out ($(cat "$tmp/info.log"))"
    continue
  fi
  read -r width height _ <<<"$info"
  n_images=$((n_images + 1))
  echo "[$n_images/${#images[@]}] $name (${width}x$height)" >&2
  for c in "${codecs[@]}"; do
    rm -f "$tmp"/in.png "$tmp"/in.pgm "$tmp"/coded.* "$tmp"/decoded.*
    coded=$tmp/coded.$(coded_ext "$c")
    decoded=$tmp/decoded.$(decoded_ext "$c")
    bytes=- bpp=- ew=- eu=- es=- er=- dw=- du=- ds=- dr=-
    set_cmd "$c" enc "$img" "$coded"
    if [ -n "$deep" ]; then  # deep
      if input=$(deep_input "$c" "$img"); then set_cmd "$c" enc "$input" "$coded"; else cmd=(false); fi
    fi
    if [ "$c" = png ] || [ "$c" = optipng ]; then
      # zopflipng and optipng start from a PNG; writing it is not part of the timed encode.
      set_cmd "$c" enc "$tmp/in.png" "$coded"
      "$drv" png-encode "$img" "$tmp/in.png" >"$tmp/enc.log" 2>&1 || cmd=(false)
    fi
    if [ "${cmd[0]}" != false ] && run_timed enc "${cmd[@]}" && [ -s "$coded" ]; then
      ew=$t_wall eu=$t_user es=$t_sys er=$t_rss
      bytes=$(wc -c <"$coded")
      bpp=$(awk -v b="$bytes" -v p=$((width * height)) 'BEGIN { printf "%.4f", 8 * b / p }')
      set_cmd "$c" dec "$coded" "$decoded"
      if run_timed dec "${cmd[@]}"; then
        dw=$t_wall du=$t_user ds=$t_sys dr=$t_rss
        if "$drv" same "$img" "$decoded" >"$tmp/same.log" 2>&1; then
          rt=identical
        else
          rt="decoded pixels differ"
          keep_failure "$c" "$name" same
        fi
      else
        rt="decode failed"
        keep_failure "$c" "$name" dec
      fi
    else
      rt="encode failed"
      keep_failure "$c" "$name" enc
    fi
    printf '  %-17s %8s bpp  enc %7s s  dec %7s s  %s\n' "$(label "$c")" "$bpp" "$ew" "$dw" "$rt" >&2
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$c" "$name" "$width" "$height" "$bytes" "$bpp" \
      "$ew" "$eu" "$es" "$er" "$dw" "$du" "$ds" "$dr" "$rt" >>"$tsv"
  done
done
[ "$n_images" -gt 0 ] || die "no readable PGM in $dir"

# Per codec: id, label, mean bpp, summed wall times, peak memory of encode and
# decode, round trips.
summary=$tmp/summary.tsv
: >"$summary"
n_kept=$(awk -F '\t' -v c="${codecs[0]}" -v out=" $leave_out " 'NR > 1 && $1 == c && index(out, " " $2 " ") == 0 { k++ } END { print k + 0 }' "$tsv")
[ "$n_kept" -gt 0 ] || die "--leave-out leaves no image"
for c in "${codecs[@]}"; do
  awk -F '\t' -v c="$c" -v label="$(label "$c")" -v n="$n_kept" -v out=" $leave_out " '
    $1 == c && index(out, " " $2 " ") == 0 {
      if ($5 != "-") { coded++; bpp += $6; enc += $7; if ($10 + 0 > erss + 0) erss = $10 }
      if ($11 != "-") { decoded++; dec += $11; if ($14 + 0 > drss + 0) drss = $14 }
      if ($15 == "identical") same++
    }
    END {
      mean = coded ? sprintf("%.3f", bpp / coded) : "-"
      if (coded < n && coded) mean = mean " (" coded " of " n ")"
      rt = same == n ? "all identical" : sprintf("%d of %d identical", same, n)
      printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", c, label, mean,
        coded ? sprintf("%.2f", enc) : "-", decoded ? sprintf("%.2f", dec) : "-",
        coded ? sprintf("%.1f", erss / 1024) : "-", decoded ? sprintf("%.1f", drss / 1024) : "-", rt
    }' "$tsv" >>"$summary"
done

# The plot: mean bpp against encode time per megapixel (summed wall time over
# the images' pixels), one line per family of settings (vexa's effort levels,
# JPEG XL's efforts, WebP's z), single marks for the others; only the settings
# that reproduced every image. Writes gnuplot data blocks, one per family, each
# in order of time, with the short name of each setting for its label.
family_of() {
  case $1 in
    vexa-*) echo "vexa levels" ;; vexa) echo "encvexa defaults" ;; jxl-*) echo "JPEG XL -e" ;;
    webp*) echo "WebP lossless -z" ;; *) label "$1" ;;
  esac
}
short_of() {
  case $1 in
    vexa-*) echo "-${1#vexa-}" ;; jxl-e*) echo "e${1#jxl-e}" ;; webp-z*) echo "z${1#webp-z}" ;; webp) echo z9 ;;
    *) echo "" ;;
  esac
}
# A fourth column for the rows of one family in order of time: 1 to label the
# point above, -1 below. Alternating keeps close neighbours' labels apart;
# a point close in time to the one before and well below it (a steep step)
# takes its label below and that one's above, so the two do not meet.
side_of_labels() {
  awk -F '\t' -v OFS='\t' '
    { t[NR] = $1; b[NR] = $2; s[NR] = $3 }
    END {
      side = -1
      for (i = 1; i <= NR; ++i) {
        side = -side
        if (i > 1 && log(t[i] / t[i - 1]) / log(10) < 0.15 && b[i - 1] - b[i] > 0.02) { up[i - 1] = 1; side = -1 }
        up[i] = side
      }
      for (i = 1; i <= NR; ++i) print t[i], b[i], s[i], up[i]
    }'
}
plot_blocks() {
  local fam rows blocks=0
  : >"$tmp/families"
  for c in "${codecs[@]}"; do
    fam=$(family_of "$c")
    grep -qxF "$fam" "$tmp/families" || echo "$fam" >>"$tmp/families"
  done
  while IFS= read -r fam; do
    rows=$(for c in "${codecs[@]}"; do
      [ "$(family_of "$c")" = "$fam" ] || continue
      awk -F '\t' -v c="$c" -v mp="$megapixels" -v s="$(short_of "$c")" \
        '$1 == c && $8 == "all identical" { t = $4 / mp; if (t < 0.001) t = 0.001; printf "%g\t%s\t%s\n", t, $3 + 0, s }' "$summary"
    done | sort -g | side_of_labels)
    [ -n "$rows" ] || continue
    [ $blocks -eq 0 ] || printf '\n\n'
    printf '"%s"\n%s\n' "$fam" "$rows"
    blocks=$((blocks + 1))
  done <"$tmp/families"
  echo "$blocks" >"$tmp/blocks"
}

pixels_total=$(awk -F '\t' -v c="${codecs[0]}" '$1 == c { s += $3 * $4 } END { print s }' "$tsv")
kept_pixels=$(awk -F '\t' -v c="${codecs[0]}" -v out=" $leave_out " '$1 == c && index(out, " " $2 " ") == 0 { s += $3 * $4 } END { print s }' "$tsv")
megapixels=$(awk -v p="$kept_pixels" 'BEGIN { printf "%.6f", p / 1e6 }')

if ! have gnuplot; then
  note "no plot: gnuplot not found (Debian package gnuplot-nox)"
else
  plot_blocks >"$tmp/plot.dat"
  left_out=$(awk -F '\t' '$8 != "all identical" { printf "%s%s", sep, $2; sep = ", " }' "$summary")
  [ -z "$left_out" ] || note "not in the plot, as not every image came back identical: $left_out"
  blocks=$(cat "$tmp/blocks")
  # The range that matters: from the smallest mean to 30 % above it (the
  # everyday codecs' settings); those beyond, the fastest settings of one
  # peer, are named in a note instead of squeezing the rest.
  read -r y_low y_high < <(awk -F '\t' 'NF >= 2 && $2 + 0 > 0 { v = $2 + 0; if (lo == "" || v < lo) lo = v }
    END { printf "%.3f %.3f\n", lo * 0.98, lo * 1.3 }' "$tmp/plot.dat")
  above=$(awk -F '\t' -v hi="$y_high" '$8 == "all identical" && $3 + 0 > hi + 0 { printf "%s%s (%.3f bpp)", sep, $2, $3; sep = ", " }' "$summary")
  [ -z "$above" ] || note "above the plot's range: $above"
  if [ "$blocks" -gt 0 ]; then
    terminal="pngcairo size 1000,650 font 'DejaVu Sans,12'"
    gnuplot -e "set terminal pngcairo" >/dev/null 2>&1 || terminal="png size 1000,650"
    title=$(printf '%s' "Lossless coding of $n_kept images in $(basename "$dir")${leave_out:+ (all but $leave_out)}" | tr -d "'\"\\\\")
    gnuplot >"$tmp/gnuplot.log" 2>&1 <<EOF || note "no plot: gnuplot failed ($(head -n 1 "$tmp/gnuplot.log"))"
set terminal $terminal
set output '$png'
set termoption noenhanced
set datafile separator "\t"
set title '$title'
set xlabel 'encode time per megapixel, wall seconds${pin:+ on one processor} (log scale)'
set ylabel 'mean bits per pixel'
set logscale x
set grid xtics mxtics ytics
set key outside right top
set offsets graph 0.05, graph 0.05, 0, 0
set yrange [$y_low:$y_high]
plot for [i=0:$((blocks - 1))] '$tmp/plot.dat' index i using 1:2 with linespoints lw 2 pt 7 ps 1.2 title columnheader(1), \\
     for [i=0:$((blocks - 1))] '$tmp/plot.dat' index i using 1:2:(\$4 > 0 ? stringcolumn(3) : "") with labels offset 0.6,0.8 left notitle, \\
     for [i=0:$((blocks - 1))] '$tmp/plot.dat' index i using 1:2:(\$4 < 0 ? stringcolumn(3) : "") with labels offset 0.6,-0.9 left notitle
EOF
  fi
fi

version_of() {
  local pkg
  pkg=$(package_of "$1")
  [ -n "$pkg" ] && have dpkg-query && dpkg-query -W -f '${Version}' "$pkg" 2>/dev/null || echo "?"
}

vexa_version() {
  git -C "$root" rev-parse --short HEAD 2>/dev/null || { echo "?"; return; }
  [ -z "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ] || echo "(with uncommitted changes)"
}

command_line() {
  [ -z "$deep" ] || ! deep_command_line "$1" || return 0  # deep
  local t=
  [ -z "$threads" ] || t=" --num_threads=$threads"
  case $1 in
    vexa) echo "\`${threads:+VEXA_THREADS=$threads }build/encvexa in.pgm out.vx\`, \`${threads:+VEXA_THREADS=$threads }build/decvexa out.vx dec.pgm\`" ;;
    vexa-*) echo "\`${threads:+VEXA_THREADS=$threads }build/level_encode -e ${1#vexa-} in.pgm out.vx\` (bench/level_encode.cpp, the library at effort ${1#vexa-}), decoded by decvexa" ;;
    jxl-e*) echo "\`cjxl in.pgm out.jxl -q 100 -e ${1#jxl-e}${jxl_threads[*]:+ ${jxl_threads[*]}}\`, \`djxl out.jxl dec.pgm${jxl_threads[*]:+ ${jxl_threads[*]}}\`" ;;
    webp-z*) echo "\`cwebp -lossless -z ${1#webp-z} in.pgm -o out.webp\`, \`dwebp out.webp -ppm -o dec.ppm\`" ;;
    webp) echo "\`cwebp -lossless -z 9 in.pgm -o out.webp\`, \`dwebp out.webp -ppm -o dec.ppm\`" ;;
    j2k) echo "\`opj_compress -i in.pgm -o out.j2k\`, \`opj_decompress -i out.j2k -o dec.pgm\`" ;;
    png) echo "\`zopflipng -m in.png out.png\` on a plain PNG of the image (not timed), decoded by \`jpegls_driver png-decode\` (zlib)" ;;
    optipng) echo "\`optipng -o2 -out out.png in.png\` on a plain PNG of the image (not timed), the everyday PNG, decoded by \`jpegls_driver png-decode\` (zlib)" ;;
    jpegls) echo "\`jpegls_driver jls-encode in.pgm out.jls\`, \`jpegls_driver jls-decode out.jls dec.pgm\` (bench/jpegls_driver.cpp)" ;;
  esac
}

if [ -n "$threads" ]; then
  thread_note="--threads $threads: vexa with VEXA_THREADS=$threads, JPEG XL with ${jxl_threads[*]}; the others single-threaded as by default."
elif [ -n "${VEXA_THREADS-}" ]; then
  thread_note="vexa with VEXA_THREADS=$VEXA_THREADS from the environment; JPEG XL with its default (all cores); the others single-threaded as by default."
else
  thread_note="Default threads: vexa as built, JPEG XL with its default (all cores); the others single-threaded as by default. Use --threads 1 to compare single-threaded."
fi

{
  echo "# Lossless codecs on $dir"
  echo
  [ -z "$deep" ] || echo "Deep samples: maxval up to $deep_maxval; each peer fed a form it codes losslessly (see Codecs), every round trip checked on the sample values."  # deep
  echo "$n_images images, $pixels_total pixels; $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc 2>/dev/null || echo '?') cores" \
    "($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1))."
  echo "$thread_note${pin:+ Every encoder and decoder pinned to processor $pin.}"
  [ -z "$leave_out" ] || echo "Means, encode and decode seconds, the plot and the level table leave out: $leave_out ($n_kept images, $kept_pixels pixels kept)."
  echo
  echo "| codec | mean bpp | encode s | decode s | peak MB encode | peak MB decode | round trip |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | --- |"
  awk -F '\t' '{ printf "| %s | %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7, $8 }' "$summary"
  echo
  echo "bpp = 8 x file bytes / pixels per image; the mean is over the images. Encode and decode seconds are wall time"
  echo "summed over the images; peak MB is the largest maximum resident set size of one run (GNU time, %e and %M)."
  echo
  if grep -q '^vexa-' "$summary"; then
    echo "## vexa's effort levels against the peers' settings"
    echo
    echo "Each level beside the settings of the other codecs that it beats: a larger mean bpp in at least the"
    echo "level's encode time."
    echo
    echo "| level | mean bpp | encode s per MP | peak MB | beats |"
    echo "| --- | ---: | ---: | ---: | --- |"
    awk -F '\t' -v mp="$megapixels" '
      { n++; id[n] = $1; lab[n] = $2; bpp[n] = $3 + 0; t[n] = $4 / mp; mem[n] = $6; ok[n] = $8 == "all identical" }
      END {
        for (i = 1; i <= n; i++) {
          if (id[i] !~ /^vexa-/ || !ok[i]) continue
          beats = ""
          for (j = 1; j <= n; j++)
            if (id[j] !~ /^vexa/ && ok[j] && bpp[j] > bpp[i] && t[j] >= t[i]) beats = beats (beats == "" ? "" : ", ") lab[j]
          printf "| %s | %.3f | %.3f | %s | %s |\n", lab[i], bpp[i], t[i], mem[i], beats == "" ? "-" : beats
        }
      }' "$summary"
    echo
  fi
  echo "## Bits per pixel per image"
  echo
  awk -F '\t' -v order="${codecs[*]}" -v summary="$summary" '
    BEGIN {
      nc = split(order, codec, " ")
      while ((getline line < summary) > 0) { split(line, f, "\t"); label[f[1]] = f[2]; mean[f[1]] = f[3] }
    }
    NR > 1 {
      if (!($2 in seen)) { seen[$2] = 1; img[++ni] = $2; size[$2] = $3 "x" $4 }
      bpp[$1, $2] = $6
    }
    END {
      printf "| image | size |"; for (i = 1; i <= nc; i++) printf " %s |", label[codec[i]]; printf "\n"
      printf "| --- | --- |"; for (i = 1; i <= nc; i++) printf " ---: |"; printf "\n"
      for (j = 1; j <= ni; j++) {
        best = ""
        for (i = 1; i <= nc; i++) { v = bpp[codec[i], img[j]]; if (v != "-" && (best == "" || v + 0 < best + 0)) best = v }
        printf "| %s | %s |", img[j], size[img[j]]
        for (i = 1; i <= nc; i++) {
          v = bpp[codec[i], img[j]]
          if (v == "-") fmt = " %s |"; else if (v + 0 == best + 0) fmt = " **%.3f** |"; else fmt = " %.3f |"
          printf fmt, v
        }
        printf "\n"
      }
      printf "| mean | |"; for (i = 1; i <= nc; i++) printf " %s |", mean[codec[i]]; printf "\n"
    }' "$tsv"
  echo
  echo "Smallest per image in bold. Raw numbers per image and codec (also processor seconds): compare.tsv."
  echo
  echo "## Codecs"
  echo
  for c in "${codecs[@]}"; do
    if [[ $c == vexa* ]]; then v="commit $(vexa_version | tr '\n' ' ' | sed 's/ $//')"; else v="Debian $(package_of "$c") $(version_of "$c")"; fi
    echo "- $(label "$c") ($v): $(command_line "$c")"
  done
  if [ ${#notes[@]} -gt 0 ]; then
    echo
    echo "## Notes"
    echo
    for n in "${notes[@]}"; do echo "- $n"; done
  fi
} >"$md"

cat "$md"
echo >&2
echo "wrote $md, $tsv$([ -f "$png" ] && echo ", $png")" >&2
if [ -n "$vexa_failed" ]; then
  echo "compare.sh: vexa failed on an image, see the notes and $faildir" >&2
  exit 1
fi
