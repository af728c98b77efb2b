// The encoder's two optimisation stages, the removal of unused classes and
// the writing of the file. Progress goes to the caller's callback as events
// (vexa_progress); nothing is printed.
#pragma once

#include <cstdint>

#include "common/bit_io.h"
#include "common/coder_state.h"
#include "encoder/encoder_setup.h"
#include "encoder/side_costs.h"
#include "vexa.h"

namespace vexa {

// Where progress goes: the public callback, and the tile being encoded.
struct ProgressSink {
  vexa_progress_fn fn = nullptr;
  void* user = nullptr;
  uint32_t tile = 0;
  uint32_t tile_count = 1;
};

// The sink of the options' callback, for a whole image.
inline ProgressSink progress_sink_of(const vexa_encode_options& o) {
  ProgressSink sink;
  sink.fn = o.progress;
  sink.user = o.progress_user;
  return sink;
}

// Hands p to the callback (with the sink's tile filled in); a nonzero answer
// cancels the encode with VEXA_ERROR_CANCELLED.
void notify_progress(const ProgressSink& sink, vexa_progress p);

// Keep-best copies of the class map, coefficients and thresholds.
struct SavedState {
  Array2D<int8_t> pixel_class;
  Array2D<int32_t> coefficients;
  Array2D<int32_t> thresholds;
};

void allocate_saved_state(SavedState* saved, const EncoderState* s);
void save_state(SavedState* saved, const EncoderState* s);
void restore_state(EncoderState* s, const SavedState& saved);

// What the stages report back besides their events.
struct StageResult {
  int32_t iterations = 0;  // iterations run
  double cost = 0;         // stage 1: the restored state's cost under the final models
};

// Stage 1, then prepare_model_costs and the model-based cost (event
// VEXA_EVENT_FIRST_STAGE_END). The side information is not counted: the
// prices in costs stay the starting ones.
StageResult run_first_stage(EncoderState* s, SavedState* saved, const SideCosts& costs, const EncoderOptions& opts,
                            const ProgressSink& sink);

// Stage 2 (with -o: refinement and keep-best); counts the side information
// every iteration, which refreshes costs.
StageResult run_second_stage(EncoderState* s, SavedState* saved, SideCosts* costs, const EncoderOptions& opts,
                             const ProgressSink& sink);

// Drops classes no pixel uses (event VEXA_EVENT_CLASSES_DROPPED when any were).
void remove_unused_classes(EncoderState* s, const ProgressSink& sink);

// Writes the five sections into out, an event after each; fills the section
// sizes of report.
void write_compressed(const EncoderState* s, const SideCosts& costs, OutStream* out, const ProgressSink& sink,
                      vexa_report* report);

// Version 7: the header, the class map and the predictors of the coarse
// image's search, then the samples of `image` at full precision.
void write_deep_compressed(const EncoderState* s, const SideCosts& costs, const ImageView16& image, OutStream* out,
                           const ProgressSink& sink, vexa_report* report);

}  // namespace vexa
