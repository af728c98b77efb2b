#include "encoder/cost_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/buffer.h"
#include "common/prediction.h"

namespace vexa {

namespace {

// Record of (level, column V/2), sub-model 0: the model every level uses
// during stage 1.
ProbModel* stage1_record(EncoderState* s, int32_t level) {
  return s->model_set.entry(level, s->params.shape_count / 2);
}

}  // namespace

void initial_gaussian_costs(EncoderState* s, bool mmse) {
  const int32_t symbols = 2 * s->params.maxval + 1;
  // Stage-1 symbols are folded errors up to 2 maxval (one-sided models have
  // only maxval + 1), and the models' own cost arrays are shared by every
  // encoder: each level's stage-1 costs are a row of stage1_costs, with a
  // window cost of 0 after them.
  if (s->stage1_costs.rows == nullptr) allocate_array2d(&s->stage1_costs, kLevelCount, symbols + 1);
  const double ln2 = std::log(2.0);
  for (int32_t l = 0; l < kLevelCount; ++l) {
    ProbModel* r = stage1_record(s, l);
    s->level_model[l] = r;
    float* bit_cost = s->stage1_costs[l];
    r->bit_cost = bit_cost;
    r->window_bits = bit_cost + symbols;
    double a = 0.0, b = 1.0;
    if (!mmse) {
      double var = s->model_widths[l] * s->model_widths[l];
      a = 0.5 * std::log(2.0 * std::numbers::pi * var) / ln2;
      b = 1.0 / (2.0 * var * ln2);
    }
    // Folded symbol k lies on average 0.5 k + 0.25 from the prediction.
    for (int32_t k = 0; k < symbols; ++k) {
      double d = 0.5 * k + 0.25;
      bit_cost[k] = static_cast<float>(a + b * (d * d));
    }
    bit_cost[symbols] = 0.0f;
  }
}

void prepare_model_costs(EncoderState* s) {
  const int32_t maxval = s->params.maxval;
  if (s->params.model_accuracy >= 0) {
    s->codes_pixel_values = true;
    for (int32_t p = 0; p <= s->prediction_limit; ++p) {
      Window w = locate_window(p, maxval, s->params.coef_frac_bits, s->params.model_accuracy);
      s->window_base[p] = static_cast<uint8_t>(w.base);
      s->window_submodel[p] = static_cast<uint8_t>(w.submodel);
    }
  } else {
    s->range_limited_symbols = true;
  }
  // Every record reads its model's shared costs (the code lengths in Huffman
  // mode), the stage-1 records included: the models each level uses now are
  // made, the others when the shapes are chosen.
  ModelSet* set = &s->model_set;
  for (int32_t l = 0; l < kLevelCount; ++l) {
    const int64_t r = s->level_model[l] - set->records.data();
    if (r >= 0 && r < set->records.size) ensure_models(set, l, static_cast<int32_t>(r / set->submodels) % set->columns);
  }
  attach_set_costs(set);
}

namespace {

constexpr int32_t kCostBandRowsPerThread = 8;

}  // namespace

double image_cost(EncoderState* s) {
  const Array2D<int16_t>& coded = coded_values(s);
  double total = 0.0;
  if (pool_size(s->pool) == 1) {
    for (int32_t y = 0; y < s->params.height; ++y) {
      const LevelRow level = level_row(s, y);
      const PredictionRow pred = prediction_row(s, y);
      const int16_t* value = coded[y];
      for (int32_t x = 0; x < s->params.width; ++x) total += pixel_cost(s, level[x], pred[x], value[x]);
    }
    return total;
  }
  // A band of rows at a time: the threads price its rows, and meanwhile one
  // of them sums the band before in raster order (the sum, a chain of
  // dependent additions, would otherwise leave the other threads waiting).
  // The two bands' buffers are all the memory this takes.
  const int32_t band = std::min(s->params.height, kCostBandRowsPerThread * pool_size(s->pool));
  Buffer<float> costs;
  allocate_buffer(&costs, 2 * static_cast<int64_t>(band) * s->params.width);
  auto band_costs = [&](int32_t y0) { return costs.data() + static_cast<int64_t>(y0 / band % 2) * band * s->params.width; };
  auto sum_band = [&](int32_t y0) {
    const float* c = band_costs(y0);
    const int64_t n = static_cast<int64_t>(std::min(band, s->params.height - y0)) * s->params.width;
    for (int64_t i = 0; i < n; ++i) total += c[i];
  };
  for (int32_t y0 = 0; y0 < s->params.height; y0 += band) {
    const int32_t rows = std::min(band, s->params.height - y0);
    // Piece 0 sums the band before, handed out first.
    parallel_for(s->pool, rows + 1, [&](int64_t piece) {
      if (piece == 0) {
        if (y0 > 0) sum_band(y0 - band);
        return;
      }
      const int32_t y = y0 + static_cast<int32_t>(piece - 1);
      float* row = band_costs(y0) + static_cast<int64_t>(y - y0) * s->params.width;
      const LevelRow level = level_row(s, y);
      const PredictionRow pred = prediction_row(s, y);
      const int16_t* value = coded[y];
      for (int32_t x = 0; x < s->params.width; ++x) row[x] = pixel_cost(s, level[x], pred[x], value[x]);
    });
  }
  sum_band((s->params.height - 1) / band * band);
  return total;
}

// Two passes rather than one fused loop: the context pass sums groups of
// pixels at a time (see compute_contexts), which measured faster than a
// fused pixel-by-pixel loop.
double refresh_contexts_and_cost(EncoderState* s) {
  compute_contexts(s);
  return image_cost(s);
}

}  // namespace vexa
