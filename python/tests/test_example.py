"""The example program runs and says the image came back."""
import os
import subprocess
import sys

import vexa
from conftest import REPOSITORY


def test_example_runs():
    package_parent = os.path.dirname(os.path.dirname(vexa.__file__))
    done = subprocess.run([sys.executable, str(REPOSITORY / "examples" / "encode_decode.py")],
                          env=dict(os.environ, PYTHONPATH=package_parent), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "decoded image is identical, directly and through Pillow" in done.stdout
