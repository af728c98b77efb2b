// The encoder's set-up between the command line and the first stage.
#pragma once

#include <cstdint>

#include "common/coder_state.h"
#include "common/image.h"
#include "vexa.h"

namespace vexa {

struct EncoderOptions {
  int32_t classes = -1;        // M, -1 automatic
  int32_t order = -1;          // K, -1 automatic
  int32_t frac_bits = VEXA_DEFAULT_PRECISION;   // P
  int32_t shapes = VEXA_DEFAULT_MODELS;         // V
  int32_t accuracy = VEXA_DEFAULT_ACCURACY;     // A
  int32_t iterations = VEXA_DEFAULT_ITERATIONS; // I
  bool mmse = false;           // -m
  bool huffman = false;        // -h
  bool fixed_blocks = false;   // -f
  bool refine = false;         // -o
  int32_t threads = 0;         // worker threads, 0 = all cores
  // Search controls of the effort levels. Their defaults are the search
  // encvexa runs, which knows none of them.
  int32_t second_iterations = -1;  // limit of stage 2; -1: the same as `iterations`
  int32_t patience = 10;           // stage 1 ends this many iterations after its last improvement
  double stop_gain = 0;            // and at an iteration that improves on the best by less than
                                   // this fraction of it; 0: never
  int32_t quick_iterations = 0;    // stage-1 iterations of squared-error class assignment first
  bool tune_only = false;          // the other stage-1 iterations fit and tune but keep the classes
  int32_t refine_pairs = 0;        // refinement: random pairs per class; 0: one per coefficient
  int32_t refine_row_step = 1;     // refinement prices its candidates on every n-th row
  int32_t refine_patience = 10;    // with refinement, stage 2 ends this many iterations after its
                                   // last improvement
  // Earlier planes of the image that the predictors read too (K >= 12
  // then), their values >> reference_shift beside the searched image's.
  const ReferencePlanes* references = nullptr;
  int32_t reference_shift = 0;
};

// State, models, Huffman tables, folded-error table, stage-1 costs, window
// tables and the initial class map, in this order. opts carries final M and K.
void set_up_encoder(EncoderState* s, const ImageView& image, const EncoderOptions& opts);

// The frequencies of each level's selected model, before the image is
// written (the search's set may hold costs alone).
void attach_coded_frequencies(EncoderState* s);

// Equal-count split of the 8 x 8 blocks ordered by activity (stable).
void set_initial_classes(EncoderState* s);

}  // namespace vexa
