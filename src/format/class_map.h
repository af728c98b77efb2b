// The class-map section: split flags (with the quadtree) and move-to-front
// ranks of the block classes, in one traversal of the blocks.
#pragma once

#include <cstdint>

#include "common/bit_io.h"
#include "common/coder_state.h"

namespace vexa {

// What the writer counted in the class map and the models it chose to code it.
struct ClassMapChoice {
  bool quadtree = false;
  int64_t split_counts[kSplitContexts][2] = {};  // flags 0 and 1 of each split context
  int32_t split_choice[kSplitContexts] = {};     // range mode: split model of each context
  int32_t rank_codes[kMaxClasses] = {};          // range mode: length code of each rank; Huffman: code length
};

// Writes the section (out != null) or only counts it (out == null), with the
// quadtree of block sizes or fixed 8 x 8 blocks; fills `choice` either way.
// Returns the size in bits: the exact size when writing, an estimate without
// the models' own description when counting. Reads the state only.
int64_t put_class_map(OutStream* out, const EncoderState* s, bool quadtree, ClassMapChoice* choice);

// The bits the chosen models spend on a split flag b of context c
// (split_bits[c][b]; meaningful with the quadtree) and on each rank
// 0..classes-1.
void class_map_symbol_costs(const ClassMapChoice& choice, int32_t classes, bool huffman,
                            double split_bits[kSplitContexts][2], double* rank_bits);

// Reads the section into the state's class map (see DecoderState::class_cells).
void get_class_map(InStream* in, DecoderState* s);

// Gives the visible part of the block of `size` (2..32, aligned to it) at
// (y, x) the class cls in the state's class map.
void set_block_class(DecoderState* s, int32_t y, int32_t x, int32_t size, int32_t cls);

// The classes of the 2 x 2 cells of pixel row y: width / 2 entries.
void class_row(const DecoderState* s, int32_t y, int8_t* classes);

}  // namespace vexa
