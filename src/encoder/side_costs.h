// The encoder's estimates of what the side information costs.
//
// Class assignment prices each class by the rank the class map would code it
// with and each quadtree split by its flag, threshold optimisation prices the
// steps between thresholds, and coefficient refinement prices coefficients.
// Those prices come from the models the section writers choose for the
// current state: the count_* functions count a section without writing it,
// refresh the matching prices from the writer's choice and return the
// section's estimated size. Until a section has been counted its prices are
// the starting ones (log2 M per rank, 1 bit per flag, free thresholds,
// parameter 0 for every coefficient position).
#pragma once

#include <cstdint>

#include "common/coder_state.h"
#include "common/neighbourhood.h"
#include "format/predictors.h"

namespace vexa {

struct SideCosts {
  CoefficientCosts coefficient_bits;                 // [parameter][magnitude], fixed for the mode
  int32_t coef_params[kMaxTaps] = {};         // parameter of each coefficient position
  double threshold_bits[kThresholdTop + 1] = {};     // step d = 0..513 between thresholds
  double rank_bits[kMaxClasses] = {};                // rank 0..M-1 of a class
  double split_bits[kSplitContexts][2] = {};         // split flag 0 and 1 of each context
};

void init_side_costs(SideCosts* costs, const EncoderState* s);

int64_t count_predictors(const EncoderState* s, SideCosts* costs);
int64_t count_thresholds(const EncoderState* s, SideCosts* costs);
int64_t count_class_map(const EncoderState* s, SideCosts* costs);

}  // namespace vexa
