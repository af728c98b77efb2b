// The encoder's estimate of the code length of each pixel.
//
// Stage 1: every level's selected model carries an analytic Gaussian cost
// table (or, with -m, a squared-error measure) over the stage-1 folded errors,
// and every window offset is 0. Stage 2 (after prepare_model_costs): exact code
// lengths under the models (range mode) or the Huffman code lengths.
// pixel_cost is the same formula in both: two table reads and an add.
#pragma once

#include <cstdint>

#include "common/coder_state.h"

namespace vexa {

// Stage-1 tables; run once during set-up after the models (and in Huffman mode
// the code tables) exist. Selects column V/2 for every level.
void initial_gaussian_costs(EncoderState* s, bool mmse);

// Switches to the model-based costs: window tables and coded values (A >= 0),
// the range-limited folded-error table (A < 0), and every cost array.
void prepare_model_costs(EncoderState* s);

// Cost in bits of coded value v at level l with clamped prediction p, under the
// run of sub-models `model` (normally level_model[l]).
inline float model_pixel_cost(const EncoderState* s, const ProbModel* model, int32_t p, int32_t v) {
  int32_t m = s->window_base[p];
  const ProbModel* r = model + s->window_submodel[p];
  return r->bit_cost[v + m] + r->window_bits[m];
}

inline float pixel_cost(const EncoderState* s, int32_t level, int32_t p, int32_t v) {
  return model_pixel_cost(s, s->level_model[level], p, v);
}

// Sum of pixel_cost over every pixel in raster order, from the stored
// predictions, levels and coded values. With threads the costs are computed
// in parallel and then summed in the same order, so the sum is the same.
double image_cost(EncoderState* s);

// Context pass (contexts and levels of every pixel) fused with the cost sum;
// the refresh at the end of every optimisation step.
double refresh_contexts_and_cost(EncoderState* s);

}  // namespace vexa
