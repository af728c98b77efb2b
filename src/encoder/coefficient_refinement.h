// Random pair search on the coefficients of every class (option -o).
#pragma once

#include <cstdint>

#include "common/coder_state.h"

namespace vexa {

// Generator state: x = x * 214013 + 2531011 mod 2^32, r = (x >> 16) & 32767.
struct RefinementRandom {
  uint32_t x = 1;
};

int32_t draw_random(RefinementRandom* rng);

double refine_coefficients(EncoderState* s, RefinementRandom* rng);

void refine_coefficient_pair(EncoderState* s, int32_t m, int32_t i, int32_t j);

}  // namespace vexa
