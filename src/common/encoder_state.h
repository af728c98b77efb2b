// The encoder's coder state: the coding parameters of the image and every
// table derived from them.
//
// EncoderState is created once by the encoder after the image is read and
// the parameters are final; the optimisation steps rewrite coefficients,
// thresholds, the class map and the per-pixel arrays.
// Per-pixel arrays are Array2D (row table then contiguous rows); `samples` and
// `error_symbols` have a border row -1 in front of row 0 whose cell (-1, 0) is
// the border constant read by every neighbour of the first pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "common/buffer.h"
#include "common/class_blocks.h"
#include "common/coder_params.h"
#include "common/huffman.h"
#include "common/image.h"
#include "common/neighbourhood.h"
#include "common/probability_model.h"
#include "common/range_coder.h"
#include "common/thread_pool.h"

namespace vexa {

// The class search also runs on views of a state (search_ahead.cpp),
// which alias its tables and hold rows of their own for the per-pixel arrays
// the search writes: a member the search reads belongs in those views too.
struct EncoderState {
  // The parameters of the codestream being searched. For deep samples the
  // image searched here is the coarse image x >> fine_bits of a source of
  // sample_depth bits and maxval source_maxval (the header's maxval), written
  // as version 7 (its classes and predictors over the full samples) or 6 (the
  // coarse image and the fine bits); params.maxval is the coarse image's.
  // fine_bits 0: an 8-bit image (version 5).
  CoderParams params;
  int32_t prediction_limit = 0;   // maxval << P
  int32_t source_maxval = 0;
  int32_t stage = 0;              // 1 during the first loop, 2 from the second on
  // What the entropy coder codes and the cost model charges: the error
  // symbols, or from the second stage on with A >= 0 the pixel values
  // (see coded_values).
  bool codes_pixel_values = false;
  // Which mapping the error symbols take (error_symbol): the folded error
  // (the first stage, and A >= 0), or the range-limited folded error (A < 0
  // from the second stage on).
  bool range_limited_symbols = false;
  // Threads for the passes that split into independent pieces (owned by the
  // encode call; null: everything on the calling thread). Every result is the
  // same whatever the number of threads.
  ThreadPool* pool = nullptr;
  // Pixel costs of a pass computed on several threads, before they are
  // summed in raster order on one (allocated on first use).
  Array2D<float> cost_scratch;

  Array2D<int32_t> coefficients;  // M x K, P fractional bits
  Array2D<int32_t> thresholds;    // M x 16, non-decreasing, [15] = 513
  Array2D<uint16_t> contexts;     // per pixel, 0..512
  // Per pixel, the clamped prediction (0..prediction_limit): its low 16
  // bits, and bits 16 and up in prediction_high where the limit needs them
  // (more than 8 fractional bits on 8-bit samples; empty otherwise). See
  // prediction_row and store_predictions.
  Array2D<uint16_t> predictions;
  Array2D<uint8_t> prediction_high;
  // Both in 16 bits: samples are at most 255 (a deep image's coarse ones
  // too), the reference planes' at most kMaxSearchedReference, and symbols
  // at most 2 maxval.
  Array2D<int16_t> error_symbols; // height x width, and the border row -1
  Array2D<int16_t> samples;       // height x width, and the border row -1, then the reference planes
  // The earlier planes the predictors read (params.reference_planes of
  // them), at their full values; their values >> the deep image's fine bits
  // follow the samples.
  ReferencePlanes references;
  // With references.context_plane: each pixel's term of the context sum
  // from that plane (plane_context_term of its error >> the reference
  // shift, the 8-bit coder's own for an 8-bit plane); else empty.
  Array2D<uint16_t> plane_context;
  int32_t context_weights[kContextNeighbours] = {};
  ReferenceOffsets ref_offsets;
  Array2D<uint8_t> split_maps[4];   // [d - 1] for depth d = 1..4, when split_depth = 4
  Array2D<int8_t> pixel_class;
  // A pixel's level is its class's level of its context (level_row), once a
  // pass has computed the contexts (the context pass or the threshold
  // tuning); before that every level is 0.
  bool levels_known = false;
  Array2D<uint8_t> level_of_context;   // M x 513
  Buffer<uint8_t> window_base;         // prediction_limit + 1
  Buffer<uint8_t> window_submodel;     // prediction_limit + 1
  ModelSet model_set;
  ProbModel* level_model[kLevelCount] = {};  // selected run of sub-models per level
  std::vector<const VlcTable*> vlc_tables;  // [level * V + column], Huffman mode (the models')
  const double* model_widths = nullptr;
  // Stage-1 cost tables: 16 rows of 2 maxval + 1 costs and a window cost of
  // 0 (stage-1 symbols reach 2 maxval while one-sided models have only
  // maxval + 1, and the models' costs are shared). The selected records'
  // bit_cost points here during stage 1.
  Array2D<float> stage1_costs;
};

// The values the entropy coder codes and the cost model charges.
inline const Array2D<int16_t>& coded_values(const EncoderState* s) {
  return s->codes_pixel_values ? s->samples : s->error_symbols;
}

// The largest value of a reference plane the search takes (after its
// shift): its products with itself and the samples stay within the 32-bit
// sums of predictor design, and its products with coefficients within 16
// by 16 bits.
constexpr int32_t kMaxSearchedReference = 1023;

// The caller has settled every parameter; no range checks here. With
// reference planes (order at least 12 then, (1 + count) x height x width
// below 2^31, values >> reference_shift at most kMaxSearchedReference) those
// values are the taps after the image's own order (kReferenceOffsets).
void create_encoder_state(EncoderState* state, const ImageView& image, int32_t classes, int32_t order,
                          int32_t frac_bits, int32_t huffman_mode, int32_t split_depth, int32_t shapes,
                          int32_t accuracy, const ReferencePlanes* references = nullptr,
                          int32_t reference_shift = 0);

// The encoder's blocks: the quadtree from the second stage on when the file
// has one; fixed 8 x 8 blocks in the first stage and with -f.
inline bool uses_quadtree(const EncoderState* s) { return s->stage >= 2 && has_quadtree(s->params.split_depth); }

}  // namespace vexa
