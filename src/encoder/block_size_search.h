// Quadtree search of one top block: splits and leaf classes.
#pragma once

#include <cstdint>
#include <vector>

#include "common/coder_state.h"
#include "encoder/class_assignment.h"

namespace vexa {

// Returns the side cost of the block's part of the class map.
double search_block(EncoderState* s, AssignmentPass* pass, int32_t y0, int32_t x0, int32_t b, int32_t limit,
                    int32_t level);

// What one search of a top block found, node by node in the order it tried
// them: the classes each rank update moved to the front, the pixel-cost sums
// of the classes that could win the node under some ranks (the others cost
// more than the cheapest by more than any two ranks' costs differ), the
// class chosen, the split flag's context, the pixel cost of the split and
// whether it won. None of these numbers depends on the ranks as long as every
// decision comes out the same: replay_block takes the decisions again from
// them under other ranks, with the same expressions in the same order.
struct SearchTrace {
  struct Node {
    int32_t moved[3] = {};       // the update before the node's choice
    int32_t kept_moved[3] = {};  // the update again when it is kept whole
    int32_t first_sum = 0, sum_count = 0;
    int32_t chosen = 0;
    int32_t split_context = 0;
    double split_pixels = 0;
    bool split_won = false;
  };
  double spread = 0;  // the dearest rank's cost less the cheapest's
  std::vector<Node> nodes;
  std::vector<int32_t> sum_class;
  std::vector<double> sum;
};

// Empties the trace for a search of a pass with these prices.
void begin_search_trace(SearchTrace* trace, const SideCosts& costs, int32_t classes);

// Writes down the sums of a node's choice (sums[m] of class m).
void record_class_sums(SearchTrace* trace, const double* sums, int32_t classes);

// The class a node's choice takes under `ranks` from its sums in the trace
// (-1 when none costs below the limit of cheapest_class), with its sum.
int32_t replay_choice(const SearchTrace& trace, const SearchTrace::Node& node, const SideCosts& costs,
                      const int32_t* ranks, double* chosen_sum);

// Takes the decisions of the search traced at (y0, x0) again under `ranks`
// (the pass's ranks before the block, updated as the search would): true
// when every decision comes out as it did, the search under these ranks then
// being the same search; `ranks` is then as that search leaves it.
bool replay_block(const SearchTrace& trace, const SideCosts& costs, int32_t classes, int32_t height, int32_t width,
                  int32_t y0, int32_t x0, int32_t* ranks);

}  // namespace vexa
