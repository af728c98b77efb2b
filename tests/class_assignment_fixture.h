// Hand-built encoder states for the class-assignment, block-size and
// refinement tests: the coder state of an image with cost tables owned by the
// test, so every cost is known and the modules are tested without the model
// set or the design steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/coder_state.h"
#include "common/prediction.h"
#include "encoder/class_assignment.h"
#include "encoder/cost_model.h"
#include "encoder/side_costs.h"
#include "program_images.h"

using namespace vexa;

// One record per level; the state's level_model entries point here.
struct TestCosts {
  std::vector<float> bit_cost;     // 16 rows of 2 maxval + 1
  std::vector<float> window_bits;  // 16 rows of maxval + 1
  ProbModel models[kLevelCount];
};

// Cost of symbol k at level l: a slope that grows with k, steeper on low levels.
inline float test_symbol_cost(int32_t level, int32_t k) {
  return 1.0f + 0.125f * static_cast<float>(level) + static_cast<float>(k) / (1.0f + 0.5f * level);
}

// An assignment pass with prices the test owns (the starting ones until it
// sets others) and candidate buffers for top blocks of size b.
struct TestPass {
  SideCosts costs;
  AssignmentPass pass;
};

inline void begin_test_pass(const EncoderState* s, int32_t b, TestPass* t) {
  init_side_costs(&t->costs, s);
  begin_assignment_pass(s, &t->costs, b, &t->pass);
}

// Sets every pixel's prediction and error symbol from its class's predictor,
// then its context and level: the state a prediction pass and a context pass
// would leave.
inline void refresh_test_state(EncoderState* s) {
  for (int32_t y = 0; y < s->params.height; ++y)
    for (int32_t x = 0; x < s->params.width; ++x) {
      int32_t p = predict_pixel(s, s->coefficients[s->pixel_class[y][x]], y, x);
      store_predictions(s, y, x, &p, 1);
      s->error_symbols[y][x] = error_symbol_of(s, s->samples[y][x], p);
    }
  for (int32_t y = 0; y < s->params.height; ++y)
    for (int32_t x = 0; x < s->params.width; ++x) s->contexts[y][x] = static_cast<uint16_t>(context_of_pixel(s, y, x));
  s->levels_known = true;
}

// A state over `image` in the stage-1 regime (folded errors coded, windows 0)
// with P = 6 and the given M, K and quadtree setting. Class m's context-to-level
// row is min((c + 4m) / 16, 15), so classes differ in their levels too.
inline void make_test_state(EncoderState* s, TestCosts* costs, const GrayImage& image, int32_t classes,
                            int32_t order, int32_t split_depth) {
  create_encoder_state(s, view_of(image), classes, order, 6, 0, split_depth, 1, 3);
  const int32_t maxval = s->params.maxval, symbols = 2 * maxval + 1;
  s->range_limited_symbols = false;  // folded errors, as the set-up leaves them
  costs->bit_cost.assign(static_cast<size_t>(kLevelCount) * symbols, 0.0f);
  costs->window_bits.assign(static_cast<size_t>(kLevelCount) * (maxval + 1), 0.0f);
  for (int32_t l = 0; l < kLevelCount; ++l) {
    ProbModel& m = costs->models[l];
    m.symbol_count = symbols;
    m.bit_cost = costs->bit_cost.data() + static_cast<size_t>(l) * symbols;
    m.window_bits = costs->window_bits.data() + static_cast<size_t>(l) * (maxval + 1);
    for (int32_t k = 0; k < symbols; ++k) costs->bit_cost[static_cast<size_t>(l) * symbols + k] = test_symbol_cost(l, k);
    s->level_model[l] = &m;
  }
  for (int32_t m = 0; m < classes; ++m)
    for (int32_t c = 0; c <= kContextLimit; ++c)
      s->level_of_context[m][c] = static_cast<uint8_t>(std::min((c + 4 * m) / 16, kLevelCount - 1));
  refresh_test_state(s);
}

// The writable cost rows of level l (the models read them).
inline float* level_bit_cost(TestCosts* costs, int32_t l) {
  return costs->bit_cost.data() + static_cast<size_t>(l) * (costs->bit_cost.size() / kLevelCount);
}
inline float* level_window_bits(TestCosts* costs, int32_t l) {
  return costs->window_bits.data() + static_cast<size_t>(l) * (costs->window_bits.size() / kLevelCount);
}

// Every symbol of every level costs `bits`: all classes then cost the same.
inline void make_costs_uniform(TestCosts* costs, float bits) {
  for (float& c : costs->bit_cost) c = bits;
}

// Class m predicts from its left neighbour with weight (m + 1) / 2 (P = 6).
inline void set_left_predictors(EncoderState* s) {
  for (int32_t m = 0; m < s->params.class_count; ++m) {
    for (int32_t k = 0; k < s->params.prediction_order; ++k) s->coefficients[m][k] = 0;
    s->coefficients[m][0] = 32 * (m + 1);
  }
}

// Sum of pixel_cost over the image from the stored values, in raster order.
inline double test_image_cost(const EncoderState* s) {
  double sum = 0;
  for (int32_t y = 0; y < s->params.height; ++y)
    for (int32_t x = 0; x < s->params.width; ++x)
      sum += pixel_cost(s, level_row(s, y)[x], stored_prediction(s, y, x), coded_values(s)[y][x]);
  return sum;
}

// Expects predictions, error symbols, contexts and levels to be those that
// the class map, coefficients and level rows give.
inline bool test_state_is_consistent(const EncoderState* s) {
  for (int32_t y = 0; y < s->params.height; ++y)
    for (int32_t x = 0; x < s->params.width; ++x) {
      int32_t m = s->pixel_class[y][x];
      int32_t p = predict_pixel(s, s->coefficients[m], y, x);
      if (stored_prediction(s, y, x) != clamp_prediction(p, s->prediction_limit)) return false;
      if (s->error_symbols[y][x] != error_symbol_of(s, s->samples[y][x], p)) return false;
    }
  for (int32_t y = 0; y < s->params.height; ++y)
    for (int32_t x = 0; x < s->params.width; ++x) {
      int32_t c = context_of_pixel(s, y, x);
      if (s->contexts[y][x] != c) return false;
      if (level_row(s, y)[x] != s->level_of_context[s->pixel_class[y][x]][c]) return false;
    }
  return true;
}
