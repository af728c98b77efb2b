/*
 * Sets up the encoder's and the decoder's state from settled parameters, and supplies the
 * geometric models and the rank update used around them. Both setup functions store the parameters
 * first, because table sizes are derived from them. The encoder also gets starting contents for
 * its samples, border cells, thresholds and level map, while the decoder's coefficients, class
 * cells and level map start zero-filled. A failed allocation throws out of either function and
 * leaves the state partly filled.
 */
#include "common/coder_state.h"

#include <cmath>

#include "common/prediction.h"

namespace vexa {

namespace {

// Zero thresholds under a top of 513 put every context 0..512 in the last level, matching the
// level_of_context fill in create_encoder_state.
void fill_thresholds_initial(Array2D<int32_t>* thresholds) {
  for (int32_t m = 0; m < thresholds->height; ++m) {
    for (int g = 0; g < kLevelCount - 1; ++g) (*thresholds)[m][g] = 0;
    (*thresholds)[m][kLevelCount - 1] = kThresholdTop;
  }
}

}  // namespace

// With j = 0 and n = 3 the frequencies are 1024, 377 and 139; j = 8 has the same scale, but
// freqs[0] becomes 377 + 139 = 516, half the total. The caller keeps n within
// kMaxGeometricSymbols, as the arrays are fixed.
void build_geometric_model(GeometricModel* model, int32_t j, int32_t n) {
  model->symbol_count = n;
  double scale = static_cast<double>(1 << (j % 8));
  uint32_t rest = 0;
  for (int32_t v = 0; v < n; ++v) {
    double f = std::nearbyint(1024.0 * std::exp(-v / scale));
    // A frequency of 0 would give the symbol an empty cumulative interval, so it could not be
    // coded.
    model->freqs[v] = f < 1.0 ? 1u : static_cast<uint32_t>(f);
    if (v > 0) rest += model->freqs[v];
  }
  if (j >= 8) model->freqs[0] = rest;
  model->cum_freqs[0] = 0;
  for (int32_t v = 0; v < n; ++v) model->cum_freqs[v + 1] = model->cum_freqs[v] + model->freqs[v];
}

void allocate_split_maps(Array2D<uint8_t> maps[4], int32_t height, int32_t width) {
  // Rounding up gives a partial block at the edge its own cell. A width of 100 gives 4 columns in
  // maps[3], then 8, 16 and 32 in maps[0], so each cell has exactly four children one level down.
  int64_t rows = (static_cast<int64_t>(height) + 31) / 32;
  int64_t cols = (static_cast<int64_t>(width) + 31) / 32;
  for (int level = 3; level >= 0; --level) {
    allocate_array2d(&maps[level], rows, cols);
    rows *= 2;
    cols *= 2;
  }
}

void update_block_ranks(const Array2D<int8_t>& pixel_class, int32_t y, int32_t x, int32_t b,
                        int32_t limit, int32_t* order, int32_t classes) {
  int32_t list[3];
  block_rank_neighbours([&](int32_t yy, int32_t xx) -> int32_t { return pixel_class[yy][xx]; }, y, x, b, limit, list);
  // Move to front from the last entry to the first, so the first ends at rank 0.
  for (int e = 2; e >= 0; --e) {
    int32_t c = list[e];
    int32_t r = order[c];
    if (r == 0) continue;
    // Only classes ahead of c step back, so order stays a permutation: ranks 0, 1, 2 with c = 2
    // become 1, 2, 0.
    for (int32_t m = 0; m < classes; ++m)
      if (order[m] < r) ++order[m];
    order[c] = 0;
  }
}

void create_encoder_state(EncoderState* s, const ImageView& image, int32_t classes, int32_t order,
                          int32_t frac_bits, int32_t huffman_mode, int32_t split_depth, int32_t shapes,
                          int32_t accuracy) {
  s->height = image.height;
  s->width = image.width;
  s->maxval = image.maxval;
  s->class_count = classes;
  s->level_count = kLevelCount;
  s->prediction_order = order;
  s->coef_frac_bits = frac_bits;
  s->shape_count = shapes;
  s->model_accuracy = accuracy;
  s->prediction_limit = image.maxval << frac_bits;
  s->huffman_mode = huffman_mode;
  s->split_depth = split_depth;
  s->stage = 0;

  const int32_t h = s->height, w = s->width;
  allocate_array2d(&s->coefficients, classes, order);
  allocate_array2d(&s->thresholds, classes, kLevelCount);
  fill_thresholds_initial(&s->thresholds);
  allocate_array2d(&s->contexts, h, w);
  allocate_array2d(&s->predictions, h, w);
  make_reference_offsets(&s->ref_offsets, h, w, order);
  allocate_array2d_with_border_row(&s->samples, h, w);
  allocate_array2d_with_border_row(&s->error_symbols, h, w);
  if (has_quadtree(split_depth)) allocate_split_maps(s->split_maps, h, w);
  make_context_weights(s->context_weights);

  allocate_array2d(&s->pixel_class, h, w);
  allocate_array2d(&s->pixel_level, h, w);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = image.row(y);
    for (int32_t x = 0; x < w; ++x) s->samples[y][x] = row[x];
  }
  // The rest of the border row stays zero. For maxval 255 the two constants are 128 and 64.
  s->samples[-1][0] = (s->maxval + 1) >> 1;
  s->error_symbols[-1][0] = (s->maxval + 1) >> 2;

  allocate_array2d(&s->level_of_context, classes, kContextLimit + 1);
  for (int32_t m = 0; m < classes; ++m)
    for (int c = 0; c <= kContextLimit; ++c) s->level_of_context[m][c] = kLevelCount - 1;

  allocate_array2d(&s->error_symbol_table, static_cast<int64_t>(s->maxval) + 1, 2 * static_cast<int64_t>(s->maxval) + 1);
  // The extra entry makes prediction_limit itself a valid index.
  allocate_buffer(&s->window_base, static_cast<int64_t>(s->prediction_limit) + 1);
  allocate_buffer(&s->window_submodel, static_cast<int64_t>(s->prediction_limit) + 1);
  s->model_widths = huffman_mode ? kModelWidthsHuffman : kModelWidthsRange;
}

void create_decoder_state(DecoderState* s, const CoderParams& p) {
  s->version = p.version;
  s->height = p.height;
  s->width = p.width;
  s->maxval = p.maxval;
  s->reserved = p.reserved;
  s->class_count = p.class_count;
  s->level_count = p.level_count;
  s->prediction_order = p.prediction_order;
  s->shape_count = p.shape_count;
  s->model_accuracy = p.model_accuracy;
  s->coef_frac_bits = p.coef_frac_bits;
  s->prediction_limit = p.maxval << p.coef_frac_bits;
  s->huffman_mode = p.huffman_mode;
  s->split_depth = p.split_depth;

  allocate_array2d(&s->coefficients, p.class_count, p.prediction_order);
  make_context_weights(s->context_weights);
  if (has_quadtree(p.split_depth)) allocate_split_maps(s->split_maps, p.height, p.width);
  allocate_array2d(&s->class_cells, p.height / 8, p.width / 8);
  s->fine_classes.clear();
  allocate_array2d(&s->level_of_context, p.class_count, kContextLimit + 1);
  if (p.shape_count >= 2) allocate_buffer(&s->level_shape, kLevelCount);
  s->model_widths = p.huffman_mode ? kModelWidthsHuffman : kModelWidthsRange;
}

}  // namespace vexa
