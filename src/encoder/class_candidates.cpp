#include "encoder/class_assignment.h"

#include <algorithm>

#include "common/prediction.h"
#include "encoder/class_trials.h"
#include "encoder/dot_products.h"

namespace vexa {

namespace {

// Raw predictions of the pixels of a rows x cols block under classes
// first..last-1, as dot products of each pixel's neighbour samples with each
// class's coefficients, 16-bit and padded with zeros to a multiple of 8.
void predict_candidates(CandidateBuffers* cand, int32_t first, int32_t last, int32_t rows, int32_t cols) {
  const int32_t b = cand->block_size, kp = cand->padded_order;
  const PredictPixelFn predict = dot_kernels().predict_pixel;
  const int16_t* coefs = cand->coefficients[first];
  // The rows of the predictions are contiguous, one block's pixels apart.
  const int64_t stride = static_cast<int64_t>(b) * b;
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) {
      const int32_t q = r * b + c;
      predict(cand->neighbours[q], coefs, kp, last - first, cand->predictions[first] + q, stride);
    }
}

// Error symbols of classes first..last-1 from their predictions, and their
// 16-bit copies, by the formulas of error_symbol, many at a time.
void candidate_symbols(const EncoderState* s, CandidateBuffers* cand, int32_t first, int32_t last, int32_t y0,
                       int32_t x0, int32_t y1, int32_t x1) {
  const int32_t n = x1 - x0;
  const int32_t limit = s->prediction_limit, shift = s->params.coef_frac_bits - 1, maxval = s->params.maxval;
  for (int32_t m = first; m < last; ++m)
    for (int32_t y = y0; y < y1; ++y) {
      const int32_t* pred = cand->predictions[m] + candidate_index(cand, y, x0);
      int16_t* sym = cand->symbols[m] + candidate_index(cand, y, x0);
      int16_t* padded = cand->padded_symbols[m] + padded_index(cand, y, x0);
      const int16_t* value = s->samples[y] + x0;
      if (s->range_limited_symbols) {
        for (int32_t i = 0; i < n; ++i)
          sym[i] = static_cast<int16_t>(range_limited_error(value[i], clamp_prediction(pred[i], limit) >> shift, maxval));
      } else {
        for (int32_t i = 0; i < n; ++i)
          sym[i] = static_cast<int16_t>(folded_error(value[i], clamp_prediction(pred[i], limit) >> shift));
      }
      std::copy_n(sym, n, padded);
    }
}

}  // namespace

void create_candidate_buffers(const EncoderState* s, CandidateBuffers* cand, int32_t block_size) {
  cand->block_size = block_size;
  cand->padded_order = (s->params.prediction_order + 7) / 8 * 8;
  allocate_array2d(&cand->predictions, s->params.class_count, block_size * block_size);
  allocate_array2d(&cand->symbols, s->params.class_count, block_size * block_size);
  allocate_array2d(&cand->neighbours, block_size * block_size, cand->padded_order);
  allocate_array2d(&cand->coefficients, s->params.class_count, cand->padded_order);
  // Groups of 8 pixels may run past the block's width into the margin.
  cand->padded_stride = (kLeft + (block_size + 7) / 8 * 8 + kRight + 7) / 8 * 8;
  allocate_array2d(&cand->padded_symbols, s->params.class_count, (kAbove + block_size) * cand->padded_stride);
  allocate_array2d(&cand->pixel_costs, s->params.class_count, block_size * block_size);
  allocate_array2d(&cand->pixel_levels, s->params.class_count, block_size * block_size);
  cand->class_stride = (s->params.class_count + 7) / 8 * 8;
  allocate_buffer(&cand->symbols_by_pixel, static_cast<int64_t>(block_size) * block_size * cand->class_stride);
  std::fill_n(cand->symbols_by_pixel.data(), cand->symbols_by_pixel.size, int16_t{0});
  // The predictors stay fixed during a pass. Coefficients stay in -128..128
  // and samples in 0..255, so every product fits in 16 bits. The padding
  // beyond K stays zero from the allocation.
  for (int32_t m = 0; m < s->params.class_count; ++m)
    for (int32_t k = 0; k < s->params.prediction_order; ++k)
      cand->coefficients[m][k] = static_cast<int16_t>(s->coefficients[m][k]);
}

void fill_candidates(const EncoderState* s, CandidateBuffers* cand, int32_t y0, int32_t x0) {
  const int32_t b = cand->block_size;
  const int32_t y1 = std::min(y0 + b, s->params.height), x1 = std::min(x0 + b, s->params.width);
  const int32_t n = x1 - x0;
  const int32_t order = s->params.prediction_order, classes = s->params.class_count;
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x) {
      const int16_t* cell = s->samples[y] + x;
      const int32_t* offs = s->ref_offsets.list(y, x);
      int16_t* nb = cand->neighbours[candidate_index(cand, y, x)];
      for (int32_t k = 0; k < order; ++k) nb[k] = static_cast<int16_t>(cell[offs[k]]);
    }
  // Every class is computed, also the one a pixel already has: its stored
  // values are the same numbers.
  predict_candidates(cand, 0, classes, y1 - y0, n);
  candidate_symbols(s, cand, 0, classes, y0, x0, y1, x1);
  cand->filled_rows = y1 - y0;
  cand->filled_columns = n;
  cand->by_pixel_filled = false;
}

void fill_symbols_by_pixel(CandidateBuffers* cand, int32_t classes) {
  if (cand->by_pixel_filled) return;
  const int32_t stride = cand->class_stride, b = cand->block_size;
  const int16_t* rows[kMaxClasses];
  for (int32_t m = 0; m < classes; ++m) rows[m] = cand->symbols[m];
  for (int32_t r = 0; r < cand->filled_rows; ++r) {
    const int32_t at = r * b;
    int16_t* by_pixel = cand->symbols_by_pixel.data() + static_cast<int64_t>(at) * stride;
    for (int32_t i = at; i < at + cand->filled_columns; ++i, by_pixel += stride)
      for (int32_t m = 0; m < classes; ++m) by_pixel[m] = rows[m][i];
  }
  cand->by_pixel_filled = true;
}

}  // namespace vexa
