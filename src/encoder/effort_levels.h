// Effort levels: each level fixes the whole search of the encoder (classes,
// order, iterations of both stages, block search, refinement and the stage-1
// stop rules), from 1, the fastest, to 9, the smallest files.
#pragma once

#include <cstdint>

#include "encoder/encoder_setup.h"
#include "vexa.h"

namespace vexa {

constexpr int kMinEffort = 1;
constexpr int kMaxEffort = 9;
// The level that effort 0 stands for.
constexpr int kDefaultEffort = 5;

struct EffortLevel {
  int32_t classes;            // M; 0: from the image size
  int32_t order;              // K; 0: from the image size
  int32_t iterations;         // limit of stage 1
  int32_t second_iterations;  // limit of stage 2
  bool fixed_blocks;          // fixed 8 x 8 blocks in stage 2
  bool refine;                // coefficient refinement in stage 2
  int32_t patience;           // stage 1 ends this many iterations after its last improvement
  double stop_gain;           // and at a gain below this fraction of its best; 0: never
  int32_t quick_iterations;   // squared-error iterations at the start of stage 1
  bool tune_only;             // stage-1 iterations after them keep the classes
  int32_t shapes;             // V
  // With refine: pairs per class (0: K), the row step of its pricing and the
  // stage-2 patience (iterations after the last gain).
  int32_t refine_pairs = 0;
  int32_t refine_row_step = 1;
  int32_t refine_patience = 10;
};

// The settings of level 1..9 (0: the default level).
const EffortLevel& effort_level(int effort);

// Images (or tiles) of fewer pixels search differently: see
// apply_effort_level.
constexpr int64_t kSmallImagePixels = 65536;

// The factor of a level's iterations on an image of that many pixels where
// the level keeps its own search there: 65536 / pixels, 1 to 8.
int64_t small_image_boost(int64_t pixels);

// The settings a level searches with on an image of that many pixels: below
// kSmallImagePixels, levels 1 to the default search as level 1 does, except
// on the coarse image of deep samples (deep), whose class count and order
// follow rules of their own.
const EffortLevel& effort_level_for(int effort, int64_t pixels, bool deep = false);

// Puts the level's settings into r, except where the caller's options hold
// other values than vexa_encode_options_init gives them (for max_iterations
// and models, VEXA_FROM_LEVEL): those stay.
void apply_effort_level(const vexa_encode_options& o, int64_t pixels, bool deep, EncoderOptions* r);

}  // namespace vexa
