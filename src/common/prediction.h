// Prediction, error symbols and context, computed identically by both programs.
//
// Prediction: s = sum of coefficient x neighbour value (P fractional bits,
// 32-bit), clamped to 0..maxval << P, and the half-pel prediction p2 = p >> (P-1)
// in 0..2 maxval. Context: t = sum of context weight x neighbour error symbol
// over the first 12 neighbours, c = min(t >> 6, 512); its level comes from the
// class's 513-entry context-to-level row.
#pragma once

#include <cstdint>

#include "common/coder_state.h"

namespace vexa {

// Folded error of value x under half-pel prediction p2: 0..2 maxval.
inline int32_t folded_error(int32_t x, int32_t p2) {
  int32_t e = 2 * x - p2;
  return e > 0 ? e - 1 : -e;
}

// Range-limited folded error: maps 0..maxval one-to-one onto 0..maxval for a
// fixed p2.
inline int32_t range_limited_error(int32_t x, int32_t p2, int32_t maxval) {
  int32_t q = (p2 + 1) >> 1;
  int32_t d = x - q;
  int32_t b = q < ((maxval + 1) >> 1) ? q : maxval - q;
  int32_t ad = d < 0 ? -d : d;
  if (ad > b) return ad + b;
  if (p2 & 1) return d < 0 ? 2 * ad - 1 : 2 * ad;
  return d > 0 ? 2 * d - 1 : 2 * ad;
}

// Inverse of range_limited_error for symbol t in 0..maxval.
inline int32_t inverse_range_limited_error(int32_t t, int32_t p2, int32_t maxval) {
  int32_t q = (p2 + 1) >> 1;
  bool lower_half = q < ((maxval + 1) >> 1);
  int32_t b = lower_half ? q : maxval - q;
  if (t > 2 * b) return lower_half ? q + (t - b) : q - (t - b);
  if (p2 & 1) return (t & 1) ? q - (t >> 1) - 1 : q + (t >> 1);
  return (t & 1) ? q + (t >> 1) + 1 : q - (t >> 1);
}

inline int32_t clamp_prediction(int32_t s, int32_t limit) {
  return s < 0 ? 0 : (s > limit ? limit : s);
}

inline int32_t context_from_sum(int32_t t) {
  int32_t c = t >> 6;
  return c > kContextLimit ? kContextLimit : c;
}

// Context-to-level row of one class: level of c = smallest g with c < thresholds[g].
void build_level_of_context(const int32_t thresholds[kLevelCount], uint8_t row[kContextLimit + 1]);

// Encoder: the levels of a row's pixels (see EncoderState::levels_known).
struct LevelRow {
  const int8_t* classes;
  const uint16_t* contexts;
  const uint8_t* const* level_of_context;
  bool known;
  int32_t operator[](int64_t x) const { return known ? level_of_context[classes[x]][contexts[x]] : 0; }
};

inline LevelRow level_row(const EncoderState* s, int32_t y) {
  return {s->pixel_class[y], s->contexts[y], s->level_of_context.rows, s->levels_known};
}

// Encoder: a row of the stored (clamped) predictions.
struct PredictionRow {
  const uint16_t* low;
  const uint8_t* high;  // null while the limit fits 16 bits
  int32_t operator[](int64_t x) const { return high != nullptr ? low[x] | high[x] << 16 : low[x]; }
};

inline PredictionRow prediction_row(const EncoderState* s, int32_t y) {
  return {s->predictions[y], s->prediction_high.rows != nullptr ? s->prediction_high[y] : nullptr};
}

inline int32_t stored_prediction(const EncoderState* s, int32_t y, int32_t x) { return prediction_row(s, y)[x]; }

// Stores raw predictions raw[0..n-1] of pixels x..x+n-1 of row y, clamped.
inline void store_predictions(EncoderState* s, int32_t y, int32_t x, const int32_t* raw, int32_t n) {
  const int32_t limit = s->prediction_limit;
  uint16_t* low = s->predictions[y] + x;
  if (s->prediction_high.rows == nullptr) {
    for (int32_t i = 0; i < n; ++i) low[i] = static_cast<uint16_t>(clamp_prediction(raw[i], limit));
    return;
  }
  uint8_t* high = s->prediction_high[y] + x;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t p = clamp_prediction(raw[i], limit);
    low[i] = static_cast<uint16_t>(p);
    high[i] = static_cast<uint8_t>(p >> 16);
  }
}

// Encoder: raw prediction and error symbol of one pixel under a predictor.
inline int32_t predict_pixel(const EncoderState* s, const int32_t* coefs, int32_t y, int32_t x) {
  const int16_t* cell = s->samples[y] + x;
  const int32_t* offs = s->ref_offsets.list(y, x);
  int32_t sum = 0;
  for (int32_t k = 0; k < s->params.prediction_order; ++k) sum += coefs[k] * cell[offs[k]];
  return sum;
}

// Encoder: the error symbol of value x under half-pel prediction p2, by the
// state's mapping (range_limited_symbols).
inline int32_t error_symbol(const EncoderState* s, int32_t x, int32_t p2) {
  return s->range_limited_symbols ? range_limited_error(x, p2, s->params.maxval) : folded_error(x, p2);
}

inline int32_t error_symbol_of(const EncoderState* s, int32_t value, int32_t raw_prediction) {
  int32_t p2 = clamp_prediction(raw_prediction, s->prediction_limit) >> (s->params.coef_frac_bits - 1);
  return error_symbol(s, value, p2);
}

// Encoder: context value of pixel (y, x) from the error symbols in place.
inline int32_t context_of_pixel(const EncoderState* s, int32_t y, int32_t x) {
  const int16_t* cell = s->error_symbols[y] + x;
  const int32_t* offs = s->ref_offsets.list(y, x);
  int32_t t = 0;
  for (int k = 0; k < kContextNeighbours; ++k) t += s->context_weights[k] * cell[offs[k]];
  if (s->plane_context.rows != nullptr) t += s->plane_context[y][x];
  return context_from_sum(t);
}

// Weighted sums of the context neighbours of G consecutive pixels that share
// the offset list, added to acc: the sums stay in registers and the
// fixed-size inner loop vectorises. Cells are the 16-bit symbols in place or
// copies of them; 16-bit multiplies vectorise on the baseline instruction
// set and give the same integers: symbols are at most 2 maxval = 510 and
// weights at most 64.
template <int G, typename Cell>
inline void add_weighted_sums(const Cell* cell, const int32_t* offs, const int32_t* weights, int32_t* acc) {
  for (int k = 0; k < kContextNeighbours; ++k) {
    const Cell w = static_cast<Cell>(weights[k]);
    const Cell* src = cell + offs[k];
    for (int i = 0; i < G; ++i) acc[i] += w * src[i];
  }
}

// Encoder: context values of pixels x0..x1-1 of row y from the error symbols
// in place, into out[0..x1-x0-1].
void compute_context_row(const EncoderState* s, int32_t y, int32_t x0, int32_t x1, int32_t* out);

// Encoder passes over the whole image in raster order.
// Fills predictions and error_symbols from the current coefficients and classes.
void compute_predictions(EncoderState* s);
// Fills the contexts (and so the levels); needs the complete prediction pass first.
void compute_contexts(EncoderState* s);

}  // namespace vexa
