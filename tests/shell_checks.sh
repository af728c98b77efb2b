# What the whole-program tests share, sourced by them: absolute paths, a
# folder of their own, and the checks with their counts.
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
passed=0 failed=0
check() {  # check NAME COMMAND...: the command must succeed
  name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
fails() {  # fails NAME COMMAND...: the command must exit with status 1
  name=$1; shift
  "$@" >/dev/null 2>&1
  check "$name (exit 1)" test $? -eq 1
}
