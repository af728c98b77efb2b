// Quadtree search of one top block: splits and leaf classes.
#pragma once

#include <cstdint>

#include "common/coder_state.h"
#include "encoder/class_assignment.h"

namespace vexa {

// Returns the side cost of the block's part of the class map.
double search_block(EncoderState* s, AssignmentPass* pass, int32_t y0, int32_t x0, int32_t b, int32_t limit,
                    int32_t level);

}  // namespace vexa
