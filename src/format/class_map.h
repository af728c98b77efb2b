// The class-map section: split flags (with the quadtree) and move-to-front
// ranks of the block classes, in one traversal of the blocks.
#pragma once

#include <cstdint>

#include "common/bit_io.h"
#include "common/coder_state.h"

namespace vexa {

// Writes the section (out != null) or only counts it (out == null). Refreshes
// split_bits and rank_bits in range mode on every call, rank_bits in Huffman
// mode only when counting. Returns the size in bits.
int32_t put_class_map(OutStream* out, EncoderState* s);
void get_class_map(InStream* in, DecoderState* s);

}  // namespace vexa
