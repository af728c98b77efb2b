#include "common/prediction.h"

#include <algorithm>

namespace vexa {

void build_level_of_context(const int32_t thresholds[kLevelCount], uint8_t row[kContextLimit + 1]) {
  // The smallest level with c < thresholds[g] never decreases as c grows, so
  // one forward walk finds it for every c; thresholds[15] = 513 ends the walk.
  int32_t g = 0;
  for (int32_t c = 0; c <= kContextLimit; ++c) {
    while (c >= thresholds[g]) ++g;
    row[c] = static_cast<uint8_t>(g);
  }
}

// Pixels of the prediction pass summed together (see compute_predictions).
constexpr int32_t kGroup = 4;

namespace {

// Rows of a whole-image pass handed to a thread at a time.
constexpr int32_t kRowsPerPiece = 8;

// Runs row(y) for every row, in pieces of rows on the state's threads.
template <typename Row>
void for_each_row(const EncoderState* s, Row row) {
  const int64_t pieces = (s->params.height + kRowsPerPiece - 1) / kRowsPerPiece;
  parallel_for(s->pool, pieces, [&](int64_t piece) {
    const int32_t y0 = static_cast<int32_t>(piece) * kRowsPerPiece;
    const int32_t y1 = std::min(y0 + kRowsPerPiece, s->params.height);
    for (int32_t y = y0; y < y1; ++y) row(y);
  });
}

}  // namespace

void compute_predictions(EncoderState* s) {
  const int32_t width = s->params.width;
  const int32_t order = s->params.prediction_order;
  const int32_t* kind = s->ref_offsets.column_kind.data();
  // Each row's predictions and symbols read only samples.
  for_each_row(s, [&](int32_t y) {
    const int8_t* cls = s->pixel_class[y];
    const int16_t* value = s->samples[y];
    // Pixels in a run of the same class and reference list share coefficients
    // and offsets, so a group of neighbouring pixels loads each coefficient and
    // offset once and reads contiguous samples: about half the loads of one
    // pixel at a time, and the group's sums vectorise.
    for (int32_t x = 0; x < width;) {
      int32_t end = x + 1;
      while (end < width && cls[end] == cls[x] && kind[end] == kind[x]) ++end;
      const int32_t* coefs = s->coefficients[cls[x]];
      const int32_t* offs = s->ref_offsets.list(y, x);
      for (; x + kGroup <= end; x += kGroup) {
        const int16_t* cell = value + x;
        int32_t acc[kGroup] = {};
        for (int32_t k = 0; k < order; ++k) {
          // Coefficients stay in -kMaxCoefficient..kMaxCoefficient and samples
          // in 0..255: the products are those of 16-bit numbers.
          const int16_t c = static_cast<int16_t>(coefs[k]);
          const int16_t* n = cell + offs[k];
#pragma GCC unroll 4
          for (int i = 0; i < kGroup; ++i) acc[i] += c * n[i];
        }
        store_predictions(s, y, x, acc, kGroup);
      }
      for (; x < end; ++x) {
        const int32_t raw = predict_pixel(s, coefs, y, x);
        store_predictions(s, y, x, &raw, 1);
      }
    }
    // The stored predictions are clamped already.
    const PredictionRow pred = prediction_row(s, y);
    int16_t* symbol = s->error_symbols[y];
    const int32_t shift = s->params.coef_frac_bits - 1, maxval = s->params.maxval;
    if (s->range_limited_symbols) {
      for (int32_t x = 0; x < width; ++x) symbol[x] = static_cast<int16_t>(range_limited_error(value[x], pred[x] >> shift, maxval));
    } else {
      for (int32_t x = 0; x < width; ++x) symbol[x] = static_cast<int16_t>(folded_error(value[x], pred[x] >> shift));
    }
  });
}

namespace {

template <int G>
inline void context_sums(const int16_t* cell, const int32_t* offs, const int32_t* weights, int32_t* out) {
  int32_t acc[G] = {};
  add_weighted_sums<G>(cell, offs, weights, acc);
  for (int i = 0; i < G; ++i) out[i] = context_from_sum(acc[i]);
}

// The same with the terms from the plane before (see plane_context.h).
template <int G>
inline void context_sums(const int16_t* cell, const int32_t* offs, const int32_t* weights, const uint16_t* terms,
                         int32_t* out) {
  int32_t acc[G];
  for (int i = 0; i < G; ++i) acc[i] = terms[i];
  add_weighted_sums<G>(cell, offs, weights, acc);
  for (int i = 0; i < G; ++i) out[i] = context_from_sum(acc[i]);
}

}  // namespace

void compute_context_row(const EncoderState* s, int32_t y, int32_t x0, int32_t x1, int32_t* out) {
  // The weights are the same for every pixel: groups of pixels within a run
  // of one reference list, as in the prediction pass.
  const int16_t* cell = s->error_symbols[y];
  if (s->plane_context.rows != nullptr) {
    const uint16_t* terms = s->plane_context[y];
    for (int32_t x = x0; x < x1;) {
      const int32_t xe = s->ref_offsets.run_end(x, x1);
      const int32_t* offs = s->ref_offsets.list(y, x);
      for (; x + 8 <= xe; x += 8) context_sums<8>(cell + x, offs, s->context_weights, terms + x, out + (x - x0));
      for (; x < xe; ++x) context_sums<1>(cell + x, offs, s->context_weights, terms + x, out + (x - x0));
    }
    return;
  }
  for (int32_t x = x0; x < x1;) {
    const int32_t xe = s->ref_offsets.run_end(x, x1);
    const int32_t* offs = s->ref_offsets.list(y, x);
    for (; x + 8 <= xe; x += 8) context_sums<8>(cell + x, offs, s->context_weights, out + (x - x0));
    for (; x + 2 <= xe; x += 2) context_sums<2>(cell + x, offs, s->context_weights, out + (x - x0));
    for (; x < xe; ++x) context_sums<1>(cell + x, offs, s->context_weights, out + (x - x0));
  }
}

void compute_contexts(EncoderState* s) {
  // Each row's contexts read only error symbols, all final by now.
  // Contexts are 0..512 and kept in 16 bits; a row is worked out 256
  // pixels at a time.
  constexpr int32_t kStretch = 256;
  for_each_row(s, [&](int32_t y) {
    int32_t stretch[kStretch];
    uint16_t* ctx = s->contexts[y];
    for (int32_t x0 = 0; x0 < s->params.width; x0 += kStretch) {
      const int32_t x1 = std::min(s->params.width, x0 + kStretch);
      compute_context_row(s, y, x0, x1, stretch);
      for (int32_t x = x0; x < x1; ++x) ctx[x] = static_cast<uint16_t>(stretch[x - x0]);
    }
  });
  s->levels_known = true;
}

}  // namespace vexa
