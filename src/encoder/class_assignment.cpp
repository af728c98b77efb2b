#include "encoder/class_assignment.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/neighbourhood.h"
#include "common/prediction.h"
#include "encoder/block_size_search.h"
#include "encoder/class_trials.h"
#include "encoder/cost_model.h"
#include "encoder/dot_products.h"

namespace vexa {

void begin_assignment_pass(const EncoderState* s, const SideCosts* costs, int32_t block_size, AssignmentPass* pass) {
  pass->costs = costs;
  for (int32_t m = 0; m < s->params.class_count; ++m) pass->ranks[m] = m;
  create_candidate_buffers(s, &pass->cand, block_size);
}

void update_class_ranks(const EncoderState* s, AssignmentPass* pass, int32_t y0, int32_t x0, int32_t b,
                        int32_t limit, int32_t* moved) {
  int32_t list[3];
  update_block_ranks(s->pixel_class, y0, x0, b, limit, pass->ranks, s->params.class_count, list);
  for (int e = 0; e < 3; ++e) pass->moved_classes |= uint64_t{1} << list[e];
  if (moved != nullptr) std::copy_n(list, 3, moved);
}

namespace {

// Adds the costs of pixels x0..x0+n-1 of row y under class m to *sum, in
// raster order, given their contexts, and keeps each pixel's cost.
inline void add_row_costs(const EncoderState* s, CandidateBuffers* cand, int32_t m, int32_t y, int32_t x0,
                          int32_t n, const int32_t* ctx, bool codes_symbols, double* sum) {
  const int32_t limit = s->prediction_limit;
  const uint8_t* level_of = s->level_of_context[m];
  const int32_t at = candidate_index(cand, y, x0);
  const int32_t* pred = cand->predictions[m] + at;
  const int16_t* symbol = cand->symbols[m] + at;
  const int16_t* sample = s->samples[y] + x0;
  float* cost = cand->pixel_costs[m] + at;
  uint8_t* kept_level = cand->pixel_levels[m] + at;
  double t = *sum;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t level = level_of[ctx[i]];
    kept_level[i] = static_cast<uint8_t>(level);
    cost[i] = pixel_cost(s, level, clamp_prediction(pred[i], limit), codes_symbols ? symbol[i] : sample[i]);
    t += cost[i];
  }
  *sum = t;
}

// Pixel costs of the block under class m, the block's error symbols replaced
// by class m's and the contexts computed row by row from the symbols in place.
double class_cost_in_place(EncoderState* s, CandidateBuffers* cand, int32_t m, int32_t y0,
                           int32_t x0, int32_t y1, int32_t x1, bool codes_symbols) {
  const int32_t n = x1 - x0;
  for (int32_t y = y0; y < y1; ++y) std::copy_n(cand->symbols[m] + candidate_index(cand, y, x0), n, s->error_symbols[y] + x0);
  int32_t ctx[kMaxTopBlock];
  double sum = 0;
  for (int32_t y = y0; y < y1; ++y) {
    compute_context_row(s, y, x0, x1, ctx);
    add_row_costs(s, cand, m, y, x0, n, ctx, codes_symbols, &sum);
  }
  return sum;
}

// Whether a pixel at (y, x) with offset list offs reads its context
// neighbours at the plain offsets, all inside the image.
inline bool reads_plain_offsets(const EncoderState* s, const int32_t* offs, int32_t y, int32_t x) {
  if (y < kAbove || x < kLeft || x + kRight >= s->params.width) return false;
  for (int k = 0; k < kContextNeighbours; ++k)
    if (offs[k] != kNeighbourOffsets[k].dy * s->params.width + kNeighbourOffsets[k].dx) return false;
  return true;
}

constexpr int32_t kWindowStride = 40;  // kLeft + kMaxTopBlock + kRight, with room for groups of 8
constexpr int32_t kWindowRows = kAbove + kMaxTopBlock;

// Blocks of up to 4 x 4 pixels (the lowest levels of the quadtree), and the
// pixels of a quadrant that cannot take their parent's costs, read many of
// their context neighbours outside the block, and those do not change while
// classes are tried: their weighted sum is taken once, and each class adds
// only the neighbours inside the block from its candidate symbols. The
// contexts are the same as computed in place.
constexpr int32_t kSmallBlock = 4;
constexpr int32_t kMaxSplitPixels = 16 * 16;  // a quadrant of a top block

struct SplitContexts {
  SplitContexts() { first[0] = 0; }                     // the rest is written pixel by pixel
  int32_t count = 0;                                    // pixels, raster order
  int32_t at[kMaxSplitPixels];                          // candidate-buffer index of each pixel
  int32_t value[kMaxSplitPixels];                       // its sample
  int32_t outside[kMaxSplitPixels];                     // weighted sum of its neighbours outside the block
  int32_t first[kMaxSplitPixels + 1];                   // its inside neighbours: first[p] .. first[p + 1] - 1
  int32_t inside_at[kMaxSplitPixels * kContextNeighbours];
  int32_t inside_weight[kMaxSplitPixels * kContextNeighbours];
};

// Adds pixel (y, x) of the block to the split. `known_plain`: the pixel is
// known to read its neighbours at the plain offsets.
void split_pixel_context(const EncoderState* s, const CandidateBuffers* cand, int32_t y0, int32_t x0, int32_t y1,
                         int32_t x1, int32_t y, int32_t x, SplitContexts* b, bool known_plain = false) {
  const int64_t w = s->params.width;
  const int32_t n = x1 - x0;
  const int32_t* offs = s->ref_offsets.list(y, x);
  const int16_t* cell = s->error_symbols[y] + x;
  const bool plain = known_plain || reads_plain_offsets(s, offs, y, x);
  const int32_t p = b->count++;
  int32_t e = b->first[p];
  b->at[p] = candidate_index(cand, y, x);
  b->value[p] = s->samples[y][x];
  // The term from the plane before, where the context sees it, with them.
  int32_t outside = s->plane_context.rows != nullptr ? s->plane_context[y][x] : 0;
  for (int k = 0; k < kContextNeighbours; ++k) {
    int32_t inside = -1;
    if (plain) {
      const int32_t yy = y + kNeighbourOffsets[k].dy, xx = x + kNeighbourOffsets[k].dx;
      if (yy >= y0 && yy < y1 && xx >= x0 && xx < x1) inside = candidate_index(cand, yy, xx);
    } else {
      // The neighbour's cell from its linear offset; neighbours precede the
      // pixel, so an inside one lies in rows y0..y. The border cell of the
      // first pixel is in row -1, outside every block.
      const int64_t cell_index = y * w + x + offs[k];
      for (int32_t yy = y0; yy <= y && inside < 0; ++yy) {
        const int64_t d = cell_index - yy * w - x0;
        if (d >= 0 && d < n) inside = candidate_index(cand, yy, x0 + static_cast<int32_t>(d));
      }
    }
    if (inside >= 0) {
      b->inside_at[e] = inside;
      b->inside_weight[e++] = s->context_weights[k];
    } else {
      outside += s->context_weights[k] * cell[offs[k]];
    }
  }
  b->outside[p] = outside;
  b->first[p + 1] = e;
}

// Costs of the split's pixels under every class, kept in the candidate
// buffers. Each pixel's contexts under all classes are summed at once from
// the symbols side by side: the same integers as class by class. With
// `kept_valid` every pixel's kept cost is its cost at its kept level (the
// parent's trial priced it), and a pixel whose level is the same keeps it:
// the same number.
void split_class_costs(const EncoderState* s, CandidateBuffers* cand, const SplitContexts& b, bool codes_symbols,
                       bool kept_valid) {
  const int32_t limit = s->prediction_limit, classes = s->params.class_count, stride = cand->class_stride;
  const int16_t* by_pixel = cand->symbols_by_pixel.data();
  int32_t t[kMaxClasses + 8];
  for (int32_t p = 0; p < b.count; ++p) {
    std::fill_n(t, stride, b.outside[p]);
    for (int32_t e = b.first[p]; e < b.first[p + 1]; ++e) {
      const int16_t* sym = by_pixel + static_cast<int64_t>(b.inside_at[e]) * stride;
      const int32_t w = b.inside_weight[e];
      for (int32_t g = 0; g < stride; g += 8)
        for (int j = 0; j < 8; ++j) t[g + j] += w * sym[g + j];
    }
    const int32_t q = b.at[p];
    for (int32_t m = 0; m < classes; ++m) {
      const uint8_t level = s->level_of_context[m][context_from_sum(t[m])];
      uint8_t* kept_level = cand->pixel_levels[m] + q;
      if (kept_valid && *kept_level == level) continue;
      *kept_level = level;
      cand->pixel_costs[m][q] = pixel_cost(s, level, clamp_prediction(cand->predictions[m][q], limit),
                                           codes_symbols ? cand->symbols[m][q] : b.value[p]);
    }
  }
}

// Pixel-cost evaluations per block below which the classes are tried on one
// thread: fewer would not pay for handing them out.
constexpr int64_t kParallelEvaluations = 16384;

// Commits the class of the cheapest total, each class's total its rank cost
// plus its pixel-cost sum sums[m].
int32_t commit_cheapest(EncoderState* s, AssignmentPass* pass, CandidateBuffers* cand, int32_t y0, int32_t x0,
                        int32_t y1, int32_t x1, const double* sums) {
  const int32_t classes = s->params.class_count;
  double totals[kMaxClasses];
  for (int32_t m = 0; m < classes; ++m) totals[m] = pass->costs->rank_bits[pass->ranks[m]] + sums[m];
  const int32_t best_class = cheapest_class(totals, classes);
  if (pass->trace != nullptr) record_class_sums(pass->trace, sums, classes, pass->ranks, pass->moved_classes);
  commit_block_class(s, cand, best_class, y0, x0, y1, x1);
  pass->chosen_sum = sums[best_class];
  return best_class;
}

// The split's pixels priced under every class, then every class's kept
// costs of the block summed side by side and the cheapest total committed.
int32_t pick_cheapest_split(EncoderState* s, AssignmentPass* pass, int32_t y0, int32_t x0, int32_t y1, int32_t x1,
                            const SplitContexts& split, bool kept_valid) {
  CandidateBuffers* cand = &pass->cand;
  fill_symbols_by_pixel(cand, s->params.class_count);
  split_class_costs(s, cand, split, !s->codes_pixel_values, kept_valid);
  double sums[kMaxClasses];
  kept_costs(cand, s->params.class_count, y0, x0, y1, x1, sums);
  return commit_cheapest(s, pass, cand, y0, x0, y1, x1, sums);
}

// Tries every class with its pixel-cost sum from block_cost(m) and commits
// the cheapest total. When block_cost only reads the state (`shareable`) and
// the block is large enough (`evaluations` pixel costs per class), the
// classes are tried on the threads; every total is the same number either
// way, and the choice is made afterwards in class order.
template <typename BlockCost>
int32_t pick_cheapest_class(EncoderState* s, AssignmentPass* pass, int32_t y0, int32_t x0, int32_t y1, int32_t x1,
                            bool shareable, int64_t evaluations, BlockCost block_cost) {
  CandidateBuffers* cand = &pass->cand;
  const int32_t classes = s->params.class_count;
  double sums[kMaxClasses];
  if (shareable && evaluations * classes >= kParallelEvaluations && pool_size(s->pool) > 1) {
    parallel_for(s->pool, classes, [&](int64_t m) { sums[m] = block_cost(static_cast<int32_t>(m)); });
  } else {
    for (int32_t m = 0; m < classes; ++m) sums[m] = block_cost(m);
  }
  return commit_cheapest(s, pass, cand, y0, x0, y1, x1, sums);
}

// Whether pixel (y, x) of the quadrant reads its context neighbours only in
// the quadrant or outside the parent. Only plain offsets are followed; a
// pixel at the image border is simply tried anew.
bool takes_parent_cost(const EncoderState* s, int32_t y, int32_t x, int32_t y0, int32_t x0, int32_t y1,
                       int32_t x1, int32_t y0p, int32_t x0p, int32_t y1p, int32_t x1p, bool known_plain) {
  if (!known_plain && !reads_plain_offsets(s, s->ref_offsets.list(y, x), y, x)) return false;
  for (int k = 0; k < kContextNeighbours; ++k) {
    const int32_t yy = y + kNeighbourOffsets[k].dy, xx = x + kNeighbourOffsets[k].dx;
    const bool in_quadrant = yy >= y0 && yy < y1 && xx >= x0 && xx < x1;
    const bool in_parent = yy >= y0p && yy < y1p && xx >= x0p && xx < x1p;
    if (in_parent && !in_quadrant) return false;
  }
  return true;
}

}  // namespace

void kept_costs(const CandidateBuffers* cand, int32_t classes, int32_t y0, int32_t x0, int32_t y1, int32_t x1,
                double* sums) {
  // Eight classes at a time, each sum in a register of its own.
  constexpr int32_t kGroup = 8;
  const int32_t n = x1 - x0;
  for (int32_t first = 0; first < classes; first += kGroup) {
    const int32_t count = std::min(kGroup, classes - first);
    const float* cost[kGroup];
    for (int32_t j = 0; j < kGroup; ++j) cost[j] = cand->pixel_costs[first + std::min(j, count - 1)];
    double acc[kGroup] = {};
    for (int32_t y = y0; y < y1; ++y) {
      const int32_t at = candidate_index(cand, y, x0);
      for (int32_t i = at; i < at + n; ++i)
        for (int32_t j = 0; j < kGroup; ++j) acc[j] += cost[j][i];
    }
    std::copy_n(acc, count, sums + first);
  }
}

bool block_reads_plain_offsets(const EncoderState* s, int32_t y0, int32_t x0, int32_t y1, int32_t x1) {
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1;) {
      const int32_t xe = s->ref_offsets.run_end(x, x1);
      // The offsets are shared along the run, the bounds test is not.
      if (!reads_plain_offsets(s, s->ref_offsets.list(y, x), y, x) ||
          !reads_plain_offsets(s, s->ref_offsets.list(y, x), y, xe - 1))
        return false;
      x = xe;
    }
  return true;
}

bool is_top_block(const EncoderState* s, const CandidateBuffers* cand, int32_t y0, int32_t x0, int32_t y1,
                  int32_t x1) {
  const int32_t b = cand->block_size;
  return y0 % b == 0 && x0 % b == 0 && y1 == std::min(y0 + b, s->params.height) && x1 == std::min(x0 + b, s->params.width);
}

void sum_outside_contexts(const EncoderState* s, const CandidateBuffers* cand, int32_t y0, int32_t x0, int32_t y1,
                          int32_t x1, TopBlockContexts* t) {
  int16_t window[kWindowRows * kWindowStride] = {};
  int32_t offs[kContextNeighbours];
  for (int k = 0; k < kContextNeighbours; ++k) {
    offs[k] = kNeighbourOffsets[k].dy * kWindowStride + kNeighbourOffsets[k].dx;
    t->offset[k] = kNeighbourOffsets[k].dy * cand->padded_stride + kNeighbourOffsets[k].dx;
  }
  for (int32_t y = y0 - kAbove; y < y1; ++y) {
    int16_t* row = window + (y - y0 + kAbove) * kWindowStride;
    const int16_t* sym = s->error_symbols[y];
    for (int32_t x = x0 - kLeft; x < x1 + kRight; ++x)
      if (y < y0 || x < x0 || x >= x1) row[x - x0 + kLeft] = static_cast<int16_t>(sym[x]);
  }
  const int32_t n = x1 - x0;
  for (int32_t r = 0; r < y1 - y0; ++r)
    for (int32_t i = 0; i < n; i += 8) {
      int32_t* acc = t->outside + r * kMaxTopBlock + i;
      std::fill_n(acc, 8, 0);
      // The terms from the plane before, where the context sees them (the
      // sums past the block's width are not used).
      if (s->plane_context.rows != nullptr)
        for (int32_t j = 0; j < 8 && i + j < n; ++j) acc[j] = s->plane_context[y0 + r][x0 + i + j];
      add_weighted_sums<8>(window + (kAbove + r) * kWindowStride + kLeft + i, offs, s->context_weights, acc);
    }
}

double top_block_class_cost(const EncoderState* s, CandidateBuffers* cand, const TopBlockContexts* t,
                            int32_t m, int32_t y0, int32_t x0, int32_t y1, int32_t x1, bool codes_symbols) {
  const int32_t n = x1 - x0;
  int32_t ctx[kMaxTopBlock];
  double sum = 0;
  for (int32_t y = y0; y < y1; ++y) {
    const int16_t* row = cand->padded_symbols[m] + padded_index(cand, y, x0);
    const int32_t* outside = t->outside + (y - y0) * kMaxTopBlock;
    // Groups of 8 may run past the block's width into the margin; those
    // sums are not used.
    for (int32_t i = 0; i < n; i += 8) {
      int32_t acc[8];
      std::copy_n(outside + i, 8, acc);
      add_weighted_sums<8>(row + i, t->offset, s->context_weights, acc);
      for (int j = 0; j < 8; ++j) ctx[i + j] = context_from_sum(acc[j]);
    }
    add_row_costs(s, cand, m, y, x0, n, ctx, codes_symbols, &sum);
  }
  return sum;
}

// The cheapest of the classes' totals (rank cost plus pixel costs): the
// lowest, the lower class among equal ones, class 0 when none is below 1e8.
int32_t cheapest_class(const double* totals, int32_t classes) {
  double best_cost = 1e8;
  int32_t best_class = 0;
  for (int32_t m = 0; m < classes; ++m) {
    // Strict: equal totals keep the lower class.
    if (totals[m] < best_cost) {
      best_cost = totals[m];
      best_class = m;
    }
  }
  return best_class;
}

int32_t choose_block_class(EncoderState* s, AssignmentPass* pass, int32_t y0, int32_t x0, int32_t y1, int32_t x1) {
  // The coded value is the error symbol (stage 1, and A < 0) or the pixel value.
  // Only the error symbols take part in the contexts; the class and the
  // predictions come from the buffers and are committed at the end.
  const bool codes_symbols = !s->codes_pixel_values;
  CandidateBuffers* cand = &pass->cand;
  if (x1 - x0 <= kSmallBlock && y1 - y0 <= kSmallBlock) {
    SplitContexts split;
    for (int32_t y = y0; y < y1; ++y)
      for (int32_t x = x0; x < x1; ++x) split_pixel_context(s, cand, y0, x0, y1, x1, y, x, &split);
    // The split holds every pixel of the block.
    return pick_cheapest_split(s, pass, y0, x0, y1, x1, split, false);
  }
  if (is_top_block(s, cand, y0, x0, y1, x1) && block_reads_plain_offsets(s, y0, x0, y1, x1)) {
    TopBlockContexts top;
    sum_outside_contexts(s, cand, y0, x0, y1, x1, &top);
    return pick_cheapest_class(s, pass, y0, x0, y1, x1, true, (y1 - y0) * (x1 - x0), [&](int32_t m) {
      return top_block_class_cost(s, cand, &top, m, y0, x0, y1, x1, codes_symbols);
    });
  }
  // Near the image borders the contexts are read from the symbols written in
  // place: one class at a time.
  return pick_cheapest_class(s, pass, y0, x0, y1, x1, false, 0, [&](int32_t m) {
    return class_cost_in_place(s, cand, m, y0, x0, y1, x1, codes_symbols);
  });
}

int32_t choose_quadrant_class(EncoderState* s, AssignmentPass* pass, int32_t y0, int32_t x0, int32_t y1, int32_t x1,
                              int32_t y0p, int32_t x0p, int32_t y1p, int32_t x1p) {
  if ((y1 - y0) * (x1 - x0) > kMaxSplitPixels) return choose_block_class(s, pass, y0, x0, y1, x1);
  CandidateBuffers* cand = &pass->cand;
  // The pixels next to the parent's other quadrants are tried anew; every
  // pixel's cost then sums in raster order as in the other paths.
  // Inside a top block known to read the plain offsets throughout, no pixel
  // needs to look at its own.
  const bool plain = pass->plain_top_y0 == (y0p & -cand->block_size) && pass->plain_top_x0 == (x0p & -cand->block_size);
  SplitContexts seam;
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x)
      if (!takes_parent_cost(s, y, x, y0, x0, y1, x1, y0p, x0p, y1p, x1p, plain))
        split_pixel_context(s, cand, y0, x0, y1, x1, y, x, &seam, plain);
  return pick_cheapest_split(s, pass, y0, x0, y1, x1, seam, true);
}

void commit_block_class(EncoderState* s, const CandidateBuffers* cand, int32_t m, int32_t y0,
                        int32_t x0, int32_t y1, int32_t x1) {
  const int32_t n = x1 - x0;
  for (int32_t y = y0; y < y1; ++y) {
    const int32_t at = candidate_index(cand, y, x0);
    std::memset(s->pixel_class[y] + x0, m, static_cast<size_t>(n));
    store_predictions(s, y, x0, cand->predictions[m] + at, n);
    std::copy_n(cand->symbols[m] + at, n, s->error_symbols[y] + x0);
  }
}

double block_cost(EncoderState* s, int32_t y0, int32_t x0, int32_t y1, int32_t x1) {
  const Array2D<int16_t>& coded = coded_values(s);
  double sum = 0;
  int32_t row_contexts[kMaxTopBlock];
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t xs = x0; xs < x1; xs += kMaxTopBlock) {
      const int32_t xe = std::min(x1, xs + kMaxTopBlock);
      uint16_t* ctx = s->contexts[y] + xs;
      const int8_t* cls = s->pixel_class[y] + xs;
      const PredictionRow pred = prediction_row(s, y);
      const int16_t* value = coded[y] + xs;
      compute_context_row(s, y, xs, xe, row_contexts);
      for (int32_t i = 0; i < xe - xs; ++i) {
        ctx[i] = static_cast<uint16_t>(row_contexts[i]);
        sum += pixel_cost(s, s->level_of_context[cls[i]][ctx[i]], pred[xs + i], value[i]);
      }
    }
  return sum;
}

}  // namespace vexa
