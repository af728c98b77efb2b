/*
 * Sizes and presets the tables that the encoder and the decoder work on. Both creators store the
 * parameters first, since the later allocations take their dimensions from them. The encoder's
 * state also receives the image and the shifted reference planes as 16-bit rows of one block,
 * along with border constants and starting levels. The decoder's state gets storage and fixed
 * weights, but no pixel data.
 */
#include "common/decoder_state.h"
#include "common/encoder_state.h"
#include "common/plane_context.h"
#include "common/prediction.h"

#include <vector>

namespace vexa {

namespace {

// Each row becomes 0, ..., 0, 513, which is non-decreasing as the table requires. No context of
// 0..512 is below a zero threshold, so only the last one bounds them.
void fill_thresholds_initial(Array2D<int32_t>* thresholds) {
  for (int32_t m = 0; m < thresholds->height; ++m) {
    for (int g = 0; g < kLevelCount - 1; ++g) (*thresholds)[m][g] = 0;
    (*thresholds)[m][kLevelCount - 1] = kThresholdTop;
  }
}

}  // namespace

void create_encoder_state(EncoderState* s, const ImageView& image, int32_t classes, int32_t order,
                          int32_t frac_bits, int32_t huffman_mode, int32_t split_depth, int32_t shapes,
                          int32_t accuracy, const ReferencePlanes* references, int32_t reference_shift) {
  const int32_t reference_planes = references != nullptr ? references->count : 0;
  s->params = CoderParams{};
  s->params.height = image.height;
  s->params.width = image.width;
  s->params.maxval = image.maxval;
  s->params.class_count = classes;
  // A coefficient row holds the plane's own taps and the reference taps, so this sum sets its
  // width; make_reference_offsets below takes the two counts apart.
  s->params.prediction_order = order + reference_planes * kReferenceTaps;
  s->params.reference_planes = reference_planes;
  // Copies the pointers, not the planes they point to, so those must stay alive as long as the
  // state reads them.
  s->references = references != nullptr ? *references : ReferencePlanes{};
  s->params.coef_frac_bits = frac_bits;
  s->params.shape_count = shapes;
  s->params.model_accuracy = accuracy;
  s->params.huffman_mode = huffman_mode;
  s->params.split_depth = split_depth;
  s->prediction_limit = image.maxval << frac_bits;
  s->stage = 0;

  const int32_t h = s->params.height, w = s->params.width;
  allocate_array2d(&s->coefficients, classes, s->params.prediction_order);
  allocate_array2d(&s->thresholds, classes, kLevelCount);
  fill_thresholds_initial(&s->thresholds);
  allocate_array2d(&s->contexts, h, w);
  allocate_array2d(&s->predictions, h, w);
  // With maxval 255, 8 fractional bits give 65280, which fits 16 bits; 9 give 130560 and need the
  // high part.
  if (s->prediction_limit > 0xffff) allocate_array2d(&s->prediction_high, h, w);
  make_reference_offsets(&s->ref_offsets, h, w, order, reference_planes);
  // The reference planes follow the samples in the same block, one plane
  // after another (see make_reference_offsets); the array's height stays h.
  allocate_array2d_with_border_row(&s->samples, static_cast<int64_t>(h) * (1 + reference_planes), w);
  s->samples.height = h;
  allocate_array2d_with_border_row(&s->error_symbols, h, w);
  // Allocated already at stage 0, although uses_quadtree turns true only from stage 2.
  if (has_quadtree(split_depth)) allocate_split_maps(s->split_maps, h, w);
  make_context_weights(s->context_weights);

  allocate_array2d(&s->pixel_class, h, w);
  s->levels_known = false;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = image.row(y);
    for (int32_t x = 0; x < w; ++x) s->samples[y][x] = row[x];
  }
  for (int32_t p = 0; p < reference_planes; ++p)
    for (int64_t y = 0; y < h; ++y) {
      // Source rows are w samples apart whatever the image's stride. With h = 4, row 2 of plane 1
      // lands in row 10 of the block.
      const uint16_t* row = references->samples[p] + y * w;
      int16_t* to = s->samples[(p + 1) * static_cast<int64_t>(h) + y];
      for (int32_t x = 0; x < w; ++x) to[x] = row[x] >> reference_shift;
    }
  if (s->references.context_plane != nullptr) {
    allocate_array2d(&s->plane_context, h, w);
    // One row of errors, reused for every y; they are taken at full sample values and shifted only
    // afterwards.
    std::vector<int32_t> errors(static_cast<size_t>(w));
    for (int32_t y = 0; y < h; ++y) {
      reference_errors_row(s->references.context_plane, w, y, errors.data());
      for (int32_t x = 0; x < w; ++x)
        s->plane_context[y][x] = static_cast<uint16_t>(plane_context_term(errors[static_cast<size_t>(x)] >> reference_shift));
    }
  }
  // Row -1 exists only through the border allocation above. For maxval 255 the two constants are
  // 128 and 64.
  s->samples[-1][0] = (s->params.maxval + 1) >> 1;
  s->error_symbols[-1][0] = (s->params.maxval + 1) >> 2;

  allocate_array2d(&s->level_of_context, classes, kContextLimit + 1);
  for (int32_t m = 0; m < classes; ++m)
    for (int c = 0; c <= kContextLimit; ++c) s->level_of_context[m][c] = kLevelCount - 1;

  // Clamped predictions include prediction_limit itself, hence one entry more.
  allocate_buffer(&s->window_base, static_cast<int64_t>(s->prediction_limit) + 1);
  allocate_buffer(&s->window_submodel, static_cast<int64_t>(s->prediction_limit) + 1);
  s->model_widths = huffman_mode ? kModelWidthsHuffman : kModelWidthsRange;
}

void create_decoder_state(DecoderState* s, const CoderParams& p) {
  s->params = p;
  s->prediction_limit = p.maxval << p.coef_frac_bits;

  allocate_array2d(&s->coefficients, p.class_count, p.prediction_order);
  make_context_weights(s->context_weights);
  if (has_quadtree(p.split_depth)) allocate_split_maps(s->split_maps, p.height, p.width);
  allocate_array2d(&s->class_cells, p.height / 8, p.width / 8);
  s->fine_classes.clear();
  allocate_array2d(&s->level_of_context, p.class_count, kContextLimit + 1);
  // A single shape leaves no choice per level to store.
  if (p.shape_count >= 2) allocate_buffer(&s->level_shape, kLevelCount);
  s->model_widths = p.huffman_mode ? kModelWidthsHuffman : kModelWidthsRange;
}

}  // namespace vexa
