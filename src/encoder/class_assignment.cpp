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

// Raw predictions of pixels x0..x1-1 of row y under the predictor coefs.
// Neighbour by neighbour over a run of pixels that share an offset list, so
// the inner loop is a plain multiply-add over consecutive cells.
void predict_row(const EncoderState* s, const int32_t* coefs, int32_t y, int32_t x0, int32_t x1,
                 int32_t* out) {
  const int32_t order = s->prediction_order;
  for (int32_t x = x0; x < x1;) {
    const int32_t xe = run_end(s, x, x1);
    const int32_t n = xe - x;
    const int32_t* offs = s->ref_offsets.list(y, x);
    const int32_t* cell = s->samples[y] + x;
    int32_t* dst = out + (x - x0);
    for (int32_t i = 0; i < n; ++i) dst[i] = 0;
    for (int32_t k = 0; k < order; ++k) {
      const int32_t c = coefs[k];
      if (c == 0) continue;  // classes without pixels, and the first iterations, have many
      const int32_t* src = cell + offs[k];
      for (int32_t i = 0; i < n; ++i) dst[i] += c * src[i];
    }
    x = xe;
  }
}

// Context values of pixels x0..x1-1 of row y from the error symbols in place.
void context_row(const EncoderState* s, int32_t y, int32_t x0, int32_t x1, int32_t* out) {
  for (int32_t x = x0; x < x1;) {
    const int32_t xe = run_end(s, x, x1);
    const int32_t n = xe - x;
    const int32_t* offs = s->ref_offsets.list(y, x);
    const int32_t* cell = s->error_symbols[y] + x;
    int32_t* dst = out + (x - x0);
    for (int32_t i = 0; i < n; ++i) dst[i] = 0;
    for (int k = 0; k < kContextNeighbours; ++k) {
      const int32_t w = s->context_weights[k];
      const int32_t* src = cell + offs[k];
      for (int32_t i = 0; i < n; ++i) dst[i] += w * src[i];
    }
    for (int32_t i = 0; i < n; ++i) dst[i] = context_from_sum(dst[i]);
    x = xe;
  }
}

// Offset of pixel (y, x) in a row of the candidate buffers.
inline int32_t candidate_index(const CandidateBuffers* cand, int32_t y, int32_t x) {
  const int32_t b = cand->block_size;
  return (y % b) * b + (x % b);
}

}  // namespace

void fill_candidates(EncoderState* s, CandidateBuffers* cand, int32_t y0, int32_t x0) {
  const int32_t b = cand->block_size;
  const int32_t y1 = std::min(y0 + b, s->height), x1 = std::min(x0 + b, s->width);
  const int32_t n = x1 - x0;
  const int32_t limit = s->prediction_limit, shift = s->coef_frac_bits - 1;
  // A row whose pixels all have one class takes that class's values from the
  // stored predictions; computing them again would give the same numbers.
  int32_t row_class[kMaxTopBlock];
  for (int32_t y = y0; y < y1; ++y) {
    const int8_t* cls = s->pixel_class[y] + x0;
    int32_t c = cls[0];
    for (int32_t i = 1; i < n; ++i)
      if (cls[i] != c) c = -1;
    row_class[y - y0] = c;
  }
  for (int32_t m = 0; m < s->class_count; ++m) {
    const int32_t* coefs = s->coefficients[m];
    for (int32_t y = y0; y < y1; ++y) {
      int32_t* pred = cand->predictions[m] + candidate_index(cand, y, x0);
      int32_t* sym = cand->symbols[m] + candidate_index(cand, y, x0);
      if (row_class[y - y0] == m) {
        std::memcpy(pred, s->predictions[y] + x0, sizeof(int32_t) * n);
        std::memcpy(sym, s->error_symbols[y] + x0, sizeof(int32_t) * n);
        continue;
      }
      predict_row(s, coefs, y, x0, x1, pred);
      const int32_t* value = s->samples[y] + x0;
      for (int32_t i = 0; i < n; ++i)
        sym[i] = s->error_symbol_table[value[i]][clamp_prediction(pred[i], limit) >> shift];
    }
  }
}

void update_class_ranks(EncoderState* s, int32_t y0, int32_t x0, int32_t b, int32_t limit) {
  update_block_ranks(s->pixel_class, y0, x0, b, limit, s->class_order.data(), s->class_count);
}

int32_t choose_block_class(EncoderState* s, const CandidateBuffers* cand, int32_t y0, int32_t x0,
                           int32_t y1, int32_t x1) {
  const int32_t n = x1 - x0;
  const int32_t limit = s->prediction_limit;
  // The coded value is the error symbol (stage 1, and A < 0) or the pixel value.
  const bool codes_symbols = s->coded_values == &s->error_symbols;
  int32_t ctx[kMaxTopBlock];
  double best_cost = 1e8;
  int32_t best_class = 0;
  for (int32_t m = 0; m < s->class_count; ++m) {
    // Only the error symbols are read by the contexts of the block; the class
    // and predictions are taken from the buffers and committed at the end.
    for (int32_t y = y0; y < y1; ++y)
      std::memcpy(s->error_symbols[y] + x0, cand->symbols[m] + candidate_index(cand, y, x0),
                  sizeof(int32_t) * n);
    const uint8_t* level_of = s->level_of_context[m];
    double sum = 0;
    for (int32_t y = y0; y < y1; ++y) {
      context_row(s, y, x0, x1, ctx);
      const int32_t* pred = cand->predictions[m] + candidate_index(cand, y, x0);
      const int32_t* value = codes_symbols ? cand->symbols[m] + candidate_index(cand, y, x0) : s->samples[y] + x0;
      for (int32_t i = 0; i < n; ++i)
        sum += pixel_cost(s, level_of[ctx[i]], clamp_prediction(pred[i], limit), value[i]);
    }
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
  cand.block_size = b;
  allocate_array2d(&cand.predictions, s->class_count, b * b);
  allocate_array2d(&cand.symbols, s->class_count, b * b);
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
