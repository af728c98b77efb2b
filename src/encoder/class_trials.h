// What the trials of classes on a block share between the candidate buffers,
// the choice of one block's class and the pass over the image.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/coder_state.h"
#include "common/neighbourhood.h"
#include "encoder/class_assignment.h"

namespace vexa {

constexpr int32_t kMaxTopBlock = 32;

// Offset of pixel (y, x) in a row of the candidate buffers. Top blocks are
// 8 or 32 pixels wide, a power of two, so y mod B is a mask.
inline int32_t candidate_index(const CandidateBuffers* cand, int32_t y, int32_t x) {
  const int32_t b = cand->block_size;
  return (y & (b - 1)) * b + (x & (b - 1));
}

// Reach of the context neighbours above, left and right of a pixel: the
// margins of the padded symbols and of the symbol window.
constexpr int32_t kAbove = kContextReachUp, kLeft = kContextReachLeft, kRight = kContextReachRight;

inline int32_t padded_index(const CandidateBuffers* cand, int32_t y, int32_t x) {
  const int32_t b = cand->block_size;
  return (kAbove + (y & (b - 1))) * cand->padded_stride + kLeft + (x & (b - 1));
}
// The sums of the kept pixel costs of the block under every class
// 0..classes-1 into sums[m], each in raster order, taken side by side so
// that the classes' additions overlap.
void kept_costs(const CandidateBuffers* cand, int32_t classes, int32_t y0, int32_t x0, int32_t y1, int32_t x1,
                double* sums);

// Whether every pixel of the block reads its context neighbours at their
// plain offsets, all inside the image.
bool block_reads_plain_offsets(const EncoderState* s, int32_t y0, int32_t x0, int32_t y1, int32_t x1);

// A whole top block away from the image borders reads every context
// neighbour at its plain offset. The part of each context from outside the
// block does not change while classes are tried and is summed once, from a
// 16-bit copy of the symbols around the block with zeros in its place; each
// class adds the part from inside, a plain weighted sum over its padded
// symbols. Nothing is written in place, and the sums are the same integers.
struct TopBlockContexts {
  int32_t outside[kMaxTopBlock * kMaxTopBlock];  // pixel (r, c) at r * kMaxTopBlock + c
  int32_t offset[kContextNeighbours];            // the neighbours' offsets in the padded symbols
};

// Whether rows y0..y1-1, columns x0..x1-1 are a whole top block of the buffers.
bool is_top_block(const EncoderState* s, const CandidateBuffers* cand, int32_t y0, int32_t x0, int32_t y1,
                  int32_t x1);

// The part of each context of the top block from outside it.
void sum_outside_contexts(const EncoderState* s, const CandidateBuffers* cand, int32_t y0, int32_t x0, int32_t y1,
                          int32_t x1, TopBlockContexts* t);

// Pixel-cost sum of the top block under class m, each pixel's cost kept in
// the candidate buffers.
double top_block_class_cost(const EncoderState* s, CandidateBuffers* cand, const TopBlockContexts* t,
                            int32_t m, int32_t y0, int32_t x0, int32_t y1, int32_t x1, bool codes_symbols);

// The cheapest of the classes' totals (rank cost plus pixel costs): the
// lowest, the lower class among equal ones, class 0 when none is below 1e8.
int32_t cheapest_class(const double* totals, int32_t classes);

}  // namespace vexa
