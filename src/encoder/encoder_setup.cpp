#include "encoder/encoder_setup.h"

#include <algorithm>
#include <cstring>

#include "common/buffer.h"
#include "common/huffman.h"
#include "common/prediction.h"
#include "common/probability_model.h"
#include "encoder/cost_model.h"
#include "encoder/effort_levels.h"

namespace vexa {

namespace {

// The search prices pixels by the models' costs alone, and the image is
// coded with one shape per level. On an image that is not small, where the
// frequencies of every shape would take more than a byte per pixel, the
// search's set holds the costs alone (7.4 bytes per pixel less on a
// 1408 x 1408 photograph at 16 shapes), and the frequencies of the 16 coded
// models are made again before the image is written: the same bits, for
// about a sixteenth of the set's build time at 16 shapes.
bool search_costs_only(const EncoderState* s) {
  const CoderParams& p = s->params;
  if (p.huffman_mode != 0 || p.model_accuracy < 0) return false;
  const int64_t pixels = static_cast<int64_t>(p.width) * p.height;
  const int64_t stride = 2 * (2 * static_cast<int64_t>(p.maxval) + 1) + 1;
  const int64_t bytes = int64_t{kLevelCount} * p.shape_count * (int64_t{1} << p.model_accuracy) * stride * 4;
  return pixels >= kSmallImagePixels && bytes > pixels;
}

}  // namespace

void set_up_encoder(EncoderState* s, const ImageView& image, const EncoderOptions& opts) {
  create_encoder_state(s, image, opts.classes, opts.order, opts.frac_bits, opts.huffman ? 1 : 0,
                       opts.fixed_blocks ? -1 : 4, opts.shapes, opts.accuracy, opts.references, opts.reference_shift);
  // The models of a level under each shape are made when the search first
  // prices the level's pixels under them (every shape at once in Huffman
  // mode, whose code tables are all made here).
  create_model_set(&s->model_set, kLevelCount, s->params.shape_count, s->params.model_accuracy, nullptr, s->model_widths,
                   s->params.maxval + 1, s->params.huffman_mode != 0, search_costs_only(s),
                   s->params.huffman_mode == 0);
  if (s->params.huffman_mode) shared_vlc_tables(s->model_set, &s->vlc_tables);

  // Stage 1 codes folded errors for every accuracy; prepare_model_costs
  // switches the mapping when the final symbols differ.
  s->codes_pixel_values = false;
  s->range_limited_symbols = false;

  initial_gaussian_costs(s, opts.mmse);
  std::memset(s->window_base.data(), 0, static_cast<size_t>(s->window_base.size));
  std::memset(s->window_submodel.data(), 0, static_cast<size_t>(s->window_submodel.size));
  set_initial_classes(s);
}

void set_initial_classes(EncoderState* s) {
  const int32_t blocks_per_row = s->params.width / 8;
  const int64_t block_count = static_cast<int64_t>(s->params.height / 8) * blocks_per_row;
  // Sort key: activity in the high half, block index in the low half. The
  // keys are distinct, so an ordinary sort gives the stable order (equal
  // activities stay in raster order) without a merge buffer. An activity is
  // at most 64 x 255^2 / 4, well inside 32 bits.
  Buffer<uint64_t> keys;
  allocate_buffer(&keys, block_count);
  for (int64_t b = 0; b < block_count; ++b) {
    int32_t y0 = static_cast<int32_t>(b / blocks_per_row) * 8;
    int32_t x0 = static_cast<int32_t>(b % blocks_per_row) * 8;
    int64_t sum = 0, squares = 0;
    for (int32_t y = y0; y < y0 + 8; ++y)
      for (int32_t x = x0; x < x0 + 8; ++x) {
        int64_t v = s->samples[y][x];
        sum += v;
        squares += v * v;
      }
    uint64_t activity = static_cast<uint64_t>(squares - sum * sum / 64);
    keys[b] = activity << 32 | static_cast<uint64_t>(b);
  }
  std::sort(keys.data(), keys.data() + block_count);

  for (int64_t r = 0; r < block_count; ++r) {
    int64_t b = static_cast<int64_t>(keys[r] & 0xffffffffu);
    int8_t m = static_cast<int8_t>(r * s->params.class_count / block_count);
    int32_t y0 = static_cast<int32_t>(b / blocks_per_row) * 8;
    int32_t x0 = static_cast<int32_t>(b % blocks_per_row) * 8;
    for (int32_t y = y0; y < y0 + 8; ++y) std::memset(s->pixel_class[y] + x0, m, 8);
  }
}

void attach_coded_frequencies(EncoderState* s) {
  for (int32_t u = 0; u < kLevelCount; ++u) attach_frequencies(&s->model_set, u, s->level_model[u]->column);
}

}  // namespace vexa
