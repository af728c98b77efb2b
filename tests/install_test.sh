#!/bin/sh
# Installs a build into a scratch prefix and uses it as a client would: the
# installed tree, the header compiled as strict C99 and C++98, the example
# built through pkg-config (shared and fully static) and through
# find_package(vexa) (vexa::vexa and vexa::vexa_static), the installed
# programs' round trip, and the manual pages formatted without warnings.
#
# install_test.sh BUILD_DIR SOURCE_DIR; CMAKE, CC and CXX may name the tools.
set -eu
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
cmake=${CMAKE:-cmake} cc=${CC:-cc} cxx=${CXX:-c++}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() { echo "FAILED: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }

# The library directory is the one GNUInstallDirs chose for this build: lib
# on Debian for any prefix but /usr.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
lib=$prefix/$libdir
for f in bin/encvexa bin/decvexa bin/vexa include/vexa.h "$libdir/libvexa.so.0.7.0" "$libdir/libvexa.a" \
         "$libdir/pkgconfig/vexa.pc" "$libdir/cmake/vexa/vexaConfig.cmake" \
         "$libdir/cmake/vexa/vexaConfigVersion.cmake" \
         share/man/man1/encvexa.1 share/man/man1/decvexa.1 share/man/man1/vexa.1 share/man/man3/vexa.3; do
  test -f "$prefix/$f" || fail "not installed: $f"
done
test "$(readlink "$lib/libvexa.so.0")" = libvexa.so.0.7.0 || fail "libvexa.so.0 link"
test "$(readlink "$lib/libvexa.so")" = libvexa.so.0 || fail "libvexa.so link"
objdump -p "$lib/libvexa.so.0.7.0" | grep -q 'SONAME *libvexa\.so\.0$' || fail "SONAME"
# The shared library exports the C interface only.
if nm -D --defined-only "$lib/libvexa.so.0.7.0" | awk '{print $NF}' | grep -v '^vexa_'; then
  fail "symbols outside vexa_* exported"
fi

# The header on its own, in strict C99 and C++98.
printf '#include <vexa.h>\nint main(void) { return vexa_version() == 0; }\n' >"$tmp/header.c"
"$cc" -std=c99 -pedantic -Werror -Wall -Wextra -I"$prefix/include" -c "$tmp/header.c" -o "$tmp/header_c.o" ||
  fail "vexa.h as C99"
cp "$tmp/header.c" "$tmp/header.cpp"
"$cxx" -std=c++98 -pedantic -Werror -Wall -Wextra -I"$prefix/include" -c "$tmp/header.cpp" -o "$tmp/header_cpp.o" ||
  fail "vexa.h as C++98"

# The version the header declares is the one both packages carry.
version=$(sed -n 's/^#define VEXA_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$prefix/include/vexa.h" | paste -sd.)
grep -q "PACKAGE_VERSION \"$version\"" "$lib/cmake/vexa/vexaConfigVersion.cmake" || fail "CMake package version"

example=$src/examples/encode_decode.c
run_example() {  # run_example NAME PROGRAM: the example must succeed
  "$2" >"$tmp/$1.log" 2>&1 || { cat "$tmp/$1.log"; fail "$1"; }
  grep -q '^decoded image is identical$' "$tmp/$1.log" || fail "$1 output"
}

if command -v pkg-config >/dev/null 2>&1; then
  export PKG_CONFIG_PATH="$lib/pkgconfig"
  test "$(pkg-config --modversion vexa)" = "$version" || fail "pkg-config version"
  test "$(pkg-config --variable=prefix vexa)" = "$prefix" || fail "pkg-config prefix"
  # shellcheck disable=SC2046  # the flags are meant to split
  "$cc" -std=c99 -pedantic -Werror -Wall -Wextra "$example" -o "$tmp/pc_shared" \
        $(pkg-config --cflags --libs vexa) -Wl,-rpath,"$lib" || fail "pkg-config build"
  readelf -d "$tmp/pc_shared" | grep -q 'NEEDED.*\[libvexa\.so\.0\]' || fail "pkg-config build is not linked to libvexa.so.0"
  run_example pkg-config "$tmp/pc_shared"
  # shellcheck disable=SC2046
  "$cc" -std=c99 -static "$example" -o "$tmp/pc_static" $(pkg-config --static --cflags --libs vexa) ||
    fail "pkg-config --static build"
  run_example "pkg-config --static" "$tmp/pc_static"
  unset PKG_CONFIG_PATH
else
  echo "pkg-config not found: the pkg-config builds are skipped"
fi

"$cmake" -S "$src/examples" -B "$tmp/example" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
         -DCMAKE_BUILD_TYPE=Release >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; fail "example configure"; }
grep -qx "vexa_DIR:PATH=$lib/cmake/vexa" "$tmp/example/CMakeCache.txt" || fail "find_package found another vexa"
"$cmake" --build "$tmp/example" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "example build"; }
run_example "find_package vexa::vexa" "$tmp/example/encode_decode"
run_example "find_package vexa::vexa_static" "$tmp/example/encode_decode_static"
readelf -d "$tmp/example/encode_decode_static" | grep -q 'libvexa' && fail "vexa::vexa_static linked the shared library"

# The installed programs.
"$prefix/bin/encvexa" -I 2 "$src/tests/data/moon64.pgm" "$tmp/moon.vx" >/dev/null || fail "installed encvexa"
"$prefix/bin/decvexa" "$tmp/moon.vx" "$tmp/moon.pgm" >/dev/null || fail "installed decvexa"
cmp -s "$src/tests/data/moon64.pgm" "$tmp/moon.pgm" || fail "installed programs' round trip"

# The manual pages carry the library's version and quote the programs' usage
# as they print it; they format without a warning.
man=$prefix/share/man
for page in "$man/man1/encvexa.1" "$man/man1/decvexa.1" "$man/man1/vexa.1" "$man/man3/vexa.3"; do
  grep -q "^\.TH .* \"vexa $version\"" "$page" || fail "version in $(basename "$page")"
done
for program in encvexa decvexa; do
  sed -n '/^Run without arguments,/,/^\.fi$/p' "$man/man1/$program.1" | sed '1,/^\.nf$/d;$d' | sed 's/\\-/-/g' \
    >"$tmp/$program.usage.man"
  "$prefix/bin/$program" >"$tmp/$program.usage" || fail "$program usage status"
  cmp -s "$tmp/$program.usage" "$tmp/$program.usage.man" || {
    diff "$tmp/$program.usage" "$tmp/$program.usage.man"; fail "usage quoted in $program.1"; }
done
if command -v groff >/dev/null 2>&1; then
  for page in "$man/man1/encvexa.1" "$man/man1/decvexa.1" "$man/man1/vexa.1" "$man/man3/vexa.3"; do
    if ! groff -man -Tutf8 -ww -z "$page" 2>"$tmp/groff.log" || test -s "$tmp/groff.log"; then
      cat "$tmp/groff.log"; fail "formatting $(basename "$page")"
    fi
  done
else
  echo "groff not found: the manual pages are not formatted"
fi
echo "installed, linked and ran: all good"
