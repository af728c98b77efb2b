// The threshold section: per class the differences of the coded thresholds,
// then (V >= 2) the model shape of each of the 16 levels.
#pragma once

#include <cstdint>

#include "common/bit_io.h"
#include "common/coder_state.h"

namespace vexa {

// Chooses the parameter that codes the thresholds in the fewest bits (a
// geometric model in range mode, a Rice parameter in Huffman mode), stores it
// in *param, and writes the section when out != null. Returns its size in
// bits: the exact size when writing; when counting, the differences' bits
// without the parameter and the model shapes.
int64_t put_thresholds(OutStream* out, const EncoderState* s, int32_t* param);

// The bits of a step of d = 0..513 between consecutive thresholds under the
// chosen parameter, untruncated: an estimate for a step whose predecessor is
// not known yet.
void threshold_step_costs(int32_t param, bool huffman, double bits[kThresholdTop + 1]);

// Fills level_of_context of every class and level_shape.
void get_thresholds(InStream* in, DecoderState* s);

}  // namespace vexa
