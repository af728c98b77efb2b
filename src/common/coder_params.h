// The parameters of a codestream, as its header states them, and the limits
// they keep to.
#pragma once

#include <cstdint>

#include "common/probability_model.h"

namespace vexa {

constexpr int32_t kContextLimit = 512;    // context values are 0..512
constexpr int32_t kThresholdTop = 513;    // the fixed last threshold
constexpr int32_t kMaxCoefficient = 128;  // coefficients stay in -128..128
constexpr int32_t kMaxClasses = 63;       // M
constexpr int32_t kSplitContexts = 16;    // split flag contexts of the class map

// The parameters of a codestream, as its header states them or the encoder's
// options settle them. The header of versions 6 and 7 states the deep image's
// maxval; the coded sections, and the coder states, describe the coarse image
// of maxval >> fine_bits (coarse_params).
struct CoderParams {
  int32_t version = 5;
  int32_t width = 0;
  int32_t height = 0;
  int32_t maxval = 0;
  int32_t reserved = 1;
  int32_t class_count = 0;        // M, 1..63
  int32_t level_count = kLevelCount;
  // K, 1..72, and with the taps on earlier planes that a plane of several
  // can take (reference_planes x kReferenceTaps, after the plane's own) the
  // number of coefficients of a class, which the header does not hold.
  int32_t prediction_order = 0;
  int32_t reference_planes = 0;
  int32_t shape_count = 0;        // V, 1..64
  int32_t coef_frac_bits = 0;     // P, 1..16
  int32_t model_accuracy = 0;     // A, -1..P
  int32_t huffman_mode = 0;
  int32_t split_depth = 0;        // 4: quadtree; -1: fixed 8 x 8 blocks
  int32_t sample_depth = 8;       // versions 6 and 7: 9..16
  int32_t fine_bits = 0;          // versions 6 and 7: 1..8
};

}  // namespace vexa
