"""The package's build: vexa._vexa compiled with libvexa inside it.

A PEP 517 build backend that needs nothing but Python's headers and a C++20
compiler: no setuptools, no wheel package, no download. So

    pip install ./python

works offline in any environment, a bare virtual environment included (pip's
build isolation has nothing to fetch). The library is compiled from the
repository this directory belongs to (src/ and include/ one level up, or the
tree named by VEXA_SOURCE_DIR) with the flags of the library's own build, so
the extension writes the same bytes as the C library and needs nothing
installed beside it. The version is include/vexa.h's, and the layers, the C++
standard and the compile options are cmake/library.txt's, which CMake reads
too; the module itself sees include/vexa.h alone. CXX names the compiler (default: Python's, else c++),
VEXA_BUILD_JOBS the compiler processes at once (default: up to 6), and
VEXA_BUILD_DIR a folder that keeps the objects from one build to the next
(default: a temporary one).

make test uses build_package() to build the package into a directory.
"""
import base64
import glob
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile
from concurrent.futures import ThreadPoolExecutor

NAME = "vexa"
HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_FILES = ["__init__.py", "__init__.pyi", "pillow.py", "pillow.pyi", "numcodecs.py", "numcodecs.pyi", "py.typed"]
# The entry points of the installed package (as pyproject.toml declares them):
# numcodecs finds the codec without an import of vexa.
ENTRY_POINTS = "[numcodecs.codecs]\nvexa = vexa.numcodecs:Vexa\n"
# What an extension module needs beyond the library's own options.
EXTENSION_FLAGS = ["-fPIC", "-fvisibility=hidden", "-fvisibility-inlines-hidden", "-pthread"]


def repository():
    root = os.path.abspath(os.environ.get("VEXA_SOURCE_DIR") or os.path.join(HERE, ".."))
    if not os.path.isfile(os.path.join(root, "include", "vexa.h")):
        raise RuntimeError("vexa: the library's sources were not found in %s; build from the repository's "
                           "python/ directory, or set VEXA_SOURCE_DIR to the repository" % root)
    return root


def version():
    """MAJOR.MINOR.PATCH of include/vexa.h."""
    parts = {}
    with open(os.path.join(repository(), "include", "vexa.h")) as header:
        for line in header:
            match = re.match(r"#define VEXA_VERSION_(MAJOR|MINOR|PATCH) (\d+)$", line.strip())
            if match:
                parts[match.group(1)] = match.group(2)
    return "%s.%s.%s" % (parts["MAJOR"], parts["MINOR"], parts["PATCH"])


def library_build():
    """The layers (their src/ folders, lowest first) and the compile options
    of cmake/library.txt."""
    layers, flags = [], []
    with open(os.path.join(repository(), "cmake", "library.txt")) as settings:
        for line in settings:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            kind, rest = words[0], words[1:]
            if kind == "layer":
                layers.append(rest[0])
            elif kind == "standard":
                flags.append("-std=c++" + rest[0])
            elif kind in ("flag", "release"):
                flags += rest
            else:
                raise RuntimeError("vexa: cmake/library.txt: unknown line %r" % line)
    return layers, flags


def compiler():
    named = os.environ.get("CXX") or sysconfig.get_config_var("CXX") or "c++"
    return shlex.split(named)


def link_flags():
    if sys.platform == "darwin":
        return ["-bundle", "-undefined", "dynamic_lookup", "-pthread"]
    return ["-shared", "-pthread"]


def extension_name():
    return "_vexa" + (sysconfig.get_config_var("EXT_SUFFIX") or ".so")


def build_extension(build_dir, jobs=None):
    """Compiles the module and the library's sources into build_dir and links
    them; returns the path of the extension. Objects newer than every source
    and header are kept from an earlier build."""
    root = repository()
    layers, library_flags = library_build()
    module = os.path.join(HERE, "src", "vexa_module.cpp")
    sources = [module]
    for layer in layers:
        sources += sorted(glob.glob(os.path.join(root, "src", layer, "*.cpp")))
    headers = glob.glob(os.path.join(root, "src", "*", "*.h")) + [os.path.join(root, "include", "vexa.h"),
                                                                   os.path.join(root, "cmake", "library.txt")]
    newest_header = max(os.path.getmtime(h) for h in headers)
    public = ["-I" + os.path.join(root, "include")]
    python = ["-I" + sysconfig.get_paths()["include"], "-I" + sysconfig.get_paths()["platinclude"]]
    # The library's sources see src/ (the CMake build holds them to their
    # layers); the module sees the public header and Python's alone.
    library = public + ["-I" + os.path.join(root, "src")]
    cxx = compiler()
    os.makedirs(build_dir, exist_ok=True)

    def compile_one(source):
        relative = os.path.relpath(source, root if source.startswith(root + os.sep) else HERE)
        obj = os.path.join(build_dir, "objects", relative.replace(os.sep, "_")[:-len(".cpp")] + ".o")
        if os.path.exists(obj) and os.path.getmtime(obj) >= max(os.path.getmtime(source), newest_header):
            return obj
        os.makedirs(os.path.dirname(obj), exist_ok=True)
        includes = public + python if source == module else library
        command = cxx + library_flags + EXTENSION_FLAGS + includes + ["-c", source, "-o", obj]
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise RuntimeError("vexa: compiling %s failed:\n%s\n%s" % (source, shlex.join(command), done.stdout))
        if done.stdout:
            sys.stderr.write(done.stdout)
        return obj

    jobs = jobs or int(os.environ.get("VEXA_BUILD_JOBS") or min(6, os.cpu_count() or 1))
    with ThreadPoolExecutor(jobs) as pool:
        objects = list(pool.map(compile_one, sources))
    target = os.path.join(build_dir, extension_name())
    command = cxx + objects + link_flags() + ["-o", target]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise RuntimeError("vexa: linking failed:\n%s\n%s" % (shlex.join(command), done.stdout))
    return target


def build_package(target_dir, build_dir, jobs=None):
    """Builds the importable package `vexa` into target_dir/vexa."""
    extension = build_extension(build_dir, jobs)
    package = os.path.join(target_dir, NAME)
    os.makedirs(package, exist_ok=True)
    for name in PACKAGE_FILES:
        shutil.copy2(os.path.join(HERE, NAME, name), os.path.join(package, name))
    shutil.copy2(extension, os.path.join(package, os.path.basename(extension)))
    # The metadata beside it, so that the entry points work from target_dir on sys.path.
    info = os.path.join(target_dir, "%s-%s.dist-info" % (NAME, version()))
    # An earlier version's metadata left in target_dir would declare the
    # entry points twice, and importlib would find either.
    for name in os.listdir(target_dir):
        if name.startswith(NAME + "-") and name.endswith(".dist-info") and name != os.path.basename(info):
            shutil.rmtree(os.path.join(target_dir, name))
    os.makedirs(info, exist_ok=True)
    for name, text in (("METADATA", metadata()), ("entry_points.txt", ENTRY_POINTS)):
        with open(os.path.join(info, name), "w") as f:
            f.write(text)
    return package


# PEP 517 hooks.

def wheel_tag():
    version = "%d%d" % sys.version_info[:2]
    abi = "cp" + version + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "") + \
          ("d" if hasattr(sys, "gettotalrefcount") else "")
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "cp%s-%s-%s" % (version, abi, platform)


def metadata():
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n"
            "Summary: Lossless compression of grayscale images: numpy arrays in and out, and a Pillow plugin\n"
            "Requires-Python: >=3.9\nProvides-Extra: numpy\nRequires-Dist: numpy; extra == \"numpy\"\n"
            "Provides-Extra: pillow\nRequires-Dist: Pillow; extra == \"pillow\"\n" % (NAME, version()))


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    tag = wheel_tag()
    info = "%s-%s.dist-info" % (NAME, version())
    wheel_name = "%s-%s-%s.whl" % (NAME, version(), tag)
    with tempfile.TemporaryDirectory() as scratch:
        build_dir = os.environ.get("VEXA_BUILD_DIR") or os.path.join(scratch, "build")
        package = build_package(os.path.join(scratch, "wheel"), build_dir)
        files = [(os.path.join(NAME, name), os.path.join(package, name)) for name in sorted(os.listdir(package))]
        generated = {
            info + "/METADATA": metadata(),
            info + "/entry_points.txt": ENTRY_POINTS,
            info + "/WHEEL": "Wheel-Version: 1.0\nGenerator: vexa_build\nRoot-Is-Purelib: false\nTag: %s\n" % tag,
            info + "/top_level.txt": NAME + "\n",
        }
        record = []
        path = os.path.join(wheel_directory, wheel_name)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
            def add(arcname, data):
                wheel.writestr(arcname, data)
                digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                record.append("%s,sha256=%s,%d" % (arcname, digest, len(data)))

            for arcname, source in files:
                with open(source, "rb") as f:
                    add(arcname.replace(os.sep, "/"), f.read())
            for arcname, text in generated.items():
                add(arcname, text.encode())
            record.append(info + "/RECORD,,")
            wheel.writestr(info + "/RECORD", "\n".join(record) + "\n")
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    # The package is built from the repository's library sources one level
    # up; an archive of python/ alone could not build.
    raise RuntimeError("vexa: build from the repository (pip install ./python); there is no source archive")
