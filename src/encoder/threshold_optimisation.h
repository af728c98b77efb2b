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

// One level of that programme: for every end position i in bottom..top, the
// start k <= i of the level's run that minimises D[k] - F[k] + tc[i - k] +
// tc[k - start_prev[k]] (k = i unless a smaller k is strictly cheaper, the
// first such k on ties), into start[i] and D[i]. The plain form is the
// oracle of the tuned one, which makes the same choices and sums.
void place_threshold_level(double* D, const double* Fj, const double* tc, const int32_t* start_prev, int32_t* start,
                           int32_t top, int32_t bottom);
void place_threshold_level_plain(double* D, const double* Fj, const double* tc, const int32_t* start_prev,
                                 int32_t* start, int32_t top, int32_t bottom);

}  // namespace vexa
