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

// How much of the search a pass runs. The defaults are the full search (-o).
struct RefinementSearch {
  int32_t pairs = 0;     // random pairs per class; 0: one per coefficient (K)
  int32_t row_step = 1;  // the candidates are priced on every row_step-th row
                         // (the pixel part scaled by row_step); the chosen
                         // move then applies to every pixel of the class
};

// Coefficients priced by costs (parameters and bits of the predictor section).
double refine_coefficients(EncoderState* s, const SideCosts& costs, RefinementRandom* rng,
                           const RefinementSearch& search = {});

void refine_coefficient_pair(EncoderState* s, const SideCosts& costs, int32_t m, int32_t i, int32_t j);

}  // namespace vexa
