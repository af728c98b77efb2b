// The threshold section: per class the differences of the coded thresholds,
// then (V >= 2) the model shape of each of the 16 levels.
#pragma once

#include <cstdint>

#include "common/bit_io.h"
#include "common/coder_state.h"

namespace vexa {

// Writes when out != null; counting refreshes threshold_bits.
int32_t put_thresholds(OutStream* out, EncoderState* s);

// Fills level_of_context of every class and level_shape.
void get_thresholds(InStream* in, DecoderState* s);

}  // namespace vexa
