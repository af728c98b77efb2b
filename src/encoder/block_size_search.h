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
// of the classes that could win the node under ranks that agree on the
// classes moved to the front since the block began (the others cost more
// than some class under any such ranks), the
// class chosen, the split flag's context, the pixel cost of the split and
// whether it won. None of these numbers depends on the ranks as long as every
// decision comes out the same: replay_block takes the decisions again from
// them under other ranks, with the same expressions in the same order.
struct SearchTrace {
  // Classes, counts and contexts are small (below kMaxClasses and
  // kSplitContexts), kept in bytes: a trace is kept for every block
  // searched ahead.
  struct Node {
    int8_t moved[3] = {};       // the update before the node's choice
    int8_t kept_moved[3] = {};  // the update again when it is kept whole
    int8_t chosen = 0;
    uint8_t sum_count = 0;
    uint8_t split_context = 0;
    bool split_won = false;
    int32_t first_sum = 0;
    double split_pixels = 0;
  };
  const double* rank_bits = nullptr;
  double cheapest_from[kMaxClasses + 1] = {};  // the cheapest rank cost from each rank on
  double dearest_from[kMaxClasses + 1] = {};   // and the dearest
  std::vector<Node> nodes;
  std::vector<int8_t> sum_class;
  std::vector<double> sum;
};

// The classes of a rank update, written down and moved to the front again.
inline void record_moves(const int32_t list[3], int8_t moved[3]) {
  for (int e = 0; e < 3; ++e) moved[e] = static_cast<int8_t>(list[e]);
}
inline void replay_moves(const int8_t moved[3], int32_t* ranks, int32_t classes) {
  const int32_t list[3] = {moved[0], moved[1], moved[2]};
  move_classes_to_front(list, ranks, classes);
}

// Empties the trace for a search of a pass with these prices.
void begin_search_trace(SearchTrace* trace, const SideCosts& costs, int32_t classes);

// Writes down the sums of a node's choice (sums[m] of class m) that could
// win under ranks that differ from `ranks` only in the classes not `moved`
// (AssignmentPass::moved_classes).
void record_class_sums(SearchTrace* trace, const double* sums, int32_t classes, const int32_t* ranks,
                       uint64_t moved);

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
