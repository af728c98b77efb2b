#include "encoder/block_size_search.h"

#include <algorithm>
#include <bit>

#include "encoder/class_trials.h"

namespace vexa {

namespace {

// The level of a top block: four levels of splits below it.
constexpr int32_t kTopBlockLevel = 4;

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
  const uint64_t saved_moved = pass->moved_classes;

  SearchTrace* trace = pass->trace;
  const size_t at = trace ? trace->nodes.size() : 0;
  int32_t moved[3];
  if (trace) trace->nodes.emplace_back();
  update_class_ranks(s, pass, y0, x0, b, limit, moved);
  // Between the parent's trial and this one only the parent's choice and the
  // earlier quadrants were committed inside the parent, so most of this
  // block's pixel costs are known already.
  const int32_t k = parent ? choose_quadrant_class(s, pass, y0, x0, y1, x1, parent->y0, parent->x0, parent->y1,
                                                   parent->x1)
                    : choose_block_class(s, pass, y0, x0, y1, x1);
  if (trace) {
    record_moves(moved, trace->nodes[at].moved);
    trace->nodes[at].chosen = static_cast<int8_t>(k);
  }
  const double leaf_side = pass->costs->rank_bits[ranks[k]];
  if (level == 0) return leaf_side;

  // The split flag's context, as the class-map coder will see it.
  Array2D<uint8_t>& map = s->split_maps[level - 1];
  const int32_t by = y0 >> (level + 1), bx = x0 >> (level + 1);
  const int32_t context = split_context(map, level, y0, x0, b, limit);
  const double* flag_bits = pass->costs->split_bits[context];

  // The block as committed costs what its class's trial found.
  const double whole = pass->chosen_sum + leaf_side + flag_bits[0];

  // The quadrants start from the ranks as they were before this block's update.
  std::copy_n(saved_ranks, classes, ranks);
  pass->moved_classes = saved_moved;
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
  const double split_pixels = block_cost(s, y0, x0, y1, x1);
  const double split = split_pixels + split_side;

  // A tie keeps the split.
  const bool split_won = split <= whole;
  if (trace) {
    SearchTrace::Node& node = trace->nodes[at];
    node.split_context = static_cast<uint8_t>(context);
    node.split_pixels = split_pixels;
    node.split_won = split_won;
  }
  if (split_won) {
    map[by][bx] = 1;
    return split_side;
  }
  std::copy_n(saved_ranks, classes, ranks);
  pass->moved_classes = saved_moved;
  update_class_ranks(s, pass, y0, x0, b, limit, moved);
  if (trace) record_moves(moved, trace->nodes[at].kept_moved);
  commit_block_class(s, &pass->cand, k, y0, x0, y1, x1);
  clear_split_flags(s, by, bx, level);
  return leaf_side + flag_bits[0];
}

// What a replay needs besides the trace.
struct Replay {
  const SearchTrace& trace;
  const SideCosts& costs;
  int32_t classes, height, width;
  size_t next = 0;  // the next node of the trace
  int32_t* ranks;
};

// search_node's decisions from the trace: false at the first that comes out
// otherwise; else *side is what search_node returns.
bool replay_node(Replay* r, int32_t y0, int32_t x0, int32_t b, int32_t level, double* side) {
  const int32_t y1 = std::min(y0 + b, r->height), x1 = std::min(x0 + b, r->width);
  *side = 0.0;
  if (y0 >= y1 || x0 >= x1) return true;
  if (r->next >= r->trace.nodes.size()) return false;
  const SearchTrace::Node& node = r->trace.nodes[r->next++];
  int32_t* ranks = r->ranks;
  int32_t saved_ranks[kMaxClasses];
  std::copy_n(ranks, r->classes, saved_ranks);
  replay_moves(node.moved, ranks, r->classes);

  double chosen_sum = 0;
  const int32_t best_class = replay_choice(r->trace, node, r->costs, ranks, &chosen_sum);
  if (best_class != node.chosen) return false;
  const double leaf_side = r->costs.rank_bits[ranks[best_class]];
  if (level == 0) {
    *side = leaf_side;
    return true;
  }
  const double* flag_bits = r->costs.split_bits[node.split_context];
  const double whole = chosen_sum + leaf_side + flag_bits[0];
  std::copy_n(saved_ranks, r->classes, ranks);
  const int32_t h = b / 2;
  double split_side = flag_bits[1], quadrant = 0;
  if (!replay_node(r, y0, x0, h, level - 1, &quadrant)) return false;
  split_side += quadrant;
  if (!replay_node(r, y0, x0 + h, h, level - 1, &quadrant)) return false;
  split_side += quadrant;
  if (!replay_node(r, y0 + h, x0, h, level - 1, &quadrant)) return false;
  split_side += quadrant;
  if (!replay_node(r, y0 + h, x0 + h, h, level - 1, &quadrant)) return false;
  split_side += quadrant;
  const double split = node.split_pixels + split_side;
  if ((split <= whole) != node.split_won) return false;
  if (node.split_won) {
    *side = split_side;
    return true;
  }
  std::copy_n(saved_ranks, r->classes, ranks);
  replay_moves(node.kept_moved, ranks, r->classes);
  *side = leaf_side + flag_bits[0];
  return true;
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

void begin_search_trace(SearchTrace* trace, const SideCosts& costs, int32_t classes) {
  // The cheapest and dearest rank from each rank on.
  trace->cheapest_from[classes] = trace->dearest_from[classes] = 0;
  for (int32_t r = classes - 1; r >= 0; --r) {
    const double bits = costs.rank_bits[r];
    trace->cheapest_from[r] = r == classes - 1 ? bits : std::min(bits, trace->cheapest_from[r + 1]);
    trace->dearest_from[r] = r == classes - 1 ? bits : std::max(bits, trace->dearest_from[r + 1]);
  }
  trace->rank_bits = costs.rank_bits;
  trace->nodes.clear();
  trace->sum_class.clear();
  trace->sum.clear();
}

void record_class_sums(SearchTrace* trace, const double* sums, int32_t classes, const int32_t* ranks,
                       uint64_t moved) {
  SearchTrace::Node& node = trace->nodes.back();
  // A class moved since the trace began has the same rank under any ranks
  // before it; any other ranks at least as far back as the moved ones
  // reach. A class whose least total exceeds some class's greatest cannot
  // win (the margin is far above the rounding of these sums).
  const int32_t known = std::popcount(moved);
  double least[kMaxClasses], bound = 1e300;
  for (int32_t m = 0; m < classes; ++m) {
    const bool fixed = (moved >> m) & 1;
    least[m] = sums[m] + (fixed ? trace->rank_bits[ranks[m]] : trace->cheapest_from[known]);
    bound = std::min(bound, sums[m] + (fixed ? trace->rank_bits[ranks[m]] : trace->dearest_from[known]));
  }
  bound += 1e-3;
  node.first_sum = static_cast<int32_t>(trace->sum.size());
  for (int32_t m = 0; m < classes; ++m)
    if (least[m] <= bound) {
      trace->sum_class.push_back(static_cast<int8_t>(m));
      trace->sum.push_back(sums[m]);
    }
  node.sum_count = static_cast<uint8_t>(static_cast<int32_t>(trace->sum.size()) - node.first_sum);
}

int32_t replay_choice(const SearchTrace& trace, const SearchTrace::Node& node, const SideCosts& costs,
                      const int32_t* ranks, double* chosen_sum) {
  // The classes left out cost more than the cheapest under any ranks, and
  // the lower class wins a tie, as in cheapest_class.
  double best_cost = 1e8;
  int32_t best_class = -1;
  for (int32_t i = node.first_sum; i < node.first_sum + node.sum_count; ++i) {
    const int32_t m = trace.sum_class[static_cast<size_t>(i)];
    const double total = costs.rank_bits[ranks[m]] + trace.sum[static_cast<size_t>(i)];
    if (total < best_cost) {
      best_cost = total;
      best_class = m;
      if (chosen_sum != nullptr) *chosen_sum = trace.sum[static_cast<size_t>(i)];
    }
  }
  return best_class;
}

bool replay_block(const SearchTrace& trace, const SideCosts& costs, int32_t classes, int32_t height, int32_t width,
                  int32_t y0, int32_t x0, int32_t* ranks) {
  Replay r{trace, costs, classes, height, width, 0, ranks};
  double side = 0;
  return replay_node(&r, y0, x0, kMaxTopBlock, kTopBlockLevel, &side) && r.next == trace.nodes.size();
}

}  // namespace vexa
