// The encoder's 16-bit dot products: the candidate predictions of class
// assignment and the normal equations of predictor design.
//
// Each kernel has a plain version, written so that the compiler vectorises
// it for the baseline instruction set, and an AVX2 version used when the
// processor has AVX2. Both compute the same integer sums, so the choice never
// changes a result; the plain version is the tests' reference.
#pragma once

#include <cstdint>

namespace vexa {

// Dot products of one pixel's neighbours with the coefficients of a run of
// classes: out[i * out_stride] = sum over k < kp of neighbours[k] *
// coefs[i * kp + k] for i < classes. kp is a multiple of 8 up to 96 (kMaxTaps rounded up); both
// arrays are zero beyond the prediction order, and every product fits 16
// bits by 16 bits.
using PredictPixelFn = void (*)(const int16_t* neighbours, const int16_t* coefs, int32_t kp, int32_t classes,
                                int32_t* out, int64_t out_stride);

// Dot products of the rows of a bucket of samples: for every i < order and
// every j from the group of 4 holding i (j = i & ~3) up to padded_rows - 1,
// totals[i * padded_rows + j] += sum over n < length of
// samples[i * stride + n] * samples[j * stride + n]. length is a multiple of
// 32; padded_rows a multiple of 4.
using BucketProductsFn = void (*)(const int16_t* samples, int32_t stride, int32_t order, int32_t padded_rows,
                                  int32_t length, int64_t* totals);

// The rows of bucket_products go in groups of this many; padded_rows is a
// multiple of it.
constexpr int32_t kProductRowGroup = 4;

struct DotKernels {
  PredictPixelFn predict_pixel;
  BucketProductsFn bucket_products;
};

// The plain kernels.
const DotKernels& plain_dot_kernels();

// The fastest kernels this processor runs, chosen once.
const DotKernels& dot_kernels();

}  // namespace vexa
