#!/bin/sh
# Builds the Python package from this repository's sources into
# build/python and runs its tests with Debian's interpreter. As root (as in
# CI) the Debian packages the tests need are installed when missing; otherwise
# the command that installs them is printed. Usage: python/run_tests.sh [JOBS]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
jobs=${1:-6}

missing=""
need() {  # need MODULE-CHECK DEBIAN-PACKAGE
  if ! "$python" -c "$1" >/dev/null 2>&1; then missing="$missing $2"; fi
}
if [ ! -x "$python" ]; then
  missing="python3"
else
  need "import numpy" python3-numpy
  need "import PIL" python3-pil
  need "import pytest" python3-pytest
  need "import pip" python3-pip
  need "import numcodecs" python3-numcodecs
  need "import zarr" python3-zarr
  need "import dask.array" python3-dask
  need "import distributed" python3-distributed
  need "import entrypoints" python3-entrypoints
  need "import nibabel" python3-nibabel
  need "import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()['include'], 'Python.h')))" python3-dev
fi
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "Installing the Python tests' packages:$missing"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq$missing
  else
    echo "The Python tests need Debian packages that are missing. Install them with:" >&2
    echo "  sudo apt-get install -y$missing" >&2
    exit 1
  fi
fi

build="$root/build/python"
"$python" -c 'import sys; sys.path.insert(0, sys.argv[1]); import vexa_build
vexa_build.build_package(sys.argv[2] + "/lib", sys.argv[2], int(sys.argv[3]))' "$root/python" "$build" "$jobs"
# From build/python, so that `import vexa` is the built package, not the sources.
cd "$build"
PYTHONPATH="$build/lib" VEXA_BUILD_DIR="$build" VEXA_SHARED_LIBRARY="${VEXA_SHARED_LIBRARY:-$root/build/libvexa.so}" \
  "$python" -m pytest -q -p no:cacheprovider "$root/python/tests"
