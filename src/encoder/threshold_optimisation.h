// Thresholds of every class by dynamic programming over the context values,
// and in stage 2 the model shape of every level.
#pragma once

#include <cstdint>

#include "common/coder_state.h"
#include "encoder/side_costs.h"

namespace vexa {

// Thresholds priced by costs.threshold_bits.
double tune_thresholds(EncoderState* s, const SideCosts& costs);

// The dynamic programme for one class: F is 16 rows of 514 prefix sums
// (F[u][i] = cost of context values < i at level u); tc the 514 threshold
// costs. Writes t[0..14]; t[15] = 513. Exposed for tests.
void optimise_class_thresholds(const double* F, const double* tc, int32_t t[kLevelCount]);

}  // namespace vexa
