"""pip installs the package from the repository with nothing to download."""
import os
import subprocess
import sys

import pytest

from conftest import REPOSITORY


def test_pip_installs_a_working_package(tmp_path):
    pytest.importorskip("pip")
    # The objects of make test's build are reused, so that only the link runs.
    build_dir = os.environ.get("VEXA_BUILD_DIR")
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    if build_dir:
        env["VEXA_BUILD_DIR"] = build_dir
    site = tmp_path / "site"
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps", "--target", str(site),
                           str(REPOSITORY / "python")], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    check = ("import vexa, vexa.pillow, sys; assert vexa.__file__.startswith(sys.argv[1]); "
             "image = memoryview(bytes(range(48))).cast('B', (6, 8)); "
             "assert bytes(vexa.decode(vexa.encode(image, iterations=1))) == image.tobytes()\n"
             # numcodecs finds the codec through the installed entry point.
             "try:\n    import numcodecs\nexcept ImportError:\n    pass\nelse:\n"
             "    assert type(numcodecs.get_codec({'id': 'vexa'})).__module__ == 'vexa.numcodecs'")
    done = subprocess.run([sys.executable, "-c", check, str(site)], env=dict(os.environ, PYTHONPATH=str(site)),
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in site.iterdir() if not p.name.startswith("__")) == \
        ["vexa", "vexa-0.6.0.dist-info"]
