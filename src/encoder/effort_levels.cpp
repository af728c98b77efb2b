#include "encoder/effort_levels.h"

#include <algorithm>

#include "encoder/encode.h"

namespace vexa {

namespace {

// classes, order, stage-1 and stage-2 iterations, fixed blocks, refine,
// patience, stop gain, quick iterations, tune only, shapes, then with refine:
// pairs per class, row step and stage-2 patience.
constexpr EffortLevel kLevels[kMaxEffort] = {
    {8, 12, 1, 1, true, false, 10, 0, 6, true, 8},      // 1
    {8, 12, 2, 1, true, false, 10, 0, 8, false, 16},    // 2
    {8, 12, 6, 1, true, false, 10, 0, 0, false, 16},    // 3
    {12, 20, 4, 1, false, false, 10, 0, 0, false, 16},  // 4
    {16, 20, 6, 1, false, false, 10, 0, 0, false, 16},  // 5
    {16, 20, 8, 3, false, false, 10, 0, 0, false, 16},  // 6
    {16, 20, 12, 12, false, false, 10, 0, 0, false, 16},// 7
    {0, 20, 10, 10, false, false, 10, 0, 0, false, 16}, // 8
    {0, 20, 20, 20, false, false, 10, 0, 0, false, 16}, // 9
};

// Refinement is off at every level. Measured at level 9 over the seven
// photographs of the test corpus (mean bits per pixel, one thread, time
// relative to level 9 as it is): K pairs and stage-2 patience 1, -0.40 % at
// 1.6 times the time; 10 pairs, -0.26 % at 1.5 times; pricing on every
// second row (K pairs, patience 1), -0.18 %; every fourth, +0.11 %. Level 9
// aims at 1 % below encvexa's defaults in their time; the full search with
// patience 10 comes to -0.98 % in 3.3 times level 9's, so none is taken.
// Below 65536 pixels a level's iteration limits grow, by up to 8 times for
// 8192 pixels or fewer: small images then get about the time of a level on
// 256 x 256, and (measured on images of 128 x 128 and 64 x 64) smaller files.
constexpr int64_t kBoostPixels = 65536;
constexpr int64_t kMaxBoost = 8;

}  // namespace

const EffortLevel& effort_level(int effort) {
  return kLevels[(effort == 0 ? kDefaultEffort : effort) - 1];
}

void apply_effort_level(const vexa_encode_options& o, int64_t pixels, EncoderOptions* r) {
  const EffortLevel& level = effort_level(o.effort);
  if (o.classes == 0) r->classes = level.classes > 0 ? level.classes : automatic_class_count(pixels);
  if (o.order == 0) r->order = level.order > 0 ? level.order : automatic_prediction_order(pixels);
  if (o.max_iterations == VEXA_FROM_LEVEL) {
    const int64_t boost = std::clamp<int64_t>(kBoostPixels / std::max<int64_t>(pixels, 1), 1, kMaxBoost);
    r->iterations = static_cast<int32_t>(std::min<int64_t>(level.iterations * boost, VEXA_DEFAULT_ITERATIONS));
    r->second_iterations = static_cast<int32_t>(std::min<int64_t>(level.second_iterations * boost, VEXA_DEFAULT_ITERATIONS));
  }
  if (o.fixed_blocks == 0) r->fixed_blocks = level.fixed_blocks;
  if (o.refine == 0) r->refine = level.refine;
  if (o.models == VEXA_FROM_LEVEL) r->shapes = level.shapes;
  r->patience = level.patience;
  r->stop_gain = level.stop_gain;
  r->quick_iterations = level.quick_iterations;
  r->tune_only = level.tune_only;
  r->refine_pairs = level.refine_pairs;
  r->refine_row_step = level.refine_row_step;
  r->refine_patience = level.refine_patience;
}

}  // namespace vexa
