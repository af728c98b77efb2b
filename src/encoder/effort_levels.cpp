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
// Below kSmallImagePixels (but for the coarse image of deep samples, whose
// counts follow rules of their own) every level codes at most one class per 4096
// pixels (two at least), whose side information weighs less there. Levels 1
// to the default search as level 1 does, level 1 with its own iterations and
// the others with twice them: on crops of 64 x 64 to 200 x 200 of the
// photographs that codes within 0.4 % of the default level's large-image
// search, mostly smaller, in a fifth of its time or less, so that the
// default level keeps on small images its pace against the peers. Levels 6
// to 9 (and every level of deep samples) get up to 8 times their iteration
// limits, for 8192 pixels or fewer.
constexpr int64_t kPixelsPerSmallClass = 4096;
constexpr int64_t kLightBoost = 2;
// The light search's models resolve a prediction to a quarter of a pixel
// (accuracy 2) where the level chooses the models (models VEXA_FROM_LEVEL)
// and the options hold the default accuracy: the model tables
// of accuracy 3 are built in about 9 ms more, over half of a level-1 encode
// of 128 x 128 pixels, and on the crops above they code within 0.1 %.
constexpr int32_t kLightAccuracy = 2;
// Level 1 there chooses among 4 model shapes instead of 8: its encode takes
// 0.78 of the time, and the crops code within 0.3 % (of 22 crops, 3.4 % on
// one requantised to a third of its levels, which the graphics coders take).
constexpr int32_t kLightFastestShapes = 4;

}  // namespace

const EffortLevel& effort_level(int effort) {
  return kLevels[(effort == 0 ? kDefaultEffort : effort) - 1];
}

namespace {

bool light_search(int effort, int64_t pixels, bool deep) {
  return !deep && pixels < kSmallImagePixels && (effort == 0 ? kDefaultEffort : effort) <= kDefaultEffort;
}

}  // namespace

int64_t small_image_boost(int64_t pixels) {
  return std::clamp<int64_t>(kSmallImagePixels / std::max<int64_t>(pixels, 1), 1, 8);
}

const EffortLevel& effort_level_for(int effort, int64_t pixels, bool deep) {
  return light_search(effort, pixels, deep) ? effort_level(1) : effort_level(effort);
}

void apply_effort_level(const vexa_encode_options& o, int64_t pixels, bool deep, EncoderOptions* r) {
  const int effort = o.effort == 0 ? kDefaultEffort : o.effort;
  const bool small = pixels < kSmallImagePixels && !deep;
  const bool light = light_search(effort, pixels, deep);
  const EffortLevel& level = effort_level_for(effort, pixels, deep);
  int32_t classes = level.classes > 0 ? level.classes : automatic_class_count(pixels);
  if (small)
    classes = static_cast<int32_t>(std::clamp<int64_t>(pixels / kPixelsPerSmallClass, 2, std::max(classes, 2)));
  if (o.classes == 0) r->classes = classes;
  if (o.order == 0) r->order = level.order > 0 ? level.order : automatic_prediction_order(pixels);
  if (o.max_iterations == VEXA_FROM_LEVEL) {
    int64_t boost = small_image_boost(pixels);
    if (light) boost = effort == 1 ? 1 : kLightBoost;
    r->iterations = static_cast<int32_t>(std::min<int64_t>(level.iterations * boost, VEXA_DEFAULT_ITERATIONS));
    r->second_iterations = static_cast<int32_t>(std::min<int64_t>(level.second_iterations * boost, VEXA_DEFAULT_ITERATIONS));
  }
  if (o.fixed_blocks == 0) r->fixed_blocks = level.fixed_blocks;
  if (o.refine == 0) r->refine = level.refine;
  if (o.models == VEXA_FROM_LEVEL) r->shapes = light && effort == 1 ? kLightFastestShapes : level.shapes;
  if (light && o.models == VEXA_FROM_LEVEL && o.accuracy == VEXA_DEFAULT_ACCURACY)
    r->accuracy = std::min(r->accuracy, kLightAccuracy);
  r->patience = level.patience;
  r->stop_gain = level.stop_gain;
  r->quick_iterations = level.quick_iterations;
  r->tune_only = level.tune_only;
  r->refine_pairs = level.refine_pairs;
  r->refine_row_step = level.refine_row_step;
  r->refine_patience = level.refine_patience;
}

}  // namespace vexa
