#!/bin/sh
# Builds every fuzz target with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, runs each for SECONDS on its saved inputs with a
# memory limit, prints each target's name and libFuzzer's closing lines, and
# fails on any finding (kept in build-fuzz/findings/).
#   fuzz/run.sh [SECONDS] [TARGET...]
set -u
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-"decode library container round_trip image_input"}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

need_packages() {
  echo "fuzz: $1; install Debian's clang and its runtime: apt-get install clang libclang-rt-14-dev" >&2
  exit 1
}
command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1 || need_packages "clang is missing"
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1 ||
  need_packages "clang's libFuzzer and sanitizer runtime are missing"

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_FUZZ=ON >"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
fuzzers=""
for t in $targets; do fuzzers="$fuzzers ${t}_fuzz"; done
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $fuzzers >>"$build.log" 2>&1 || { tail -50 "$build.log"; exit 1; }

mkdir -p "$build/findings"
status=0
for t in $targets; do
  corpus=$build/corpus/$t
  mkdir -p "$corpus"
  echo "== $t"
  # New inputs go to the scratch corpus; the saved ones are read from fuzz/inputs
  # (the library target's also from the decode and container targets' folders).
  saved="$root/fuzz/inputs/$t"
  [ "$t" = library ] && saved="$saved $root/fuzz/inputs/decode $root/fuzz/inputs/container"
  # shellcheck disable=SC2086
  "$build/${t}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t-" "$corpus" $saved >"$build/$t.log" 2>&1
  code=$?
  grep -E '^#[0-9]+[[:space:]]+DONE' "$build/$t.log" | tail -1
  grep -E '^Done [0-9]+ runs' "$build/$t.log" | tail -1
  if [ $code -ne 0 ]; then
    status=1
    echo "FINDING in $t (exit $code):"
    grep -E 'ERROR|SUMMARY|runtime error|artifact' "$build/$t.log" | head -20
  fi
done
[ $status -eq 0 ] && echo "fuzz: no findings in $seconds s per target"
exit $status
