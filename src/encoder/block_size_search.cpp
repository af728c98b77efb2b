#include "encoder/block_size_search.h"

#include <algorithm>

#include "encoder/class_trials.h"

namespace vexa {

namespace {

// Clears the flags of the block (by, bx) at `level` and of every block inside
// it on the levels below, so a block kept whole leaves only zeros under it.
void clear_split_flags(EncoderState* s, int32_t by, int32_t bx, int32_t level) {
  for (int32_t l = level; l >= 1; --l) {
    const int32_t scale = 1 << (level - l);
    Array2D<uint8_t>& map = s->split_maps[l - 1];
    for (int32_t y = by * scale; y < (by + 1) * scale; ++y)
      std::fill_n(map[y] + bx * scale, scale, uint8_t{0});
  }
}

struct Bounds {
  int32_t y0, x0, y1, x1;
};

// search_block of a node whose parent's classes were tried just before
// (parent non-null) or of a block on its own.
double search_node(EncoderState* s, AssignmentPass* pass, int32_t y0, int32_t x0, int32_t b, int32_t limit,
                   int32_t level, const Bounds* parent) {
  const int32_t y1 = std::min(y0 + b, s->params.height), x1 = std::min(x0 + b, s->params.width);
  if (y0 >= y1 || x0 >= x1) return 0.0;  // wholly outside the image at the right or bottom

  const int32_t classes = s->params.class_count;
  int32_t* ranks = pass->ranks;
  int32_t saved_ranks[kMaxClasses];
  std::copy_n(ranks, classes, saved_ranks);

  update_class_ranks(s, pass, y0, x0, b, limit);
  // Between the parent's trial and this one only the parent's choice and the
  // earlier quadrants were committed inside the parent, so most of this
  // block's pixel costs are known already.
  const int32_t k = parent ? choose_quadrant_class(s, pass, y0, x0, y1, x1, parent->y0, parent->x0, parent->y1,
                                                   parent->x1)
                    : pass->choose_top ? pass->choose_top(s, pass, y0, x0, y1, x1)
                                       : choose_block_class(s, pass, y0, x0, y1, x1);
  const double leaf_side = pass->costs->rank_bits[ranks[k]];
  if (level == 0) return leaf_side;

  // The split flag's context, as the class-map coder will see it.
  Array2D<uint8_t>& map = s->split_maps[level - 1];
  const int32_t by = y0 >> (level + 1), bx = x0 >> (level + 1);
  const double* flag_bits = pass->costs->split_bits[split_context(map, level, y0, x0, b, limit)];

  // The block as committed costs what its class's trial found.
  const double whole = pass->chosen_sum + leaf_side + flag_bits[0];

  // The quadrants start from the ranks as they were before this block's update.
  std::copy_n(saved_ranks, classes, ranks);
  const int32_t h = b / 2;
  // Separate statements: the quadrants must be searched in coding order.
  double split_side = flag_bits[1];
  const Bounds self = {y0, x0, y1, x1};
  split_side += search_node(s, pass, y0, x0, h, limit, level - 1, &self);
  split_side += search_node(s, pass, y0, x0 + h, h, limit, level - 1, &self);
  split_side += search_node(s, pass, y0 + h, x0, h, limit, level - 1, &self);
  // The block to the upper right of the last quadrant lies outside this block
  // and is not coded yet.
  split_side += search_node(s, pass, y0 + h, x0 + h, h, x1, level - 1, &self);
  const double split = block_cost(s, y0, x0, y1, x1) + split_side;

  // A tie keeps the split.
  if (split <= whole) {
    map[by][bx] = 1;
    return split_side;
  }
  std::copy_n(saved_ranks, classes, ranks);
  update_class_ranks(s, pass, y0, x0, b, limit);
  commit_block_class(s, &pass->cand, k, y0, x0, y1, x1);
  clear_split_flags(s, by, bx, level);
  return leaf_side + flag_bits[0];
}

}  // namespace

double search_block(EncoderState* s, AssignmentPass* pass, int32_t y0, int32_t x0, int32_t b, int32_t limit,
                    int32_t level) {
  const int32_t y1 = std::min(y0 + b, s->params.height), x1 = std::min(x0 + b, s->params.width);
  const bool plain = b == pass->cand.block_size && y0 < y1 && x0 < x1 && block_reads_plain_offsets(s, y0, x0, y1, x1);
  pass->plain_top_y0 = plain ? y0 : -1;
  pass->plain_top_x0 = plain ? x0 : -1;
  return search_node(s, pass, y0, x0, b, limit, level, nullptr);
}

}  // namespace vexa
