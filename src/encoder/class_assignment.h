// Class assignment: every block tries every class and keeps the cheapest
// (pixel costs plus the rank cost of its class in the class map).
#pragma once

#include <cstdint>

#include "common/buffer.h"
#include "common/coder_state.h"
#include "encoder/side_costs.h"

namespace vexa {

struct SearchTrace;

// Predictions and error symbols of every pixel of the current top block under
// every class; pixel (y, x) is at (y mod B) * B + (x mod B).
struct CandidateBuffers {
  int32_t block_size = 0;          // B
  Array2D<int32_t> predictions;    // M x B*B
  Array2D<int16_t> symbols;        // M x B*B (at most 2 maxval)
  // Work space of the predictions, 16-bit (coefficients stay in -128..128 and
  // samples in 0..255, so every product fits) and zero beyond K:
  int32_t padded_order = 0;        // K rounded up to a multiple of 8
  Array2D<int16_t> neighbours;     // B*B x padded_order: the samples each pixel's prediction reads
  Array2D<int16_t> coefficients;   // M x padded_order
  // The symbols again, 16-bit, inside a zero margin as wide as the context
  // neighbours reach (3 rows above, 3 columns left, 2 right): a top block's
  // contexts under one class are then plain weighted sums over this array.
  int32_t padded_stride = 0;       // 3 + B + 2, with room for groups of 8 pixels
  Array2D<int16_t> padded_symbols; // M x (3 + B) * padded_stride, pixel at (3 + r) * padded_stride + 3 + c
  // Pixel costs of every class from the blocks last tried, at the candidate
  // index, so that a quadrant can take over the costs its parent's trial found.
  Array2D<float> pixel_costs;      // M x B*B
  // The level each kept cost was priced at: a quadrant's pixel whose level
  // under a class is the one kept has the kept cost (its prediction and value
  // are the class's throughout the top block).
  Array2D<uint8_t> pixel_levels;   // M x B*B
  // The symbols once more, 16-bit, every class's of a pixel side by side
  // (the classes rounded up to a multiple of 8, the rest zero): the
  // contexts of one pixel under every class are then sums of whole rows.
  int32_t class_stride = 0;          // M rounded up to a multiple of 8
  Buffer<int16_t> symbols_by_pixel;  // B*B x class_stride, once fill_symbols_by_pixel has run
  bool by_pixel_filled = false;
  int32_t filled_rows = 0, filled_columns = 0;  // the block fill_candidates filled
};

// What one assignment pass works with besides the state: the prices of ranks
// and split flags, the move-to-front table of the classes (rank[m], reset at
// the start of the pass and updated before each block's choice) and the
// candidates of the current top block.
struct AssignmentPass {
  const SideCosts* costs = nullptr;
  int32_t ranks[kMaxClasses] = {};
  CandidateBuffers cand;
  // The origin of the top block being searched when every pixel of it reads
  // its context neighbours at their plain offsets (-1: none known).
  int32_t plain_top_y0 = -1, plain_top_x0 = -1;
  // The pixel-cost sum of the class the last choice committed: the cost of
  // the block as committed, the number block_cost would give.
  double chosen_sum = 0;
  // When set, the quadtree search writes down what it found (see
  // SearchTrace), for its decisions to be taken again under other ranks.
  SearchTrace* trace = nullptr;
  // Bit m: class m was moved to the front since the trace began. Those
  // classes hold the first ranks, in the order of their last moves, whatever
  // the ranks were before; the others keep their order behind them.
  uint64_t moved_classes = 0;
};

// Allocates the buffers for top blocks of size block_size and takes the
// classes' coefficients, once per pass (the predictors stay fixed in a pass).
void create_candidate_buffers(const EncoderState* s, CandidateBuffers* cand, int32_t block_size);

// A pass with the given prices, ranks reset, buffers for top blocks of size b.
void begin_assignment_pass(const EncoderState* s, const SideCosts* costs, int32_t block_size, AssignmentPass* pass);

// One pass over the image; returns the summed pixel cost afterwards.
double reassign_classes(EncoderState* s, const SideCosts& costs);

// Fills the candidate buffers for the top block at (y0, x0).
void fill_candidates(const EncoderState* s, CandidateBuffers* cand, int32_t y0, int32_t x0);

// The symbols side by side of the block fill_candidates filled, once after
// each fill: the trials of quadrants read them.
void fill_symbols_by_pixel(CandidateBuffers* cand, int32_t classes);

// Neighbour rank update of the pass's ranks; with `moved`, the classes moved
// to the front are stored there (block_rank_neighbours's list).
void update_class_ranks(const EncoderState* s, AssignmentPass* pass, int32_t y0, int32_t x0, int32_t b,
                        int32_t limit, int32_t* moved = nullptr);

// Tries every class on rows y0..y1-1, columns x0..x1-1; commits the best.
int32_t choose_block_class(EncoderState* s, AssignmentPass* pass, int32_t y0, int32_t x0, int32_t y1, int32_t x1);

// choose_block_class for a quadrant of the block y0p..y1p-1, x0p..x1p-1 whose
// classes were tried just before, with nothing committed inside that parent
// since but the parent's choice and earlier quadrants: a pixel whose context
// neighbours all lie in the quadrant or outside the parent has the same
// context, and so the same cost, under every class as in the parent's trial.
int32_t choose_quadrant_class(EncoderState* s, AssignmentPass* pass, int32_t y0, int32_t x0, int32_t y1, int32_t x1,
                              int32_t y0p, int32_t x0p, int32_t y1p, int32_t x1p);

// Sets class, prediction and error symbol of the block's pixels to class m.
void commit_block_class(EncoderState* s, const CandidateBuffers* cand, int32_t m, int32_t y0,
                        int32_t x0, int32_t y1, int32_t x1);

// Sum of pixel costs of the block with contexts recomputed from the symbols in
// place and levels from each pixel's own class (updates contexts and levels).
double block_cost(EncoderState* s, int32_t y0, int32_t x0, int32_t y1, int32_t x1);

}  // namespace vexa
