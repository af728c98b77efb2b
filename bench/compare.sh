#!/bin/bash
# Compares vexa with the other lossless codecs installed here on every PGM of a
# folder: each image is encoded and decoded by each codec under GNU time, the
# decoded pixels are checked against the original, and the rates, wall times
# and peak memory go to a Markdown report, a TSV of the raw numbers and a plot.
# See bench/README.md.
set -eu
export LC_ALL=C

usage() {
  cat <<'EOF'
usage: bench/compare.sh [options] DIR
  --threads N     run vexa with VEXA_THREADS=N and cjxl/djxl with --num_threads=N
                  (default: vexa gets the environment as it is, JPEG XL its own default)
  --out DIR       output folder (default: $COMPARE_OUT, else build/compare in the repository)
  --codecs LIST   comma-separated subset of: vexa,jxl-e7,jxl-e9,webp,j2k,png,jpegls
  -h, --help      this text
Writes compare.md, compare.tsv and compare.png to the output folder and prints compare.md.
EOF
}

die() {
  echo "compare.sh: $*" >&2
  exit 2
}

root=$(cd "$(dirname "$0")/.." && pwd)
all_codecs="vexa jxl-e7 jxl-e9 webp j2k png jpegls"
threads=
out=${COMPARE_OUT:-$root/build/compare}
selected=$all_codecs
dir=

while [ $# -gt 0 ]; do
  case $1 in
    --threads) [ $# -ge 2 ] || die "--threads needs a number"; threads=$2; shift 2 ;;
    --threads=*) threads=${1#*=}; shift ;;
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
for c in $selected; do
  case " $all_codecs " in *" $c "*) ;; *) die "unknown codec '$c' (known: $all_codecs)" ;; esac
done

[ -x /usr/bin/time ] || die "GNU time is needed at /usr/bin/time for the times and memory (Debian package time)"
enc=$root/build/encvexa
dec=$root/build/decvexa
case " $selected " in
  *" vexa "*)
    if [ ! -x "$enc" ] || [ ! -x "$dec" ]; then
      die "vexa is not built: $enc and $dec are needed (run make in $root)"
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

have() { command -v "$1" >/dev/null 2>&1; }

label() {
  case $1 in
    vexa) echo "vexa" ;;
    jxl-e7) echo "JPEG XL e7" ;;
    jxl-e9) echo "JPEG XL e9" ;;
    webp) echo "WebP z9" ;;
    j2k) echo "JPEG 2000" ;;
    png) echo "PNG (zopflipng)" ;;
    jpegls) echo "JPEG-LS (CharLS)" ;;
  esac
}

# Empty when the codec can run here, else why not.
missing() {
  case $1 in
    vexa) ;;
    jxl-*) have cjxl && have djxl || echo "cjxl/djxl not found (Debian package libjxl-tools)" ;;
    webp) have cwebp && have dwebp || echo "cwebp/dwebp not found (Debian package webp)" ;;
    j2k) have opj_compress && have opj_decompress || echo "opj_compress/opj_decompress not found (Debian package libopenjp2-tools)" ;;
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
    jxl-*) echo libjxl-tools ;; webp) echo webp ;; j2k) echo libopenjp2-tools ;;
    png) echo zopfli ;; jpegls) echo libcharls-dev ;;
  esac
}

codecs=()
for c in $selected; do
  why=$(missing "$c")
  if [ -n "$why" ]; then note "$(label "$c"): skipped, $why"; else codecs+=("$c"); fi
done
[ ${#codecs[@]} -gt 0 ] || die "no codec to run"

vexa_env=()
[ -z "$threads" ] || vexa_env=(env "VEXA_THREADS=$threads")
jxl_threads=()
[ -z "$threads" ] || jxl_threads=("--num_threads=$threads")

coded_ext() {
  case $1 in vexa) echo vx ;; jxl-*) echo jxl ;; webp) echo webp ;; j2k) echo j2k ;; png) echo png ;; jpegls) echo jls ;; esac
}
# dwebp writes gray as colour (PPM); the comparison accepts equal channels.
decoded_ext() {
  case $1 in webp) echo ppm ;; *) echo pgm ;; esac
}

# Sets cmd to the command line of codec $1, phase enc or dec, from $3 to $4.
set_cmd() {
  case $1.$2 in
    vexa.enc) cmd=(${vexa_env[@]+"${vexa_env[@]}"} "$enc" "$3" "$4") ;;
    vexa.dec) cmd=(${vexa_env[@]+"${vexa_env[@]}"} "$dec" "$3" "$4") ;;
    jxl-e7.enc) cmd=(cjxl "$3" "$4" -q 100 -e 7 ${jxl_threads[@]+"${jxl_threads[@]}"}) ;;
    jxl-e9.enc) cmd=(cjxl "$3" "$4" -q 100 -e 9 ${jxl_threads[@]+"${jxl_threads[@]}"}) ;;
    jxl-*.dec) cmd=(djxl "$3" "$4" ${jxl_threads[@]+"${jxl_threads[@]}"}) ;;
    webp.enc) cmd=(cwebp -quiet -lossless -z 9 "$3" -o "$4") ;;
    webp.dec) cmd=(dwebp -quiet "$3" -ppm -o "$4") ;;
    j2k.enc) cmd=(opj_compress -i "$3" -o "$4") ;;
    j2k.dec) cmd=(opj_decompress -i "$3" -o "$4") ;;
    png.enc) cmd=(zopflipng -m -y "$3" "$4") ;;
    png.dec) cmd=("$drv" png-decode "$3" "$4") ;;
    jpegls.enc) cmd=("$drv" jls-encode "$3" "$4") ;;
    jpegls.dec) cmd=("$drv" jls-decode "$3" "$4") ;;
  esac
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
    rm -f "$tmp"/in.png "$tmp"/coded.* "$tmp"/decoded.*
    coded=$tmp/coded.$(coded_ext "$c")
    decoded=$tmp/decoded.$(decoded_ext "$c")
    bytes=- bpp=- ew=- eu=- es=- er=- dw=- du=- ds=- dr=-
    set_cmd "$c" enc "$img" "$coded"
    if [ "$c" = png ]; then
      # zopflipng starts from a PNG; writing it is not part of the timed encode.
      set_cmd png enc "$tmp/in.png" "$coded"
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
for c in "${codecs[@]}"; do
  awk -F '\t' -v c="$c" -v label="$(label "$c")" -v n="$n_images" '
    $1 == c {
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

# The plot: mean bpp against total encode time, one labelled mark per codec
# that reproduced every image. Times under the 0.01 s resolution of GNU time
# are drawn at 0.01 s.
plot_points() {
  awk -F '\t' '$8 == "all identical" {
      t = $4 + 0; lab = $2
      if (t < 0.01) { t = 0.01; lab = lab " (<0.01 s)" }
      printf "%s\t%s\t%s\t%d\n", lab, t, $3 + 0, $1 == "vexa" ? 2 : 1
    }' "$summary"
}

# Reads the points (label, x, y, colour) and sets the axis ranges so that the
# labels fit, then puts each label right of its mark, above or below it or
# further off, at the first place that overlaps no other label or mark.
# Writes the points with the label positions added, and the gnuplot ranges.
place_labels() {  # place_labels POINTS OUT RANGES
  awk -F '\t' -v out="$2" -v ranges="$3" '
    function log10(v) { return log(v) / log(10) }
    function overlaps(x0, x1, y0, y1,   k) {
      for (k = 1; k <= nb; k++)
        if (x0 < bx1[k] && bx0[k] < x1 && y0 < by1[k] && by0[k] < y1) return 1
      return 0
    }
    {
      n++; lab[n] = $1; lx[n] = log10($2); y[n] = $3; col[n] = $4
      if (n == 1 || lx[n] < xmin) xmin = lx[n]; if (n == 1 || lx[n] > xmax) xmax = lx[n]
      if (n == 1 || y[n] < ymin) ymin = y[n]; if (n == 1 || y[n] > ymax) ymax = y[n]
      if (length($1) > lmax) lmax = length($1)
    }
    END {
      if (xmax - xmin < 1) { c = (xmin + xmax) / 2; xmin = c - 0.5; xmax = c + 0.5 }
      if (ymax - ymin < 0.2) { c = (ymin + ymax) / 2; ymin = c - 0.1; ymax = c + 0.1 }
      # Plot area about 885 x 535 pixels, a character about 8.3 x 16 pixels.
      denom = 1 - 0.08 - lmax * 8.3 / 885; if (denom < 0.4) denom = 0.4
      dx = (xmax - xmin) / denom; x0 = xmin - 0.05 * dx
      dy = (ymax - ymin) / 0.7; y0 = ymin - 0.15 * dy
      cw = dx * 8.3 / 885; ch = dy * 16 / 535
      printf "set xrange [%g:%g]\nset yrange [%g:%g]\n", 10 ^ x0, 10 ^ (x0 + dx), y0, y0 + dy > ranges
      for (i = 1; i <= n; i++) {  # the marks themselves
        nb++; bx0[nb] = lx[i] - 0.8 * cw; bx1[nb] = lx[i] + 0.8 * cw; by0[nb] = y[i] - 0.4 * ch; by1[nb] = y[i] + 0.4 * ch
      }
      split("0.75 -0.75 1.9 -1.9 3 -3", shift, " ")
      for (i = 1; i <= n; i++) {
        w = length(lab[i]) * cw
        for (s = 1; s <= 6; s++) {
          ly = y[i] + shift[s] * ch
          if (!overlaps(lx[i] + cw, lx[i] + cw + w, ly - 0.5 * ch, ly + 0.5 * ch)) break
        }
        if (s > 6) ly = y[i] + shift[1] * ch
        nb++; bx0[nb] = lx[i] + cw; bx1[nb] = lx[i] + cw + w; by0[nb] = ly - 0.5 * ch; by1[nb] = ly + 0.5 * ch
        printf "%s\t%g\t%g\t%d\t%g\t%g\n", lab[i], 10 ^ lx[i], y[i], col[i], 10 ^ (lx[i] + cw), ly > out
      }
    }' "$1"
}

if ! have gnuplot; then
  note "no plot: gnuplot not found (Debian package gnuplot-nox)"
else
  plot_points >"$tmp/points.tsv"
  left_out=$(awk -F '\t' '$8 != "all identical" { printf "%s%s", sep, $2; sep = ", " }' "$summary")
  [ -z "$left_out" ] || note "not in the plot, as not every image came back identical: $left_out"
  if [ -s "$tmp/points.tsv" ]; then
    place_labels "$tmp/points.tsv" "$tmp/plot.tsv" "$tmp/ranges.gp"
    terminal="pngcairo size 1000,650 font 'DejaVu Sans,12'"
    gnuplot -e "set terminal pngcairo" >/dev/null 2>&1 || terminal="png size 1000,650"
    title=$(printf '%s' "Lossless coding of $n_images images in $(basename "$dir")" | tr -d "'\"\\\\")
    gnuplot >"$tmp/gnuplot.log" 2>&1 <<EOF || note "no plot: gnuplot failed ($(head -n 1 "$tmp/gnuplot.log"))"
set terminal $terminal
set output '$png'
set termoption noenhanced
set datafile separator "\t"
set title '$title'
set xlabel 'total encode time, wall seconds (log scale)'
set ylabel 'mean bits per pixel'
set logscale x
set grid xtics mxtics ytics
set key off
load '$tmp/ranges.gp'
set linetype 1 lc rgb '#1f5fa8'
set linetype 2 lc rgb '#c0392b'
plot '$tmp/plot.tsv' using 2:3:4 with points lc variable pt 7 ps 1.8, \
     '' using 5:6:1 with labels left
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
  local t=
  [ -z "$threads" ] || t=" --num_threads=$threads"
  case $1 in
    vexa) echo "\`${threads:+VEXA_THREADS=$threads }build/encvexa in.pgm out.vx\`, \`${threads:+VEXA_THREADS=$threads }build/decvexa out.vx dec.pgm\`" ;;
    jxl-e7) echo "\`cjxl in.pgm out.jxl -q 100 -e 7$t\`, \`djxl out.jxl dec.pgm$t\`" ;;
    jxl-e9) echo "\`cjxl in.pgm out.jxl -q 100 -e 9$t\`, \`djxl out.jxl dec.pgm$t\`" ;;
    webp) echo "\`cwebp -lossless -z 9 in.pgm -o out.webp\`, \`dwebp out.webp -ppm -o dec.ppm\`" ;;
    j2k) echo "\`opj_compress -i in.pgm -o out.j2k\`, \`opj_decompress -i out.j2k -o dec.pgm\`" ;;
    png) echo "\`zopflipng -m in.png out.png\` on a plain PNG of the image (not timed), decoded by \`jpegls_driver png-decode\` (zlib)" ;;
    jpegls) echo "\`jpegls_driver jls-encode in.pgm out.jls\`, \`jpegls_driver jls-decode out.jls dec.pgm\` (bench/jpegls_driver.cpp)" ;;
  esac
}

pixels_total=$(awk -F '\t' -v c="${codecs[0]}" '$1 == c { s += $3 * $4 } END { print s }' "$tsv")
if [ -n "$threads" ]; then
  thread_note="--threads $threads: vexa with VEXA_THREADS=$threads, JPEG XL with --num_threads=$threads; the others single-threaded as by default."
elif [ -n "${VEXA_THREADS-}" ]; then
  thread_note="vexa with VEXA_THREADS=$VEXA_THREADS from the environment; JPEG XL with its default (all cores); the others single-threaded as by default."
else
  thread_note="Default threads: vexa as built, JPEG XL with its default (all cores); the others single-threaded as by default. Use --threads 1 to compare single-threaded."
fi

{
  echo "# Lossless codecs on $dir"
  echo
  echo "$n_images images, $pixels_total pixels; $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc 2>/dev/null || echo '?') cores" \
    "($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1))."
  echo "$thread_note"
  echo
  echo "| codec | mean bpp | encode s | decode s | peak MB encode | peak MB decode | round trip |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | --- |"
  awk -F '\t' '{ printf "| %s | %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7, $8 }' "$summary"
  echo
  echo "bpp = 8 x file bytes / pixels per image; the mean is over the images. Encode and decode seconds are wall time"
  echo "summed over the images; peak MB is the largest maximum resident set size of one run (GNU time, %e and %M)."
  echo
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
    if [ "$c" = vexa ]; then v="commit $(vexa_version | tr '\n' ' ' | sed 's/ $//')"; else v="Debian $(package_of "$c") $(version_of "$c")"; fi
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
