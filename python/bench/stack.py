#!/usr/bin/env python3
"""A volume coded as one stack of slices against its slices coded apart.

    python3 python/bench/stack.py [FILE.nii ...] [--level L] [--axis A]

Each volume (default: the anatomical.nii of nibabel's test data) is read
with nibabel, its samples moved to start at 0 (a shift, nothing else) and
stored as uint16 with maxval the smallest 2^b - 1 that holds them. Then for
the slices along each axis (or --axis only): the bytes of vexa.encode of the
whole (Z, H, W) stack against the sum of vexa.encode of each slice at the
volume's maxval, both checked by decoding, and against each slice at the
least maxval that holds it (vexa.encode's default for uint16). The bytes of each are the same on every machine, so
one run is the figure.

Needs the built package on PYTHONPATH (build/python/lib) and nibabel.
"""
import argparse
import os
import sys

import numpy as np

import vexa


def volume_of(path):
    import nibabel
    data = np.asanyarray(nibabel.load(path).dataobj)
    if data.ndim == 4 and data.shape[3] == 1:
        data = data[..., 0]
    if data.ndim != 3 or data.dtype.kind not in "iu":
        raise ValueError("%s: %s of %s; wanted 3 dimensions of integers" % (path, data.shape, data.dtype))
    shifted = data.astype(np.int64) - int(data.min())
    maxval = (1 << max(int(shifted.max()).bit_length(), 9)) - 1
    if maxval > 65535:
        raise ValueError("%s: its samples span more than 16 bits" % path)
    return shifted.astype(np.uint16), maxval


def compare(volume, maxval, axis, level):
    stack = np.ascontiguousarray(np.moveaxis(volume, axis, 0))
    whole = vexa.encode(stack, maxval=maxval, level=level)
    assert (vexa.decode(whole) == stack).all()
    apart = own = 0
    for image in stack:
        data = vexa.encode(image, maxval=maxval, level=level)
        assert (vexa.decode(data) == image).all()
        apart += len(data)
        own += len(vexa.encode(image, level=level))  # at the least maxval that holds the slice
    return stack.shape, len(whole), apart, own


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*")
    parser.add_argument("--level", type=int)
    parser.add_argument("--axis", type=int, choices=(0, 1, 2))
    args = parser.parse_args()
    if not args.files:
        import nibabel
        args.files = [os.path.join(os.path.dirname(nibabel.__file__), "tests", "data", "anatomical.nii")]
    print("| volume | slices along | stack (Z, H, W) | maxval | one stack | slices apart | stack / apart "
          "| slices apart, each at its least maxval | stack / those |")
    print("|---|---|---|---|---|---|---|---|---|")
    for path in args.files:
        volume, maxval = volume_of(path)
        for axis in ([args.axis] if args.axis is not None else [0, 1, 2]):
            shape, whole, apart, own = compare(volume, maxval, axis, args.level)
            print("| %s | %d | %s | %d | %d | %d | %.3f | %d | %.3f |" % (
                os.path.basename(path), axis, shape, maxval, whole, apart, whole / apart, own, whole / own))


if __name__ == "__main__":
    sys.exit(main())
