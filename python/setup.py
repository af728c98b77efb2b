"""Builds vexa._vexa with libvexa linked in statically.

The library is compiled from the repository this directory belongs to (its
src/ and include/ one level up, or the tree named by VEXA_SOURCE_DIR), with the
flags the library's own build uses, so the extension needs nothing installed
beside it and writes the same bytes as the C library. VEXA_STATIC_LIBRARY=path
links an already built libvexa.a (position-independent, as the CMake build
makes it) instead of compiling the sources again.
"""
import glob
import os
import sys
from concurrent.futures import ThreadPoolExecutor

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.environ.get("VEXA_SOURCE_DIR", os.path.join(HERE, "..")))
if not os.path.isfile(os.path.join(ROOT, "include", "vexa.h")):
    sys.exit(f"vexa: the library's sources were not found in {ROOT}; build from the repository's "
             "python/ directory, or set VEXA_SOURCE_DIR to the repository")

# The decoder rebuilds the encoder's model frequencies bit for bit: no
# contraction of multiply-add, no fast-math, no host-specific instructions.
CXX_FLAGS = ["-std=c++20", "-O2", "-ffp-contract=off", "-fno-fast-math", "-fvisibility=hidden",
             "-fvisibility-inlines-hidden", "-pthread"]

library = os.environ.get("VEXA_STATIC_LIBRARY")
# Paths relative to this directory, as setup() wants them.
sources = ["src/vexa_module.cpp"]
extra_objects = []
if library:
    extra_objects.append(os.path.abspath(library))
else:
    for part in ("common", "format", "encoder", "decoder"):
        found = sorted(glob.glob(os.path.join(ROOT, "src", part, "*.cpp")))
        sources += [os.path.relpath(p, HERE).replace(os.sep, "/") for p in found]


# Compiler processes at once for the library's files (VEXA_BUILD_JOBS).
JOBS = int(os.environ.get("VEXA_BUILD_JOBS") or min(6, os.cpu_count() or 1))


class BuildExt(build_ext):
    """build_ext that compiles the extension's files in parallel and drops the
    flags of Python's own build that do not suit the library."""

    def build_extensions(self):
        compiler = self.compiler
        for attr in ("compiler_so", "compiler", "compiler_cxx"):
            cmd = getattr(compiler, attr, None)
            if cmd:
                setattr(compiler, attr, [a for a in cmd if a not in ("-Wstrict-prototypes", "-ffast-math")])

        def compile_in_parallel(sources, output_dir=None, macros=None, include_dirs=None, debug=0,
                                extra_preargs=None, extra_postargs=None, depends=None):
            macros, objects, extra_postargs, pp_opts, build = compiler._setup_compile(
                output_dir, macros, include_dirs, sources, depends, extra_postargs)
            cc_args = compiler._get_cc_args(pp_opts, debug, extra_preargs)

            def compile_one(obj):
                src, ext = build[obj]
                compiler._compile(obj, src, ext, cc_args, extra_postargs, pp_opts)

            with ThreadPoolExecutor(JOBS) as pool:
                list(pool.map(compile_one, [obj for obj in objects if obj in build]))
            return objects

        compiler.compile = compile_in_parallel
        super().build_extensions()


setup(
    packages=["vexa"],
    package_data={"vexa": ["*.pyi", "py.typed"]},
    ext_modules=[Extension(
        "vexa._vexa",
        sources=sources,
        include_dirs=[os.path.join(ROOT, "include"), os.path.join(ROOT, "src")],
        extra_compile_args=CXX_FLAGS,
        extra_link_args=["-pthread"],
        extra_objects=extra_objects,
        # A changed header rebuilds the extension.
        depends=sorted(glob.glob(os.path.join(ROOT, "src", "*", "*.h"))) + [os.path.join(ROOT, "include", "vexa.h")],
        language="c++",
    )],
    cmdclass={"build_ext": BuildExt},
)
