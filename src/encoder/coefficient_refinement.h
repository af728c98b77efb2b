// Random pair search on the coefficients of every class (option -o).
#pragma once

#include <cstdint>

#include "common/coder_state.h"
#include "encoder/side_costs.h"

namespace vexa {

// Generator state: x = x * 214013 + 2531011 mod 2^32, r = (x >> 16) & 32767.
struct RefinementRandom {
  uint32_t x = 1;
};

int32_t draw_random(RefinementRandom* rng);

// Coefficients priced by costs (parameters and bits of the predictor section).
double refine_coefficients(EncoderState* s, const SideCosts& costs, RefinementRandom* rng);

void refine_coefficient_pair(EncoderState* s, const SideCosts& costs, int32_t m, int32_t i, int32_t j);

}  // namespace vexa
