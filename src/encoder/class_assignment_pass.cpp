#include "encoder/class_assignment.h"

#include <algorithm>
#include <vector>

#include "encoder/block_size_search.h"
#include "encoder/class_trials.h"
#include "encoder/cost_model.h"

namespace vexa {

namespace {

// Fixed blocks, a few at a time, tried ahead on the threads. A block's pixel
// costs depend on the classes chosen before it only through the error
// symbols of the blocks above it, final by then, and of the block to its
// left, whose last columns its first columns read. So while the blocks of a
// stretch of a row are still undecided, all their candidates and every
// class's pixel costs can be computed at once from the state as it is; then
// the blocks are decided in order, and a block whose left neighbour's symbols
// came out different from those it was priced with has the pixels that read
// them priced again. Every cost is then the number the decision in order
// would have computed, summed in the same order, so the choices are the
// same. Blocks near the image borders read their contexts in place and are
// tried when their turn comes.
// Blocks priced ahead at a time, at most: fixed blocks, and the quadtree's
// top blocks (whose candidates under every class take a megabyte or more
// with many classes; pricing them is a small part of the quadtree's search,
// which goes block by block on the calling thread).
constexpr int32_t kMaxStretch = 32;
constexpr int32_t kMaxTopStretch = 8;

struct AheadBlock {
  CandidateBuffers cand;
  bool priced = false;                                   // sums hold every class's cost
  double sums[kMaxClasses] = {};                         // pixel-cost sum under each class
  int32_t left[kMaxTopBlock * kContextReachLeft] = {};   // the left neighbour's last columns they assumed
};

// The last kContextReachLeft columns of the left neighbour, rows y0..y1-1.
void read_left_columns(const EncoderState* s, int32_t y0, int32_t x0, int32_t y1, int32_t* out) {
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t i = 0; i < kContextReachLeft; ++i) *out++ = s->error_symbols[y][x0 - kContextReachLeft + i];
}

bool is_priceable(const EncoderState* s, const CandidateBuffers* cand, int32_t y0, int32_t x0, int32_t y1, int32_t x1) {
  return x0 >= kContextReachLeft && is_top_block(s, cand, y0, x0, y1, x1) && block_reads_plain_offsets(s, y0, x0, y1, x1);
}

void price_ahead(const EncoderState* s, AheadBlock* a, int32_t y0, int32_t x0, int32_t y1, int32_t x1) {
  fill_candidates(s, &a->cand, y0, x0);
  a->priced = is_priceable(s, &a->cand, y0, x0, y1, x1);
  if (!a->priced) return;
  read_left_columns(s, y0, x0, y1, a->left);
  TopBlockContexts top;
  sum_outside_contexts(s, &a->cand, y0, x0, y1, x1, &top);
  const bool codes_symbols = !s->codes_pixel_values;
  for (int32_t m = 0; m < s->params.class_count; ++m)
    a->sums[m] = top_block_class_cost(s, &a->cand, &top, m, y0, x0, y1, x1, codes_symbols);
}

// Prices again the pixels that read the left neighbour for its last columns
// `now` (rows y0..y1-1, row after row), if they differ from those the block
// was priced with: those of the rows whose context neighbours (this row and
// the kContextReachUp above) take in a changed symbol.
void reprice_for_left(const EncoderState* s, AheadBlock* a, int32_t y0, int32_t x0, int32_t y1, int32_t x1,
                      const int32_t* now) {
  const int32_t rows = y1 - y0;
  if (std::equal(now, now + rows * kContextReachLeft, a->left)) return;
  bool changed[kMaxTopBlock] = {}, reads_change[kMaxTopBlock] = {};
  for (int32_t r = 0; r < rows; ++r)
    changed[r] = !std::equal(now + r * kContextReachLeft, now + (r + 1) * kContextReachLeft, a->left + r * kContextReachLeft);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t up = 0; up <= kContextReachUp && up <= r; ++up) reads_change[r] = reads_change[r] || changed[r - up];
  TopBlockContexts top;
  sum_outside_contexts(s, &a->cand, y0, x0, y1, x1, &top, now);
  const bool codes_symbols = !s->codes_pixel_values;
  for (int32_t m = 0; m < s->params.class_count; ++m)
    top_block_class_cost(s, &a->cand, &top, m, y0, x0, y1, x1, codes_symbols, kContextReachLeft, reads_change);
  kept_costs(&a->cand, s->params.class_count, y0, x0, y1, x1, a->sums);
  std::copy_n(now, rows * kContextReachLeft, a->left);
}

// The same for the left neighbour's symbols as they are now.
void reprice_left_columns(const EncoderState* s, AheadBlock* a, int32_t y0, int32_t x0, int32_t y1, int32_t x1) {
  int32_t now[kMaxTopBlock * kContextReachLeft];
  read_left_columns(s, y0, x0, y1, now);
  reprice_for_left(s, a, y0, x0, y1, x1, now);
}

// A stretch of fixed blocks priced ahead read their left neighbours'
// symbols from the previous pass, and a third of them changes. Once every
// block of the stretch is priced, each block but the first is priced again,
// still on the threads, for the symbols its left neighbour would have under
// the class it looks likeliest to take (the cheapest under the ranks as they
// are); only the blocks whose neighbour then takes another class are priced
// again in turn. Any guess gives the same costs in the end.
void price_for_likely_left(EncoderState* s, AssignmentPass* pass, std::vector<AheadBlock>& ahead, int32_t count,
                           int32_t y0, int32_t first, int32_t b) {
  const int32_t classes = s->params.class_count, y1 = std::min(y0 + b, s->params.height);
  int32_t likely[kMaxStretch];
  for (int32_t i = 0; i + 1 < count; ++i) {
    const AheadBlock& a = ahead[static_cast<size_t>(i)];
    if (!a.priced) {
      likely[i] = -1;
      continue;
    }
    double totals[kMaxClasses];
    for (int32_t m = 0; m < classes; ++m) totals[m] = pass->costs->rank_bits[pass->ranks[m]] + a.sums[m];
    likely[i] = cheapest_class(totals, classes);
  }
  parallel_for(s->pool, count - 1, [&](int64_t i) {
    AheadBlock* a = &ahead[static_cast<size_t>(i + 1)];
    const int32_t m = likely[i];
    if (m < 0 || !a->priced) return;
    const int32_t x0 = first + static_cast<int32_t>(i + 1) * b, x1 = std::min(x0 + b, s->params.width);
    const CandidateBuffers& left = ahead[static_cast<size_t>(i)].cand;
    int32_t guess[kMaxTopBlock * kContextReachLeft];
    int32_t* out = guess;
    for (int32_t y = y0; y < y1; ++y)
      for (int32_t k = 0; k < kContextReachLeft; ++k)
        *out++ = left.symbols[m][candidate_index(&left, y, x0 - kContextReachLeft + k)];
    reprice_for_left(s, a, y0, x0, y1, x1, guess);
  });
}

void reassign_fixed_blocks_ahead(EncoderState* s, AssignmentPass* pass) {
  constexpr int32_t b = 8;
  const int32_t classes = s->params.class_count;
  const int32_t stretch = std::min(kMaxStretch, 4 * pool_size(s->pool));
  std::vector<AheadBlock> ahead(static_cast<size_t>(stretch));
  for (AheadBlock& a : ahead) create_candidate_buffers(s, &a.cand, b);
  for (int32_t y0 = 0; y0 < s->params.height; y0 += b) {
    const int32_t y1 = std::min(y0 + b, s->params.height);
    for (int32_t first = 0; first < s->params.width; first += stretch * b) {
      const int32_t count = std::min(stretch, (s->params.width - first + b - 1) / b);
      parallel_for(s->pool, count, [&](int64_t i) {
        const int32_t x0 = first + static_cast<int32_t>(i) * b;
        price_ahead(s, &ahead[static_cast<size_t>(i)], y0, x0, y1, std::min(x0 + b, s->params.width));
      });
      price_for_likely_left(s, pass, ahead, count, y0, first, b);
      for (int32_t i = 0; i < count; ++i) {
        AheadBlock* a = &ahead[static_cast<size_t>(i)];
        const int32_t x0 = first + i * b, x1 = std::min(x0 + b, s->params.width);
        update_class_ranks(s, pass, y0, x0, b, s->params.width);
        pass->other = &a->cand;
        if (!a->priced) {
          choose_block_class(s, pass, y0, x0, y1, x1);
        } else {
          reprice_left_columns(s, a, y0, x0, y1, x1);
          double totals[kMaxClasses];
          for (int32_t m = 0; m < classes; ++m) totals[m] = pass->costs->rank_bits[pass->ranks[m]] + a->sums[m];
          commit_block_class(s, &a->cand, cheapest_class(totals, classes), y0, x0, y1, x1);
        }
        pass->other = nullptr;
      }
    }
  }
}

// The quadtree's top blocks, priced a stretch at a time on the threads as
// the fixed blocks are above: the candidates and every class's cost of the
// whole block depend on the classes chosen only through the left
// neighbour's last columns, priced again when they came out different. The
// search itself goes block by block in coding order, as on one thread, and
// takes its root's choice from those costs.
int32_t choose_priced_top(EncoderState* s, AssignmentPass* pass, int32_t y0, int32_t x0, int32_t y1, int32_t x1) {
  AheadBlock* a = static_cast<AheadBlock*>(pass->priced_top);
  if (!a->priced) return choose_block_class(s, pass, y0, x0, y1, x1);
  // The block's candidates are the pass's own during its search.
  std::swap(a->cand, pass->cand);
  reprice_left_columns(s, a, y0, x0, y1, x1);
  std::swap(a->cand, pass->cand);
  const int32_t classes = s->params.class_count;
  double totals[kMaxClasses];
  for (int32_t m = 0; m < classes; ++m) totals[m] = pass->costs->rank_bits[pass->ranks[m]] + a->sums[m];
  const int32_t best = cheapest_class(totals, classes);
  commit_block_class(s, &pass->cand, best, y0, x0, y1, x1);
  pass->chosen_sum = a->sums[best];
  return best;
}

void search_top_blocks_ahead(EncoderState* s, AssignmentPass* pass) {
  const int32_t classes = s->params.class_count;
  constexpr int32_t b = kMaxTopBlock;
  const int32_t width = s->params.width, height = s->params.height;
  // A block's candidates under every class are large (a third of a megabyte
  // for 16 classes, more than a megabyte for 63): one block for each thread,
  // up to kMaxTopStretch.
  const int32_t stretch = std::min(kMaxTopStretch, pool_size(s->pool));
  std::vector<AheadBlock> ahead(static_cast<size_t>(stretch));
  for (AheadBlock& a : ahead) create_candidate_buffers(s, &a.cand, b);
  pass->choose_top = choose_priced_top;
  for (int32_t y0 = 0; y0 < height; y0 += b) {
    const int32_t y1 = std::min(y0 + b, height);
    for (int32_t first = 0; first < width; first += stretch * b) {
      const int32_t count = std::min(stretch, (width - first + b - 1) / b);
      parallel_for(s->pool, count, [&](int64_t i) {
        const int32_t x0 = first + static_cast<int32_t>(i) * b;
        AheadBlock* a = &ahead[static_cast<size_t>(i)];
        price_ahead(s, a, y0, x0, y1, std::min(x0 + b, width));
        fill_symbols_by_pixel(&a->cand, classes);
      });
      for (int32_t i = 0; i < count; ++i) {
        AheadBlock* a = &ahead[static_cast<size_t>(i)];
        std::swap(pass->cand, a->cand);
        pass->priced_top = a;
        search_block(s, pass, y0, first + i * b, b, width, 4);
        std::swap(pass->cand, a->cand);
      }
    }
  }
  pass->choose_top = nullptr;
  pass->priced_top = nullptr;
}

}  // namespace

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
      fill_candidates(s, &pass.cand, y0, x0);
      if (quadtree) {
        search_block(s, &pass, y0, x0, 32, s->params.width, 4);
      } else {
        update_class_ranks(s, &pass, y0, x0, b, s->params.width);
        choose_block_class(s, &pass, y0, x0, y1, std::min(x0 + b, s->params.width));
      }
    }
  }
  return refresh_contexts_and_cost(s);
}

}  // namespace vexa
