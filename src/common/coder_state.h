// The coder state of each program: the coding parameters of the image and
// every table derived from them.
//
// EncoderState is created once by the encoder after the image is read and
// the parameters are final; the optimisation steps rewrite coefficients,
// thresholds, the class map and the per-pixel arrays. DecoderState is created
// by the header reader and filled section by section.
// Per-pixel arrays are Array2D (row table then contiguous rows); `samples` and
// `error_symbols` of the encoder have a border row -1 in front of row 0 whose
// cell (-1, 0) is the border constant read by every neighbour of the first
// pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "common/buffer.h"
#include "common/huffman.h"
#include "common/image.h"
#include "common/neighbourhood.h"
#include "common/probability_model.h"
#include "common/range_coder.h"
#include "common/thread_pool.h"

namespace vexa {

constexpr int32_t kContextLimit = 512;    // context values are 0..512
constexpr int32_t kThresholdTop = 513;    // the fixed last threshold
constexpr int32_t kMaxCoefficient = 128;  // coefficients stay in -128..128
constexpr int32_t kMaxClasses = 63;       // M
constexpr int32_t kSplitContexts = 16;    // split flag contexts of the class map

struct EncoderState {
  int32_t height = 0;
  int32_t width = 0;
  int32_t maxval = 0;
  int32_t class_count = 0;        // M, 1..63
  int32_t level_count = kLevelCount;
  int32_t prediction_order = 0;   // K, 1..72
  int32_t coef_frac_bits = 0;     // P, 1..16
  int32_t shape_count = 0;        // V, 1..64
  int32_t model_accuracy = 0;     // A, -1..P
  int32_t prediction_limit = 0;   // maxval << P
  int32_t huffman_mode = 0;
  int32_t split_depth = 0;        // 4: quadtree; -1: fixed 8 x 8 blocks
  // Deep samples: the image searched here is the coarse image x >> fine_bits
  // of a source of sample_depth bits and maxval source_maxval, written as
  // version 7 (its classes and predictors over the full samples) or 6 (the
  // coarse image and the fine bits). fine_bits 0: an 8-bit image (version 5).
  int32_t fine_bits = 0;
  int32_t deep_version = 7;
  int32_t sample_depth = 8;
  int32_t source_maxval = 0;
  int32_t stage = 0;              // 1 during the first loop, 2 from the second on
  // What the entropy coder codes and the cost model charges: the error
  // symbols, or from the second stage on with A >= 0 the pixel values
  // (see coded_values).
  bool codes_pixel_values = false;
  // Which mapping error_symbol_table holds: the folded error (the first
  // stage, and A >= 0), or the range-limited folded error (A < 0 from the
  // second stage on).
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
  Array2D<int32_t> contexts;      // per pixel, 0..512
  Array2D<int32_t> predictions;   // per pixel, raw (unclamped) prediction
  Array2D<int32_t> error_symbols; // height x width, and the border row -1
  Array2D<int32_t> samples;       // height x width, and the border row -1
  int32_t context_weights[kContextNeighbours] = {};
  ReferenceOffsets ref_offsets;
  Array2D<uint8_t> split_maps[4];   // [d - 1] for depth d = 1..4, when split_depth = 4
  Array2D<int8_t> pixel_class;
  Array2D<int8_t> pixel_level;
  Array2D<uint8_t> level_of_context;   // M x 513
  Array2D<int32_t> error_symbol_table; // (maxval + 1) x (2 maxval + 1), [x][p2]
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

struct DecoderState {
  int32_t version = 0;
  int32_t height = 0;
  int32_t width = 0;
  int32_t maxval = 0;
  int32_t reserved = 0;
  int32_t class_count = 0;
  int32_t level_count = 0;
  int32_t prediction_order = 0;
  int32_t shape_count = 0;
  int32_t model_accuracy = 0;
  int32_t prediction_limit = 0;
  int32_t coef_frac_bits = 0;
  int32_t huffman_mode = 0;
  int32_t split_depth = 0;

  Array2D<int16_t> coefficients;       // M x K, P fractional bits
  int32_t context_weights[kContextNeighbours] = {};
  Array2D<uint8_t> split_maps[4];
  // The class map in two levels (every block is at least 2 x 2 and aligned
  // to its size): per 8 x 8 pixels its class, or for a cell holding smaller
  // blocks kMixedCell + i, where fine_classes[16 i..16 i + 15] are the
  // classes of its 4 x 4 cells of 2 x 2 pixels, row by row.
  Array2D<uint32_t> class_cells;       // height / 8 x width / 8
  std::vector<int8_t> fine_classes;
  Array2D<uint8_t> level_of_context;   // M x 513
  Buffer<int32_t> level_shape;         // 16 when V >= 2, else empty
  ModelSet model_set;
  const double* model_widths = nullptr;

  int32_t class_at(int32_t y, int32_t x) const {
    const uint32_t cell = class_cells[y >> 3][x >> 3];
    if (cell < kMixedCell) return static_cast<int32_t>(cell);
    return fine_classes[16 * static_cast<size_t>(cell - kMixedCell) + 4 * ((y >> 1) & 3) + ((x >> 1) & 3)];
  }
  static constexpr uint32_t kMixedCell = 64;  // above every class
};

// The values the entropy coder codes and the cost model charges.
inline const Array2D<int32_t>& coded_values(const EncoderState* s) {
  return s->codes_pixel_values ? s->samples : s->error_symbols;
}

// Header parameters, as read from a file or settled by the encoder's options.
// For version 6 maxval is the deep image's; the coded sections describe the
// coarse image of maxval >> fine_bits (coarse_params).
struct CoderParams {
  int32_t version = 5;
  int32_t width = 0;
  int32_t height = 0;
  int32_t maxval = 0;
  int32_t reserved = 1;
  int32_t class_count = 0;
  int32_t level_count = kLevelCount;
  int32_t prediction_order = 0;
  int32_t shape_count = 0;
  int32_t coef_frac_bits = 0;
  int32_t model_accuracy = 0;
  int32_t huffman_mode = 0;
  int32_t split_depth = 0;
  int32_t sample_depth = 8;  // versions 6 and 7: 9..16
  int32_t fine_bits = 0;     // versions 6 and 7: 1..8
};

// The caller has settled every parameter; no range checks here.
void create_encoder_state(EncoderState* state, const ImageView& image, int32_t classes, int32_t order,
                          int32_t frac_bits, int32_t huffman_mode, int32_t split_depth, int32_t shapes,
                          int32_t accuracy);

void create_decoder_state(DecoderState* state, const CoderParams& params);

// Allocates the split maps of a quadtree of depth 4 (cells zeroed).
void allocate_split_maps(Array2D<uint8_t> maps[4], int32_t height, int32_t width);

// Whether a split depth describes a quadtree of block sizes (4), rather than
// fixed 8 x 8 blocks (-1).
inline bool has_quadtree(int32_t split_depth) { return split_depth > 0; }

// The encoder's blocks: the quadtree from the second stage on when the file
// has one; fixed 8 x 8 blocks in the first stage and with -f.
inline bool uses_quadtree(const EncoderState* s) { return s->stage >= 2 && has_quadtree(s->split_depth); }

// The geometric models of the coefficient (129 symbols) and threshold (514)
// sections: f[v] = rint(1024 e^(-v / 2^(j mod 8))), 0 raised to 1, and for
// j >= 8 f[0] replaced by the sum of the others.
constexpr int32_t kMaxGeometricSymbols = kThresholdTop + 1;

struct GeometricModel {
  int32_t symbol_count = 0;
  uint32_t freqs[kMaxGeometricSymbols];
  uint32_t cum_freqs[kMaxGeometricSymbols + 1];  // cum_freqs[symbol_count] is the total
};

void build_geometric_model(GeometricModel* model, int32_t j, int32_t n);

// Split context of the block at (y, x) of nominal size `size` at quadtree
// depth 1..4 in the split map of its depth: 4 (depth - 1) plus the number of
// split blocks among the one above, the one above right (only when x + size <
// limit: beyond the limit it is coded later) and the one to the left. The
// class-map coder and the block-size search count alike.
inline int32_t split_context(const Array2D<uint8_t>& map, int32_t depth, int32_t y, int32_t x, int32_t size,
                             int32_t limit) {
  const int32_t row = y >> (depth + 1), col = x >> (depth + 1);
  int32_t n = 0;
  if (row > 0) {
    n += map[row - 1][col] != 0;
    if (x + size < limit) n += map[row - 1][col + 1] != 0;
  }
  if (col > 0) n += map[row][col - 1] != 0;
  return 4 * (depth - 1) + n;
}

// The classes the block at (y, x) of nominal size b with right limit `limit`
// moves to the front (blocks to the upper right count as coded only when
// x + b < limit), moved from list[2] to list[0], so that list[0] ends at
// rank 0. class_at(y, x) is the class of a pixel already coded. Shared by the
// class-map writer, its reader and class assignment.
template <typename ClassAt>
inline void block_rank_neighbours(ClassAt class_at, int32_t y, int32_t x, int32_t b, int32_t limit,
                                  int32_t list[3]) {
  if (y == 0) {
    const int32_t left = x > 0 ? class_at(0, x - 1) : 0;
    list[0] = list[1] = list[2] = left;
    return;
  }
  const int32_t up = class_at(y - 1, x);
  const int32_t left = x > 0 ? class_at(y, x - 1) : up;
  const int32_t up_right = x + b < limit ? class_at(y - 1, x + b) : up;
  if (left == up_right) {
    list[0] = left, list[1] = left, list[2] = up;
  } else {
    list[0] = up, list[1] = left, list[2] = up_right;
  }
}

// The encoder's move-to-front update of that block over its class map:
// order[m] is the rank of class m; afterwards the first neighbour has rank 0.
void update_block_ranks(const Array2D<int8_t>& pixel_class, int32_t y, int32_t x, int32_t b,
                        int32_t limit, int32_t* order, int32_t classes);

}  // namespace vexa
