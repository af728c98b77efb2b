"""The Python side of the package's overhead benchmark: vexa.encode and
vexa.decode of a PGM image, RUNS times each, the median wall and processor
seconds of each; the same calls as overhead.c makes to the C library.

    python3 python/bench/overhead.py tests/data/camera.pgm ITERATIONS THREADS RUNS
"""
import statistics
import sys
import time

import numpy as np

import vexa


def read_pgm(path):
    data = open(path, "rb").read()
    magic, width, height, maxval, pixels = data.split(maxsplit=4)
    assert magic == b"P5"
    width, height = int(width), int(height)
    return np.frombuffer(pixels, dtype=np.uint8, count=width * height).reshape(height, width), int(maxval)


def main(path, iterations, threads, runs):
    image, maxval = read_pgm(path)
    iterations, threads, runs = int(iterations), int(threads), int(runs)
    times = {"encode": [], "decode": [], "decode(out=)": []}
    out = np.empty_like(image)

    def timed(name, call):
        wall, cpu = time.perf_counter(), time.process_time()
        result = call()
        times[name].append((time.perf_counter() - wall, time.process_time() - cpu))
        return result

    for _ in range(runs):
        data = timed("encode", lambda: vexa.encode(image, maxval=maxval, iterations=iterations, threads=threads))
        back = timed("decode", lambda: vexa.decode(data, threads=threads))
        timed("decode(out=)", lambda: vexa.decode(data, out=out, threads=threads))
        assert np.array_equal(back, image) and np.array_equal(out, image)
    m = statistics.median
    print("Python  " + "  ".join("%s %.6f s (cpu %.6f)" % (name, m(w for w, _ in t), m(c for _, c in t))
                                 for name, t in times.items()) + "  %d bytes, medians of %d" % (len(data), runs))


if __name__ == "__main__":
    main(*sys.argv[1:])
