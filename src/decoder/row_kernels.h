// What a pixel's prediction and context take from the rows above it, summed
// for a whole row before the row is decoded.
//
// The decoder keeps its last rows of pixels and of error symbols as 16-bit
// rows with kRowPad copies of each row's first value in front of it and of its
// last value behind it, and reads rows above the first as the first. From the
// second row on, that padding is exactly the border rule of
// reference_position, so every pixel of those rows reads every neighbour at a
// plain offset: for a predictor of order K its neighbours are one run of
// columns per row above, which the kernels sum as 8-lane pieces of 16-bit
// products. The sums are integers, so every version gives the same result;
// the plain one is the reference and serves where the others cannot run.
#pragma once

#include <cstdint>

#include "common/neighbourhood.h"

namespace vexa {

constexpr int32_t kRowPad = 16;            // copies of the end values on each side of a kept row
constexpr int32_t kPredictionReachUp = 8;  // rows above a pixel that its predictor may read
constexpr int32_t kMaxUpperPieces = 16;    // 8-lane pieces of the rows above, 12 for K = 72
constexpr int32_t kMaxRowNeighbours = 8;   // neighbours in the pixel's own row, dx = -1..-8

// Where the 8-lane pieces of the rows above lie for a predictor of order K,
// the same for every class: piece i reads row y - row[i] from column
// x + dx[i] on. The pixel's own row holds row_neighbours neighbours, dx = -1,
// -2, ...
struct PredictorLayout {
  int32_t pieces = 0;
  int32_t row[kMaxUpperPieces] = {};
  int32_t dx[kMaxUpperPieces] = {};
  int32_t row_neighbours = 0;
};

void make_predictor_layout(int32_t order, PredictorLayout* layout);

// Splits one class's packed predictor row (see get_predictors) into the
// pieces' 16-bit coefficients (layout.pieces * 8 lanes, 0 where no neighbour
// or a zero coefficient lies) and the coefficients of the own row's
// neighbours (kMaxRowNeighbours entries, dx = -1 first).
void split_predictor(const PredictorLayout& layout, const int32_t* packed, int32_t order, int16_t* pieces,
                     int32_t* row_coefficients);

// A row's inputs. rows[j] is row y - j (j = 1..8; rows[0], the row being
// decoded, is not read), each padded; classes[x >> 1] is the class of pixel x
// (the class map at 2 x 2 resolution); pieces holds each class's 16-bit
// coefficients, layout.pieces * 8 per class.
struct UpperRows {
  const int16_t* const* rows;
  const int8_t* classes;
  const int16_t* pieces;
  int32_t width;
};

// out[x] for x = 0..width-1: the part of pixel x's prediction sum over the
// rows above. out must hold width rounded up to a multiple of 8 entries.
using UpperPredictionKernel = void (*)(const PredictorLayout& layout, const UpperRows& in, int32_t* out);
void upper_predictions_plain(const PredictorLayout& layout, const UpperRows& in, int32_t* out);
void upper_predictions_sse2(const PredictorLayout& layout, const UpperRows& in, int32_t* out);
void upper_predictions_avx2(const PredictorLayout& layout, const UpperRows& in, int32_t* out);

// out[x]: the part of pixel x's context sum over the rows above (the context
// neighbours with dy < 0, their weights from make_context_weights), from
// error rows laid out like the pixel rows (rows[1..3]). Symbols are at most
// 510 and weights at most 64, so every product fits 16 bits. out must hold
// width rounded up to a multiple of 8 entries.
using UpperContextKernel = void (*)(const int16_t* const* rows, const int32_t* weights, int32_t width,
                                    int32_t* out);
void upper_contexts_plain(const int16_t* const* rows, const int32_t* weights, int32_t width, int32_t* out);
void upper_contexts_sse2(const int16_t* const* rows, const int32_t* weights, int32_t width, int32_t* out);

// The fastest versions this processor runs (AVX2 only where the processor
// reports it; SSE2 is part of every x86-64), the plain ones elsewhere.
struct RowKernels {
  UpperPredictionKernel predictions;
  UpperContextKernel contexts;
};
RowKernels best_row_kernels();
bool processor_has_avx2();

}  // namespace vexa
