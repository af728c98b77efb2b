#include "encoder/class_assignment.h"

#include <algorithm>
#include <cstring>

#include "common/prediction.h"
#include "encoder/block_size_search.h"
#include "encoder/cost_model.h"

namespace {

constexpr int32_t kMaxTopBlock = 32;

// Pixels x0..xe-1 of row y all read their neighbours through one offset list
// when they share a column kind; the kinds of a row form contiguous runs, so
// a run ends at the first column of another kind.
inline int32_t run_end(const EncoderState* s, int32_t x0, int32_t x1) {
  const int32_t* kind = s->ref_offsets.column_kind.data();
  int32_t xe = x0 + 1;
  while (xe < x1 && kind[xe] == kind[x0]) ++xe;
  return xe;
}

// Context sums of G consecutive pixels that share the offset list: the sums
// stay in registers and the fixed-size inner loop vectorises.
template <int G>
inline void context_sums(const int32_t* cell, const int32_t* offs, const int32_t* weights, int32_t* out) {
  int32_t acc[G] = {};
  for (int k = 0; k < kContextNeighbours; ++k) {
    const int32_t w = weights[k];
    const int32_t* src = cell + offs[k];
    for (int i = 0; i < G; ++i) acc[i] += w * src[i];
  }
  for (int i = 0; i < G; ++i) out[i] = context_from_sum(acc[i]);
}

// Context values of pixels x0..x1-1 of row y from the error symbols in place,
// run by run of pixels that share an offset list.
void context_row(const EncoderState* s, int32_t y, int32_t x0, int32_t x1, int32_t* out) {
  const int32_t* cell = s->error_symbols[y];
  for (int32_t x = x0; x < x1;) {
    const int32_t xe = run_end(s, x, x1);
    const int32_t* offs = s->ref_offsets.list(y, x);
    for (; x + 8 <= xe; x += 8) context_sums<8>(cell + x, offs, s->context_weights, out + (x - x0));
    for (; x + 2 <= xe; x += 2) context_sums<2>(cell + x, offs, s->context_weights, out + (x - x0));
    for (; x < xe; ++x) context_sums<1>(cell + x, offs, s->context_weights, out + (x - x0));
  }
}

// Raw predictions of the pixels of a rows x cols block under every class, as
// dot products of each pixel's neighbour samples with each class's
// coefficients. Both are 16-bit and padded with zeros to KP, a multiple of 8,
// so the fixed-length loops vectorise as 16-bit multiply-adds; four classes
// share every load of a pixel's neighbours.
template <int KP>
void predict_candidates(CandidateBuffers* cand, int32_t classes, int32_t rows, int32_t cols) {
  const int32_t b = cand->block_size;
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) {
      const int32_t q = r * b + c;
      const int16_t* nb = cand->neighbours[q];
      int32_t m = 0;
      for (; m + 4 <= classes; m += 4) {
        const int16_t* c0 = cand->coefficients[m];
        const int16_t* c1 = cand->coefficients[m + 1];
        const int16_t* c2 = cand->coefficients[m + 2];
        const int16_t* c3 = cand->coefficients[m + 3];
        int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (int k = 0; k < KP; ++k) {
          s0 += nb[k] * c0[k];
          s1 += nb[k] * c1[k];
          s2 += nb[k] * c2[k];
          s3 += nb[k] * c3[k];
        }
        cand->predictions[m][q] = s0;
        cand->predictions[m + 1][q] = s1;
        cand->predictions[m + 2][q] = s2;
        cand->predictions[m + 3][q] = s3;
      }
      for (; m < classes; ++m) {
        const int16_t* c0 = cand->coefficients[m];
        int32_t s0 = 0;
        for (int k = 0; k < KP; ++k) s0 += nb[k] * c0[k];
        cand->predictions[m][q] = s0;
      }
    }
}

using PredictCandidates = void (*)(CandidateBuffers*, int32_t, int32_t, int32_t);
constexpr PredictCandidates kPredictCandidates[] = {
    predict_candidates<8>,  predict_candidates<16>, predict_candidates<24>,
    predict_candidates<32>, predict_candidates<40>, predict_candidates<48>,
    predict_candidates<56>, predict_candidates<64>, predict_candidates<72>};

// Offset of pixel (y, x) in a row of the candidate buffers.
inline int32_t candidate_index(const CandidateBuffers* cand, int32_t y, int32_t x) {
  const int32_t b = cand->block_size;
  return (y % b) * b + (x % b);
}

}  // namespace

void create_candidate_buffers(const EncoderState* s, CandidateBuffers* cand, int32_t block_size) {
  cand->block_size = block_size;
  cand->padded_order = (s->prediction_order + 7) / 8 * 8;
  allocate_array2d(&cand->predictions, s->class_count, block_size * block_size);
  allocate_array2d(&cand->symbols, s->class_count, block_size * block_size);
  allocate_array2d(&cand->neighbours, block_size * block_size, cand->padded_order);
  allocate_array2d(&cand->coefficients, s->class_count, cand->padded_order);
}

void fill_candidates(EncoderState* s, CandidateBuffers* cand, int32_t y0, int32_t x0) {
  const int32_t b = cand->block_size;
  const int32_t y1 = std::min(y0 + b, s->height), x1 = std::min(x0 + b, s->width);
  const int32_t n = x1 - x0;
  const int32_t order = s->prediction_order, classes = s->class_count;
  const int32_t limit = s->prediction_limit, shift = s->coef_frac_bits - 1;
  // Coefficients stay in -128..128 and samples in 0..255, so every product
  // fits in 16 bits. The padding beyond K stays zero from the allocation.
  for (int32_t m = 0; m < classes; ++m)
    for (int32_t k = 0; k < order; ++k) cand->coefficients[m][k] = static_cast<int16_t>(s->coefficients[m][k]);
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x) {
      const int32_t* cell = s->samples[y] + x;
      const int32_t* offs = s->ref_offsets.list(y, x);
      int16_t* nb = cand->neighbours[candidate_index(cand, y, x)];
      for (int32_t k = 0; k < order; ++k) nb[k] = static_cast<int16_t>(cell[offs[k]]);
    }
  // Every class is computed, also the one a pixel already has: its stored
  // values are the same numbers.
  kPredictCandidates[cand->padded_order / 8 - 1](cand, classes, y1 - y0, n);
  for (int32_t m = 0; m < classes; ++m)
    for (int32_t y = y0; y < y1; ++y) {
      const int32_t* pred = cand->predictions[m] + candidate_index(cand, y, x0);
      int32_t* sym = cand->symbols[m] + candidate_index(cand, y, x0);
      const int32_t* value = s->samples[y] + x0;
      for (int32_t i = 0; i < n; ++i)
        sym[i] = s->error_symbol_table[value[i]][clamp_prediction(pred[i], limit) >> shift];
    }
}

void update_class_ranks(EncoderState* s, int32_t y0, int32_t x0, int32_t b, int32_t limit) {
  update_block_ranks(s->pixel_class, y0, x0, b, limit, s->class_order.data(), s->class_count);
}

namespace {

// Pixel costs of the block under class m, the block's error symbols replaced
// by class m's and the contexts computed row by row from the symbols in place.
double class_cost_in_place(EncoderState* s, const CandidateBuffers* cand, int32_t m, int32_t y0,
                           int32_t x0, int32_t y1, int32_t x1, bool codes_symbols) {
  const int32_t n = x1 - x0;
  const int32_t limit = s->prediction_limit;
  for (int32_t y = y0; y < y1; ++y)
    std::memcpy(s->error_symbols[y] + x0, cand->symbols[m] + candidate_index(cand, y, x0), sizeof(int32_t) * n);
  const uint8_t* level_of = s->level_of_context[m];
  int32_t ctx[kMaxTopBlock];
  double sum = 0;
  for (int32_t y = y0; y < y1; ++y) {
    context_row(s, y, x0, x1, ctx);
    const int32_t* pred = cand->predictions[m] + candidate_index(cand, y, x0);
    const int32_t* value = codes_symbols ? cand->symbols[m] + candidate_index(cand, y, x0) : s->samples[y] + x0;
    for (int32_t i = 0; i < n; ++i) sum += pixel_cost(s, level_of[ctx[i]], clamp_prediction(pred[i], limit), value[i]);
  }
  return sum;
}

// Blocks of up to 4 x 4 pixels (the lowest levels of the quadtree) read most
// of their context neighbours outside the block, and those do not change
// while classes are tried: their weighted sum is taken once, and each class
// adds only the few neighbours inside the block from its candidate symbols.
// The contexts are the same as computed in place.
constexpr int32_t kSmallBlock = 4;
constexpr int32_t kSmallPixels = kSmallBlock * kSmallBlock;

struct SmallBlockContexts {
  int32_t count = 0;                              // pixels, raster order
  int32_t at[kSmallPixels];                       // candidate-buffer index of each pixel
  int32_t value[kSmallPixels];                    // its sample
  int32_t outside[kSmallPixels];                  // weighted sum of its neighbours outside the block
  int32_t first[kSmallPixels + 1];                // its inside neighbours: first[p] .. first[p + 1] - 1
  int32_t inside_at[kSmallPixels * kContextNeighbours];
  int32_t inside_weight[kSmallPixels * kContextNeighbours];
};

void split_small_block_contexts(const EncoderState* s, const CandidateBuffers* cand, int32_t y0, int32_t x0,
                                int32_t y1, int32_t x1, SmallBlockContexts* b) {
  const int64_t w = s->width;
  const int32_t n = x1 - x0;
  int32_t p = 0, e = 0;
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x, ++p) {
      const int32_t* offs = s->ref_offsets.list(y, x);
      const int32_t* cell = s->error_symbols[y] + x;
      b->at[p] = candidate_index(cand, y, x);
      b->value[p] = s->samples[y][x];
      b->first[p] = e;
      int32_t outside = 0;
      for (int k = 0; k < kContextNeighbours; ++k) {
        // The neighbour's cell from its linear offset; neighbours precede
        // the pixel, so an inside one lies in rows y0..y. The border cell of
        // the first pixel is in row `height`, outside every block.
        const int64_t cell_index = y * w + x + offs[k];
        int32_t inside = -1;
        for (int32_t yy = y0; yy <= y && inside < 0; ++yy) {
          const int64_t d = cell_index - yy * w - x0;
          if (d >= 0 && d < n) inside = candidate_index(cand, yy, x0 + static_cast<int32_t>(d));
        }
        if (inside >= 0) {
          b->inside_at[e] = inside;
          b->inside_weight[e++] = s->context_weights[k];
        } else {
          outside += s->context_weights[k] * cell[offs[k]];
        }
      }
      b->outside[p] = outside;
    }
  b->first[p] = e;
  b->count = p;
}

double small_block_class_cost(const EncoderState* s, const CandidateBuffers* cand, const SmallBlockContexts& b,
                              int32_t m, bool codes_symbols) {
  const int32_t limit = s->prediction_limit;
  const int32_t* sym = cand->symbols[m];
  const int32_t* pred = cand->predictions[m];
  const uint8_t* level_of = s->level_of_context[m];
  double sum = 0;
  for (int32_t p = 0; p < b.count; ++p) {
    int32_t t = b.outside[p];
    for (int32_t e = b.first[p]; e < b.first[p + 1]; ++e) t += b.inside_weight[e] * sym[b.inside_at[e]];
    const int32_t q = b.at[p];
    sum += pixel_cost(s, level_of[context_from_sum(t)], clamp_prediction(pred[q], limit),
                      codes_symbols ? sym[q] : b.value[p]);
  }
  return sum;
}

}  // namespace

int32_t choose_block_class(EncoderState* s, const CandidateBuffers* cand, int32_t y0, int32_t x0,
                           int32_t y1, int32_t x1) {
  // The coded value is the error symbol (stage 1, and A < 0) or the pixel value.
  const bool codes_symbols = s->coded_values == &s->error_symbols;
  const bool small = x1 - x0 <= kSmallBlock && y1 - y0 <= kSmallBlock;
  SmallBlockContexts split;
  if (small) split_small_block_contexts(s, cand, y0, x0, y1, x1, &split);
  double best_cost = 1e8;
  int32_t best_class = 0;
  for (int32_t m = 0; m < s->class_count; ++m) {
    // Only the error symbols take part in the contexts; the class and the
    // predictions come from the buffers and are committed at the end.
    const double sum = small ? small_block_class_cost(s, cand, split, m, codes_symbols)
                             : class_cost_in_place(s, cand, m, y0, x0, y1, x1, codes_symbols);
    const double total = s->rank_bits[s->class_order[m]] + sum;
    // Strict: equal totals keep the lower class.
    if (total < best_cost) {
      best_cost = total;
      best_class = m;
    }
  }
  commit_block_class(s, cand, best_class, y0, x0, y1, x1);
  return best_class;
}

void commit_block_class(EncoderState* s, const CandidateBuffers* cand, int32_t m, int32_t y0,
                        int32_t x0, int32_t y1, int32_t x1) {
  const int32_t n = x1 - x0;
  for (int32_t y = y0; y < y1; ++y) {
    const int32_t at = candidate_index(cand, y, x0);
    std::memset(s->pixel_class[y] + x0, m, static_cast<size_t>(n));
    std::memcpy(s->predictions[y] + x0, cand->predictions[m] + at, sizeof(int32_t) * n);
    std::memcpy(s->error_symbols[y] + x0, cand->symbols[m] + at, sizeof(int32_t) * n);
  }
}

double block_cost(EncoderState* s, int32_t y0, int32_t x0, int32_t y1, int32_t x1) {
  const int32_t n = x1 - x0;
  const int32_t limit = s->prediction_limit;
  const Array2D<int32_t>& coded = *s->coded_values;
  double sum = 0;
  for (int32_t y = y0; y < y1; ++y) {
    int32_t* ctx = s->contexts[y] + x0;
    int8_t* level = s->pixel_level[y] + x0;
    const int8_t* cls = s->pixel_class[y] + x0;
    const int32_t* pred = s->predictions[y] + x0;
    const int32_t* value = coded[y] + x0;
    context_row(s, y, x0, x1, ctx);
    for (int32_t i = 0; i < n; ++i) {
      level[i] = static_cast<int8_t>(s->level_of_context[cls[i]][ctx[i]]);
      sum += pixel_cost(s, level[i], clamp_prediction(pred[i], limit), value[i]);
    }
  }
  return sum;
}

double reassign_classes(EncoderState* s) {
  // The quadtree exists only in the second stage and only when its split
  // maps were allocated (split_depth 4); otherwise fixed 8 x 8 blocks.
  const bool quadtree = s->stage == 2 && s->split_depth > 0;
  const int32_t b = quadtree ? 32 : 8;
  CandidateBuffers cand;
  create_candidate_buffers(s, &cand, b);
  for (int32_t m = 0; m < s->class_count; ++m) s->class_order[m] = m;
  for (int32_t y0 = 0; y0 < s->height; y0 += b) {
    const int32_t y1 = std::min(y0 + b, s->height);
    for (int32_t x0 = 0; x0 < s->width; x0 += b) {
      fill_candidates(s, &cand, y0, x0);
      if (quadtree) {
        search_block(s, &cand, y0, x0, 32, s->width, 4);
      } else {
        update_class_ranks(s, y0, x0, b, s->width);
        choose_block_class(s, &cand, y0, x0, y1, std::min(x0 + b, s->width));
      }
    }
  }
  return refresh_contexts_and_cost(s);
}
