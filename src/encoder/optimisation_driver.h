// The encoder's two optimisation stages, the removal of unused classes, the
// writing of the file and the report.
#pragma once

#include <cstdint>
#include <ctime>

#include "common/bit_io.h"
#include "common/coder_state.h"
#include "encoder/encoder_setup.h"

struct DriverTiming {
  double seconds = 0;        // processor time accumulated so far
  std::clock_t last = 0;     // processor time at the last measurement
};

void add_elapsed(DriverTiming* t);

// Rounds a cost to the nearest integer (ties to even) for printing.
long long rounded_cost(double c);

// Keep-best copies of the class map, coefficients and thresholds.
struct SavedState {
  Array2D<int8_t> pixel_class;
  Array2D<int32_t> coefficients;
  Array2D<int32_t> thresholds;
};

void allocate_saved_state(SavedState* saved, const EncoderState* s);
void save_state(SavedState* saved, const EncoderState* s);
void restore_state(EncoderState* s, const SavedState& saved);

// Stage 1, then prepare_model_costs and the model-based cost line.
void run_first_stage(EncoderState* s, SavedState* saved, const EncoderOptions& opts, DriverTiming* t);

// Stage 2 (with -o: refinement and keep-best).
void run_second_stage(EncoderState* s, SavedState* saved, const EncoderOptions& opts, DriverTiming* t);

// Drops classes no pixel uses; prints "M = %d" when any were dropped.
void remove_unused_classes(EncoderState* s);

// Writes the five sections into out and prints the report lines up to the
// coding rate; the caller writes the file and prints the processor time.
void write_compressed(EncoderState* s, OutStream* out);
