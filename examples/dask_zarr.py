#!/usr/bin/env python3
"""Compresses a stack of slices into a zarr array with the vexa codec on a
Dask cluster, then reads every chunk back on the cluster and checks it
against the source. Exits with 0 when every sample came back, 1 otherwise.

    python3 examples/dask_zarr.py SOURCE OUTPUT.zarr [--scheduler ADDRESS]
        [--workers N] [--level L] [--maxval M] [--slices S]

SOURCE      a folder of binary PGM files of one size (8- or 16-bit, the
            slices of a series in the order of their names), or a zarr array
            of 2 or 3 dimensions (any compressor).
OUTPUT.zarr the zarr array written, chunks of --slices slices (a zarr
            array's own chunks of rows and columns are kept).
--scheduler the address of a running Dask scheduler (tcp://host:8786); the
            workers must have vexa installed and reach SOURCE and OUTPUT
            under the same paths (a shared filesystem). Without it a
            LocalCluster of --workers processes (default 2) is started here
            and closed on every path out.
--level     vexa's effort 1..9 (default: the library's).
--maxval    the largest sample value the files record (default: the source's
            largest, rounded up to a whole number of bits: 4095 for 12-bit slices).
--slices    slices to a chunk (default 1); a chunk of several is coded as one
            stack, each slice predicted from the one before where that pays.

Needs Debian's python3-dask, python3-distributed, python3-zarr and
python3-numcodecs, and vexa: pip install ./python from the repository.
"""
import argparse
import contextlib
import logging
import os
import sys

import numpy as np


def pgm_header(data, path):
    """(width, height, maxval, offset of the samples) of a binary PGM file's start."""
    if data[:2] != b"P5":
        raise ValueError("%s: not a binary PGM file" % path)
    fields, pos = [], 2
    while len(fields) < 3:
        while data[pos:pos + 1].isspace() or data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1 if data[pos:pos + 1] == b"#" else pos + 1
        end = pos
        while data[end:end + 1].isdigit():
            end += 1
        if end == pos:
            raise ValueError("%s: a damaged PGM header" % path)
        fields.append(int(data[pos:end]))
        pos = end
    return fields[0], fields[1], fields[2], pos + 1


def read_pgm(path):
    """A binary PGM of maxval up to 65535 as a 2-D uint8 or uint16 array."""
    with open(path, "rb") as f:
        data = f.read()
    width, height, maxval, offset = pgm_header(data, path)
    dtype = np.dtype(">u2") if maxval > 255 else np.dtype("u1")
    pixels = np.frombuffer(data, dtype=dtype, count=width * height, offset=offset)
    return pixels.reshape(height, width).astype(dtype.newbyteorder("="))


def pgm_shape(path):
    """(height, width) and dtype of a PGM file, from its header."""
    with open(path, "rb") as f:
        width, height, maxval, _ = pgm_header(f.read(1024), path)
    return (height, width), np.uint16 if maxval > 255 else np.uint8


def source_array(source, slices=1):
    """The source as a dask array of chunks of `slices` slices."""
    import dask
    import dask.array as da
    if os.path.isdir(source) and not os.path.exists(os.path.join(source, ".zarray")):
        files = sorted(os.path.join(source, name) for name in os.listdir(source) if name.lower().endswith(".pgm"))
        if not files:
            raise ValueError("%s holds no .pgm files" % source)
        shape, dtype = pgm_shape(files[0])
        return da.stack([da.from_delayed(dask.delayed(read_pgm)(path), shape, dtype) for path in files]) \
            .rechunk((slices,) + shape)
    array = da.from_zarr(source)
    if array.ndim == 2:
        array = array[None]
    if array.ndim != 3:
        raise ValueError("%s: an array of %d dimensions; give slices (z, y, x) or one image (y, x)"
                         % (source, array.ndim))
    return array.rechunk((slices,) + array.chunksize[1:])


@contextlib.contextmanager
def dask_client(scheduler, workers):
    from dask.distributed import Client, LocalCluster
    with contextlib.ExitStack() as stack:
        if scheduler:
            client = stack.enter_context(Client(scheduler, timeout="30s"))
        else:
            cluster = stack.enter_context(LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                                       dashboard_address=None, silence_logs=logging.ERROR))
            client = stack.enter_context(Client(cluster))
        yield client


def compress(source, output, client, level=None, maxval=None, slices=1):
    """Writes source to the zarr array output through the vexa codec on the
    client's cluster and checks every chunk read back; returns a summary."""
    import dask.array as da
    import zarr
    from vexa.numcodecs import Vexa

    array = source_array(source, slices)
    if array.dtype not in (np.uint8, np.uint16):
        raise ValueError("%s holds %s samples; vexa codes uint8 and uint16 ones" % (source, array.dtype))
    if maxval is None:
        largest = int(client.compute(array.max()).result())
        maxval = (1 << max(largest.bit_length(), 9 if array.dtype == np.uint16 else 1)) - 1
    array.to_zarr(output, overwrite=True, compute=True, compressor=Vexa(level=level, maxval=maxval))
    # Read back on the workers: the number of samples that differ, per slice.
    back = da.from_zarr(output)
    differing = client.compute((back != array).sum(axis=(1, 2))).result()
    stored = zarr.open(output, mode="r")
    return {"slices": array.shape[0], "shape": array.shape, "dtype": str(array.dtype), "maxval": maxval,
            "chunks": stored.nchunks_initialized, "bytes": stored.nbytes_stored, "raw": array.nbytes,
            "differing_slices": [int(z) for z in np.flatnonzero(differing)]}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source")
    parser.add_argument("output")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--level", type=int)
    parser.add_argument("--maxval", type=int)
    parser.add_argument("--slices", type=int, default=1, help="slices to a chunk")
    args = parser.parse_args(argv)
    try:
        with dask_client(args.scheduler, args.workers) as client:
            summary = compress(args.source, args.output, client, args.level, args.maxval, args.slices)
    except Exception as e:  # one line for the user; the cluster is closed by now
        print("dask_zarr: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 1
    print("%(slices)d slices %(shape)s of %(dtype)s, maxval %(maxval)d: %(chunks)d chunks, "
          "%(raw)d -> %(bytes)d bytes" % summary + " (%.2f bits per sample)"
          % (8 * summary["bytes"] / (summary["raw"] / np.dtype(summary["dtype"]).itemsize)))
    if summary["differing_slices"]:
        print("slices that DIFFER from the source: %s" % summary["differing_slices"])
        return 1
    print("every chunk read back is identical to the source")
    return 0


if __name__ == "__main__":
    sys.exit(main())
