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

// No level refines the coefficients: on the photographs of the test corpus
// at level 9, refinement saves at most 0.4 % of the bits (K pairs per class,
// stage-2 patience 1) for 1.6 times the time, and cheaper forms of it (fewer
// pairs, pricing on every second or fourth row) save less or nothing, while
// level 9 is meant to come to 1 % below encvexa's defaults in their time.
// Below 65536 pixels a level's iteration limits grow, by up to 8 times for
// 8192 pixels or fewer, so that small images get about the time of a level
// on 256 x 256, and smaller files.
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
