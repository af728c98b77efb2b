// The coder state of each program: the coding parameters of the image and
// every table derived from them.
//
// EncoderState is created once by the encoder after the image is read and
// the parameters are final; the optimisation steps rewrite coefficients,
// thresholds, the class map and the per-pixel arrays. DecoderState is created
// by the header reader and filled section by section.
// Per-pixel arrays are Array2D (row table then contiguous rows); `samples` and
// `error_symbols` of the encoder have one extra row whose cell (height, 0) is
// the border constant read by every neighbour of the first pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "common/buffer.h"
#include "common/huffman.h"
#include "common/image.h"
#include "common/neighbourhood.h"
#include "common/probability_model.h"
#include "common/range_coder.h"

namespace vexa {

constexpr int32_t kContextLimit = 512;    // context values are 0..512
constexpr int32_t kThresholdTop = 513;    // the fixed last threshold
constexpr int32_t kMaxCoefficient = 128;  // coefficients stay in -128..128
constexpr int32_t kSideModelSymbols = 1024;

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
  int32_t stage = 0;              // 1 during the first loop, 2 from the second on

  Array2D<int32_t> coefficients;  // M x K, P fractional bits
  Array2D<int32_t> thresholds;    // M x 16, non-decreasing, [15] = 513
  Array2D<int32_t> contexts;      // per pixel, 0..512
  Array2D<int32_t> predictions;   // per pixel, raw (unclamped) prediction
  Array2D<int32_t>* coded_values = nullptr;  // error_symbols, or samples when A >= 0 in stage 2
  Array2D<int32_t> error_symbols; // (height + 1) x width
  Array2D<int32_t> samples;       // (height + 1) x width
  int32_t context_weights[kContextNeighbours] = {};
  ReferenceOffsets ref_offsets;
  int32_t split_counts[16][2] = {};
  Array2D<uint8_t> split_maps[4];   // [d - 1] for depth d = 1..4, when split_depth = 4
  Array2D<int8_t> pixel_class;
  Array2D<int8_t> pixel_level;
  Array2D<uint8_t> level_of_context;   // M x 513
  Array2D<int32_t> error_symbol_table; // (maxval + 1) x (2 maxval + 1), [x][p2]
  Buffer<uint8_t> window_base;         // prediction_limit + 1
  Buffer<uint8_t> window_submodel;     // prediction_limit + 1
  ModelSet model_set;
  ProbModel* level_model[kLevelCount] = {};  // selected run of sub-models per level
  ProbModel side_model;                // scratch model of the side-information coders
  Buffer<uint32_t> side_freqs;         // 1024
  Buffer<uint32_t> side_cum_freqs;     // 1025
  std::vector<VlcTable> vlc_tables;    // [level * V + column], Huffman mode
  RangeEncoder coder;
  const double* model_widths = nullptr;
  Buffer<int32_t> class_order;         // M
  Buffer<int32_t> coef_code_param;     // K, 0..15
  Array2D<double> coef_bits;           // 16 x 129
  Buffer<double> threshold_bits;       // 514
  Buffer<double> rank_bits;            // M
  double split_bits[16][2] = {};
  // Stage-1 cost tables of one-sided models (A < 0): 16 rows of 2 maxval + 1
  // costs, because stage-1 symbols reach 2 maxval while the models have only
  // maxval + 1. The selected records' bit_cost points here during stage 1.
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

  Array2D<int32_t> packed_predictors;  // M x (3K + 4), see get_predictors
  Array2D<int32_t> error_symbols;      // height x width
  int32_t context_weights[kContextNeighbours] = {};
  Array2D<uint8_t> split_maps[4];
  Array2D<int8_t> pixel_class;
  Array2D<uint8_t> level_of_context;   // M x 513
  Buffer<int32_t> level_shape;         // 16 when V >= 2, else empty
  ModelSet model_set;
  ProbModel side_model;
  Buffer<uint32_t> side_freqs;
  Buffer<uint32_t> side_cum_freqs;
  std::vector<VlcTable> vlc_tables;    // [level], Huffman mode
  RangeDecoder coder;
  const double* model_widths = nullptr;
  Buffer<int32_t> class_order;         // M
};

// Header parameters, as read from a file or settled by the encoder's options.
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
};

// The caller has settled every parameter; no range checks here.
void create_encoder_state(EncoderState* state, const ImageView& image, int32_t classes, int32_t order,
                          int32_t frac_bits, int32_t huffman_mode, int32_t split_depth, int32_t shapes,
                          int32_t accuracy);

void create_decoder_state(DecoderState* state, const CoderParams& params);

// Allocates the split maps of a quadtree of depth 4 (cells zeroed).
void allocate_split_maps(Array2D<uint8_t> maps[4], int32_t height, int32_t width);

// Points the state's side model at its storage with the given symbol count.
void reset_side_model(ProbModel* model, Buffer<uint32_t>* freqs, Buffer<uint32_t>* cum, int32_t count);

// Geometric model j over n symbols (n <= 1024): f[v] = rint(1024 e^(-v / 2^(j mod 8))),
// 0 raised to 1, and for j >= 8 f[0] replaced by the sum of the others.
void build_geometric_model(ProbModel* model, int32_t j, int32_t n);

// Neighbour move-to-front update of the block at (y, x) of nominal size b with
// right limit `limit` (blocks to the upper right count as coded only when
// x + b < limit), shared by the class-map writer, its reader and class
// assignment. order[m] is the rank of class m; afterwards the first neighbour
// has rank 0.
void update_block_ranks(const Array2D<int8_t>& pixel_class, int32_t y, int32_t x, int32_t b,
                        int32_t limit, int32_t* order, int32_t classes);

}  // namespace vexa
