#include "encoder/optimisation_driver.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/failure.h"
#include "common/prediction.h"
#include "encoder/class_assignment.h"
#include "encoder/coefficient_refinement.h"
#include "encoder/cost_model.h"
#include "encoder/predictor_design.h"
#include "encoder/threshold_optimisation.h"
#include "format/class_map.h"
#include "format/deep_pixels.h"
#include "format/file_header.h"
#include "format/prediction_errors.h"
#include "format/predictors.h"
#include "format/thresholds.h"

namespace vexa {

void notify_progress(const ProgressSink& sink, vexa_progress p) {
  if (sink.fn == nullptr) return;
  p.tile = sink.tile;
  p.tile_count = sink.tile_count;
  if (sink.fn(sink.user, &p) != 0) fail(VEXA_ERROR_CANCELLED, "Cancelled!");
}

namespace {

int32_t stage_iterations(int32_t stage, const EncoderOptions& opts) {
  return stage == 2 && opts.second_iterations > 0 ? opts.second_iterations : opts.iterations;
}

vexa_progress iteration_event(int32_t stage, int32_t iteration, const EncoderOptions& opts) {
  vexa_progress p = {};
  p.event = VEXA_EVENT_ITERATION;
  p.stage = stage;
  p.iteration = iteration;
  p.max_iterations = stage_iterations(stage, opts);
  p.first_stage_iterations = stage_iterations(1, opts);
  p.second_stage_iterations = stage_iterations(2, opts);
  return p;
}

}  // namespace

// Every block of the class map is at least 2 x 2 and aligned to its size
// (8 x 8 in stage 1), so the class of the pixels of even row and column is
// the whole map: a quarter of its size.
void allocate_saved_state(SavedState* saved, const EncoderState* s) {
  allocate_array2d(&saved->pixel_class, (s->params.height + 1) / 2, (s->params.width + 1) / 2);
  allocate_array2d(&saved->coefficients, s->params.class_count, s->params.prediction_order);
  allocate_array2d(&saved->thresholds, s->params.class_count, kLevelCount);
}

void save_state(SavedState* saved, const EncoderState* s) {
  for (int32_t y = 0; y < s->params.height; y += 2) {
    const int8_t* from = s->pixel_class[y];
    int8_t* to = saved->pixel_class[y / 2];
    for (int32_t x = 0; x < s->params.width; x += 2) to[x / 2] = from[x];
  }
  copy_array2d(&saved->coefficients, s->coefficients);
  copy_array2d(&saved->thresholds, s->thresholds);
}

void restore_state(EncoderState* s, const SavedState& saved) {
  for (int32_t y = 0; y < s->params.height; ++y) {
    const int8_t* from = saved.pixel_class[y / 2];
    int8_t* to = s->pixel_class[y];
    for (int32_t x = 0; x < s->params.width; ++x) to[x] = from[x / 2];
  }
  copy_array2d(&s->coefficients, saved.coefficients);
  copy_array2d(&s->thresholds, saved.thresholds);
  for (int32_t m = 0; m < s->params.class_count; ++m) build_level_of_context(s->thresholds[m], s->level_of_context[m]);
}

// The sentinel is +infinity, not the largest int: with -m the stage-1 unit is
// squared error, which can exceed 2^31 on large or noisy images, and the first
// iteration must always be saved so the restore never reads unwritten copies.
constexpr double kNoCostYet = std::numeric_limits<double>::infinity();

StageResult run_first_stage(EncoderState* s, SavedState* saved, const SideCosts& costs, const EncoderOptions& opts,
                            const ProgressSink& sink) {
  allocate_saved_state(saved, s);
  s->stage = 1;
  double best = kNoCostYet;
  int32_t best_iteration = 0;
  StageResult result;
  // Quick iterations first: predictors and classes by squared error alone.
  if (opts.quick_iterations > 0) run_quick_iterations(s, opts.quick_iterations);
  const int32_t limit = stage_iterations(1, opts);
  for (int32_t i = 0; i < limit; ++i) {
    vexa_progress p = iteration_event(1, i, opts);
    p.has_predictor_cost = 1;
    p.predictor_cost = fit_predictors(s, opts.mmse);
    p.threshold_cost = tune_thresholds(s, costs);
    // With tune_only the classes stay as the quick iterations left them.
    const double c = opts.tune_only ? p.threshold_cost : reassign_classes(s, costs);
    p.class_cost = c;
    result.iterations = i + 1;
    // The first iteration always counts as a gain: best is infinite.
    const bool small_gain = opts.stop_gain > 0 && i > 0 && !(best - c >= opts.stop_gain * best);
    if (c < best) {
      p.improved = 1;
      best = c;
      best_iteration = i;
      save_state(saved, s);
    }
    notify_progress(sink, p);
    if (i - best_iteration >= opts.patience || small_gain) break;
  }
  restore_state(s, *saved);
  prepare_model_costs(s);
  compute_predictions(s);
  result.cost = refresh_contexts_and_cost(s);
  vexa_progress done = {};
  done.event = VEXA_EVENT_FIRST_STAGE_END;
  done.stage = 1;
  done.cost = result.cost;
  notify_progress(sink, done);
  return result;
}

StageResult run_second_stage(EncoderState* s, SavedState* saved, SideCosts* costs, const EncoderOptions& opts,
                             const ProgressSink& sink) {
  s->stage = 2;
  double best = kNoCostYet;
  int32_t best_iteration = 0;
  RefinementRandom rng;
  StageResult result;
  const int32_t limit = stage_iterations(2, opts);
  for (int32_t i = 0; i < limit; ++i) {
    vexa_progress p = iteration_event(2, i, opts);
    if (opts.refine) {
      p.has_predictor_cost = 1;
      p.predictor_cost =
          refine_coefficients(s, *costs, &rng, RefinementSearch{opts.refine_pairs, opts.refine_row_step});
    }
    double side = static_cast<double>(count_predictors(s, costs));
    p.threshold_cost = tune_thresholds(s, *costs);
    side += static_cast<double>(count_thresholds(s, costs));
    const double c = reassign_classes(s, *costs);
    side += static_cast<double>(count_class_map(s, costs));
    p.class_cost = c;
    p.side_bits = side;
    result.iterations = i + 1;
    const double total = c + side;
    if (total < best) {
      p.improved = 1;
      best = total;
      best_iteration = i;
      if (opts.refine) save_state(saved, s);
    }
    notify_progress(sink, p);
    const bool stop = opts.refine ? i - best_iteration >= opts.refine_patience : i > best_iteration;
    if (stop) break;
  }
  if (opts.refine) {
    // Back to the best refined state; one more assignment pass re-derives the
    // split maps and the class map from its predictors and thresholds.
    restore_state(s, *saved);
    compute_predictions(s);
    compute_contexts(s);
    reassign_classes(s, *costs);
  }
  return result;
}

void remove_unused_classes(EncoderState* s, const ProgressSink& sink) {
  const int32_t classes = s->params.class_count;
  bool used[kMaxClasses] = {};
  // Every block is at least 2 x 2 and aligned to its size, so the pixels of
  // even row and column see every block.
  for (int32_t y = 0; y < s->params.height; y += 2)
    for (int32_t x = 0; x < s->params.width; x += 2) used[s->pixel_class[y][x]] = true;
  int32_t renumber[kMaxClasses];
  int32_t count = 0;
  for (int32_t m = 0; m < classes; ++m) renumber[m] = used[m] ? count++ : -1;
  if (count == classes) return;
  for (int32_t y = 0; y < s->params.height; ++y)
    for (int32_t x = 0; x < s->params.width; ++x) s->pixel_class[y][x] = static_cast<int8_t>(renumber[s->pixel_class[y][x]]);
  // Rows move only downwards in index, in increasing order, so none is
  // overwritten before it has moved. Threshold 15 is 513 in every row.
  for (int32_t m = 0; m < classes; ++m) {
    int32_t to = renumber[m];
    if (to < 0 || to == m) continue;
    for (int32_t k = 0; k < s->params.prediction_order; ++k) s->coefficients[to][k] = s->coefficients[m][k];
    for (int g = 0; g < kLevelCount - 1; ++g) s->thresholds[to][g] = s->thresholds[m][g];
    std::copy_n(s->level_of_context[m], kContextLimit + 1, s->level_of_context[to]);
  }
  s->params.class_count = count;
  vexa_progress p = {};
  p.event = VEXA_EVENT_CLASSES_DROPPED;
  p.stage = 2;
  p.classes = count;
  notify_progress(sink, p);
}

namespace {

void section_written(const ProgressSink& sink, int section, uint64_t bits, uint64_t* field) {
  *field = bits;
  vexa_progress p = {};
  p.event = VEXA_EVENT_SECTION;
  p.stage = 2;
  p.section = section;
  p.bits = bits;
  notify_progress(sink, p);
}

// The header, the class map and the predictors.
void write_classes_and_predictors(const EncoderState* s, const SideCosts& costs, OutStream* out,
                                  const ProgressSink& sink, vexa_report* report) {
  section_written(sink, VEXA_SECTION_HEADER, put_file_header(s, out), &report->header_bits);
  if (!s->params.huffman_mode) {
    out->coder = create_range_encoder();
    finish_bits(out);
  }
  ClassMapChoice map_choice;
  section_written(sink, VEXA_SECTION_CLASS_MAP, put_class_map(out, s, uses_quadtree(s), &map_choice),
                  &report->class_map_bits);
  int32_t params[kMaxTaps];
  section_written(sink, VEXA_SECTION_PREDICTORS, put_predictors(out, s, costs.coefficient_bits, params),
                  &report->predictor_bits);
}

}  // namespace

void write_compressed(const EncoderState* s, const SideCosts& costs, OutStream* out, const ProgressSink& sink,
                      vexa_report* report) {
  write_classes_and_predictors(s, costs, out, sink, report);
  int32_t threshold_param;
  section_written(sink, VEXA_SECTION_THRESHOLDS, put_thresholds(out, s, &threshold_param), &report->threshold_bits);
  section_written(sink, VEXA_SECTION_ERRORS, code_errors(out, s), &report->error_bits);
  report->total_bits = report->header_bits + report->class_map_bits + report->predictor_bits +
                       report->threshold_bits + report->error_bits;
}

void write_deep_compressed(const EncoderState* s, const SideCosts& costs, const ImageView16& image, OutStream* out,
                           const ProgressSink& sink, vexa_report* report) {
  write_classes_and_predictors(s, costs, out, sink, report);
  if (s->params.huffman_mode) {
    // The pixels are range coded in either mode, from the next byte on.
    finish_bits(out);
    out->coder = create_range_encoder();
  }
  section_written(sink, VEXA_SECTION_ERRORS, put_deep_pixels(out, image, s), &report->error_bits);
  report->total_bits = report->header_bits + report->class_map_bits + report->predictor_bits + report->error_bits;
}

}  // namespace vexa
