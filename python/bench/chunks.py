#!/usr/bin/env python3
"""Chunks through the numcodecs codecs: the size of a zarr array with each
compressor, and chunks per second on a thread pool and on a Dask
LocalCluster.

    python3 python/bench/chunks.py [--corpus16 DIR] [--corpus DIR] [--repeats N]
        [--threads 1,2,4,8] [--workers 4] [--level L] [--sizes-only | --no-sizes]

Sizes: the 12-bit slices of DIR16 (each its own 2-D zarr array, chunks of
256 x 256 or the whole slice when smaller) and an 8-bit stack of the 512 x 512
photographs of DIR (one zarr array, chunks of one slice), in the zarr
store's bytes, with vexa at its default level and level 9, Blosc zstd at
level 9 with bit shuffle, zlib 9 and LZMA preset 9.

Throughput: 256 x 256 chunks cut from the same images, encoded (and
decoded) by each codec on a ThreadPoolExecutor of 1, 2, 4 and 8 threads
(each codec single-threaded inside: vexa with its default threads=None,
one thread on a pool's threads; Blosc with its own threads off), and by vexa
on a LocalCluster of worker processes of one thread
each (the chunks scattered to the workers first). Each figure is the median
of --repeats runs, the codecs interleaved within each run. The machine's
load average is printed beside it: the figures are only as steady as that.

Needs the built package on PYTHONPATH (build/python/lib after make
test-python), numcodecs, zarr, and distributed for the cluster.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import numcodecs
import zarr
from numcodecs import LZMA, Blosc, Zlib

from vexa.numcodecs import Vexa

HERE = os.path.dirname(os.path.abspath(__file__))
# Beside the repository, as make corpus has it (../shared from the
# repository's folder, /work/shared beside /work/main).
SHARED = os.path.join(HERE, "..", "..", "..", "shared")
SIDE = 256


def read_pgm(path):
    """A binary PGM (8- or 16-bit) as a 2-D uint8 or uint16 array, and its maxval."""
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 2
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while data[end:end + 1].isdigit():
            end += 1
        fields.append(int(data[pos:end]))
        pos = end
    width, height, maxval = fields
    dtype = np.dtype(">u2") if maxval > 255 else np.dtype("u1")
    pixels = np.frombuffer(data, dtype=dtype, count=width * height, offset=pos + 1)
    return pixels.reshape(height, width).astype(dtype.newbyteorder("=")), maxval


def peers():
    numcodecs.blosc.use_threads = False
    return {"blosc-zstd-9-bitshuffle": Blosc(cname="zstd", clevel=9, shuffle=Blosc.BITSHUFFLE),
            "zlib-9": Zlib(level=9), "lzma-9": LZMA(preset=9)}


def store_bytes(array, chunks, compressor):
    with tempfile.TemporaryDirectory() as folder:
        z = zarr.open(os.path.join(folder, "a.zarr"), mode="w", shape=array.shape, chunks=chunks,
                      dtype=array.dtype, compressor=compressor)
        z[:] = array
        assert (z[:] == array).all()
        return z.nbytes_stored


def sizes(slices16, stack8, level):
    codecs = {"vexa (default level)": lambda maxval: Vexa(level=level, maxval=maxval),
              "vexa level 9": lambda maxval: Vexa(level=9, maxval=maxval)}
    codecs.update({name: (lambda codec: lambda maxval: codec)(codec) for name, codec in peers().items()})
    rows = []
    for name, make in codecs.items():
        total16 = 0
        per_slice = []
        for file, (image, maxval) in slices16.items():
            chunks = (min(SIDE, image.shape[0]), min(SIDE, image.shape[1]))
            size = store_bytes(image, chunks, make(maxval))
            per_slice.append(size)
            total16 += size
        size8 = store_bytes(stack8, (1,) + stack8.shape[1:], make(None))
        rows.append((name, per_slice, total16, size8))
    print("| compressor | " + " | ".join(slices16) + " | 12-bit total | 8-bit stack %s |" % (stack8.shape,))
    print("|---" * (len(slices16) + 3) + "|")
    raw16 = sum(image.nbytes for image, _ in slices16.values())
    for name, per_slice, total16, size8 in rows:
        print("| %s | %s | %d (%.3f bps) | %d (%.3f bps) |" % (
            name, " | ".join(str(s) for s in per_slice), total16, 8 * total16 / (raw16 / 2),
            size8, 8 * size8 / stack8.size))


def cut(image, side=SIDE):
    return [np.ascontiguousarray(image[y:y + side, x:x + side])
            for y in range(0, image.shape[0] - side + 1, side) for x in range(0, image.shape[1] - side + 1, side)]


def pool_rate(function, chunks, threads):
    """Chunks per second, and the process's CPU seconds per chunk: on a
    loaded machine the second says whether threads cost more CPU each (a
    limit of the code) or only wait for a core (the machine's)."""
    with ThreadPoolExecutor(threads) as pool:
        start, cpu = time.perf_counter(), time.process_time()
        for _ in pool.map(function, chunks):
            pass
        return len(chunks) / (time.perf_counter() - start), (time.process_time() - cpu) / len(chunks)


def throughput(sets, thread_counts, repeats, level):
    print("\nchunks of %d x %d per second, median of %d runs (load average before: %s)"
          % (SIDE, SIDE, repeats, " ".join("%.1f" % v for v in os.getloadavg())))
    print("| chunks | codec | " + " | ".join("%d thr encode" % t for t in thread_counts) +
          " | 8/1 | " + " | ".join("%d thr decode" % t for t in thread_counts) + " |")
    print("|---" * (2 * len(thread_counts) + 3) + "|")
    cpu_rows = []
    for set_name, (chunks, maxval) in sets.items():
        codecs = {"vexa": Vexa(level=level, maxval=maxval)}
        codecs.update(peers())
        encoded = {name: [codec.encode(c) for c in chunks] for name, codec in codecs.items()}
        rates = {(name, what, t): [] for name in codecs for what in ("encode", "decode") for t in thread_counts}
        cpu = {(name, t): [] for name in codecs for t in thread_counts}
        for _ in range(repeats):
            for t in thread_counts:
                for name, codec in codecs.items():  # interleaved: each codec once per thread count per run
                    rate, seconds = pool_rate(codec.encode, chunks, t)
                    rates[name, "encode", t].append(rate)
                    cpu[name, t].append(seconds)
                    rates[name, "decode", t].append(pool_rate(codec.decode, encoded[name], t)[0])
        for name in codecs:
            enc = [statistics.median(rates[name, "encode", t]) for t in thread_counts]
            dec = [statistics.median(rates[name, "decode", t]) for t in thread_counts]
            print("| %s | %s | %s | %.2f | %s |" % (set_name, name, " | ".join("%.1f" % r for r in enc),
                                                    enc[-1] / enc[0], " | ".join("%.0f" % r for r in dec)))
            cpu_rows.append("| %s | %s | %s |" % (set_name, name, " | ".join(
                "%.1f" % (1000 * statistics.median(cpu[name, t])) for t in thread_counts)))
    print("(load average after: %s)" % " ".join("%.1f" % v for v in os.getloadavg()))
    print("\nencoding: CPU milliseconds per chunk (the process's time), median")
    print("| chunks | codec | " + " | ".join("%d thr" % t for t in thread_counts) + " |")
    print("|---" * (len(thread_counts) + 2) + "|")
    print("\n".join(cpu_rows))


def cluster_rate(sets, workers, repeats, level):
    import logging
    from dask.distributed import Client, LocalCluster
    print("\nLocalCluster of %d worker processes (1 thread each), vexa encode, chunks per second, median of %d"
          % (workers, repeats))
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        for set_name, (chunks, maxval) in sets.items():
            codec = Vexa(level=level, maxval=maxval)
            futures = client.scatter(chunks, broadcast=False)
            runs = []
            for _ in range(repeats):
                start = time.perf_counter()
                sizes = client.gather(client.map(lambda c, codec=codec: len(codec.encode(c)), futures, pure=False))
                runs.append(len(chunks) / (time.perf_counter() - start))
            assert all(s > 0 for s in sizes)
            print("| %s | %.1f chunks/s | load %s |" % (set_name, statistics.median(runs),
                                                      " ".join("%.1f" % v for v in os.getloadavg())))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus16", default=os.path.join(SHARED, "corpus16"))
    parser.add_argument("--corpus", default=os.path.join(SHARED, "corpus"))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--level", type=int)
    parser.add_argument("--sizes-only", action="store_true")
    parser.add_argument("--no-sizes", action="store_true")
    args = parser.parse_args()

    slices16 = {name: read_pgm(os.path.join(args.corpus16, name))
                for name in sorted(os.listdir(args.corpus16)) if name.endswith(".pgm")}
    photos = [read_pgm(os.path.join(args.corpus, name))[0] for name in sorted(os.listdir(args.corpus))
              if name.endswith(".pgm")]
    photos = [p for p in photos if p.shape == (512, 512)]
    stack8 = np.stack(photos)
    if not args.no_sizes:
        sizes(slices16, stack8, args.level)
    if args.sizes_only:
        return
    # 32 chunks of each kind: the 256 x 256 quadrants, repeated.
    chunks16 = [c for image, _ in slices16.values() for c in cut(image)]
    chunks8 = [c for p in photos for c in cut(p)]
    sets = {"12-bit": ((chunks16 * 32)[:32], 4095), "8-bit": ((chunks8 * 32)[:32], None)}
    throughput(sets, [int(t) for t in args.threads.split(",")], args.repeats, args.level)
    cluster_rate(sets, args.workers, args.repeats, args.level)


if __name__ == "__main__":
    sys.exit(main())
