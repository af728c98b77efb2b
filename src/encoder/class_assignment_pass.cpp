/*
 * Runs one raster-order pass over the image's top blocks, on threads ahead of the commit order or
 * serially, then recomputes the cost from the state left behind.
 */
#include "encoder/class_assignment.h"

#include <algorithm>
#include <vector>

#include "encoder/block_size_search.h"
#include "encoder/class_trials.h"
#include "encoder/cost_model.h"
#include "encoder/search_ahead.h"

namespace vexa {

double reassign_classes(EncoderState* s, const SideCosts& costs) {
  const bool quadtree = uses_quadtree(s);
  const int32_t b = quadtree ? 32 : 8;
  AssignmentPass pass;
  begin_assignment_pass(s, &costs, b, &pass);
  if (!quadtree && pool_size(s->pool) > 1) {
    reassign_fixed_blocks_ahead(s, &pass);
    return refresh_contexts_and_cost(s);
  }
  if (quadtree && pool_size(s->pool) > 1) {
    search_top_blocks_ahead(s, &pass);
    return refresh_contexts_and_cost(s);
  }
  for (int32_t y0 = 0; y0 < s->params.height; y0 += b) {
    const int32_t y1 = std::min(y0 + b, s->params.height);
    for (int32_t x0 = 0; x0 < s->params.width; x0 += b) {
      // The buffers hold one top block, indexed modulo b, so they must be refilled before its
      // search.
      fill_candidates(s, &pass.cand, y0, x0);
      if (quadtree) {
        search_block(s, &pass, y0, x0, 32, s->params.width, 4);
      } else {
        // Must precede the choice, which prices each class by its current rank.
        update_class_ranks(s, &pass, y0, x0, b, s->params.width);
        choose_block_class(s, &pass, y0, x0, y1, std::min(x0 + b, s->params.width));
      }
    }
  }
  // Committing a block writes classes, predictions and symbols but not contexts.
  return refresh_contexts_and_cost(s);
}

}  // namespace vexa
