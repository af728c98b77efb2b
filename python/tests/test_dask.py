"""The Dask example on a real scheduler: a LocalCluster of worker processes
it starts itself, or the address of one already running; a folder of PGM
slices or a zarr array in, a zarr array of the vexa codec out (chunks of one
slice or stacks of two), every sample checked; and a failure on the workers
that still ends the run and its cluster."""
import logging
import os
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("zarr")
distributed = pytest.importorskip("distributed")

import vexa  # noqa: E402
from vexa.numcodecs import Vexa  # noqa: E402
from conftest import REPOSITORY, TEST_DATA, read_pgm16  # noqa: E402

EXAMPLE = REPOSITORY / "examples" / "dask_zarr.py"


@pytest.fixture(scope="module")
def series(tmp_path_factory):
    """Four 12-bit PGM slices of 64 x 48 (one with a comment in its header),
    and the volume they make."""
    folder = tmp_path_factory.mktemp("series")
    ct, _ = read_pgm16(TEST_DATA / "ct64.pgm")
    volume = np.stack([np.roll(ct, (z, 2 * z), axis=(0, 1))[:, 8:56] for z in range(4)])
    for z, image in enumerate(volume):
        comment = b"# slice %d\n" % z if z == 2 else b""
        (folder / ("slice%02d.pgm" % z)).write_bytes(b"P5\n" + comment + b"48 64\n4095\n" +
                                                      image.astype(">u2").tobytes())
    return folder, volume


def run_example(*args):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(vexa.__file__)))
    return subprocess.run([sys.executable, str(EXAMPLE), *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=180)


def test_a_local_cluster_compresses_the_series_and_checks_it(series, tmp_path):
    folder, volume = series
    done = run_example(folder, tmp_path / "ct.zarr", "--workers", 2, "--level", 1)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "4 slices (4, 64, 48) of uint16, maxval 4095: 4 chunks" in done.stdout
    assert "every chunk read back is identical to the source" in done.stdout
    import zarr
    z = zarr.open(str(tmp_path / "ct.zarr"), mode="r")
    assert z.chunks == (1, 64, 48) and z.compressor == Vexa(level=1, maxval=4095)
    np.testing.assert_array_equal(z[:], volume)


def test_a_failure_on_the_workers_ends_the_run(series, tmp_path):
    folder, _ = series
    # Samples above the maxval given: the workers' encodes fail, the example
    # says why and exits with 1, its cluster closed (else it would not exit).
    done = run_example(folder, tmp_path / "ct.zarr", "--workers", 2, "--level", 1, "--maxval", 1000)
    assert done.returncode == 1
    assert "InvalidArgumentError" in done.stderr and "above maxval" in done.stderr


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_the_same_code_runs_on_a_scheduler_given_by_its_address(series, tmp_path):
    import zarr
    folder, volume = series
    source = str(tmp_path / "source.zarr")
    zarr.save_array(source, volume, chunks=(2, 32, 48))  # zarr's default compressor, chunks of two slices
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, protocol="tcp",
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster:
        # Chunks of two slices: each a stack of two planes.
        done = run_example(source, tmp_path / "ct.zarr", "--scheduler", cluster.scheduler_address, "--level", 1,
                           "--slices", 2)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "4 slices (4, 64, 48) of uint16, maxval 4095: 4 chunks" in done.stdout
    z = zarr.open(str(tmp_path / "ct.zarr"), mode="r")
    assert z.chunks == (2, 32, 48)
    assert vexa.info(z.store["0.0.0"]).planes == 2
    np.testing.assert_array_equal(z[:], volume)
