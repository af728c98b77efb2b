#include "encoder/optimisation_driver.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "common/prediction.h"
#include "encoder/class_assignment.h"
#include "encoder/coefficient_refinement.h"
#include "encoder/cost_model.h"
#include "encoder/predictor_design.h"
#include "encoder/threshold_optimisation.h"
#include "format/class_map.h"
#include "format/file_header.h"
#include "format/prediction_errors.h"
#include "format/predictors.h"
#include "format/thresholds.h"

void add_elapsed(DriverTiming* t) {
  std::clock_t now = std::clock();
  t->seconds += static_cast<double>(now - t->last) / CLOCKS_PER_SEC;
  t->last = now;
}

long long rounded_cost(double c) { return std::llrint(c); }

void allocate_saved_state(SavedState* saved, const EncoderState* s) {
  allocate_array2d(&saved->pixel_class, s->height, s->width);
  allocate_array2d(&saved->coefficients, s->class_count, s->prediction_order);
  allocate_array2d(&saved->thresholds, s->class_count, kLevelCount);
}

void save_state(SavedState* saved, const EncoderState* s) {
  copy_array2d(&saved->pixel_class, s->pixel_class);
  copy_array2d(&saved->coefficients, s->coefficients);
  copy_array2d(&saved->thresholds, s->thresholds);
}

void restore_state(EncoderState* s, const SavedState& saved) {
  copy_array2d(&s->pixel_class, saved.pixel_class);
  copy_array2d(&s->coefficients, saved.coefficients);
  copy_array2d(&s->thresholds, saved.thresholds);
  for (int32_t m = 0; m < s->class_count; ++m) build_level_of_context(s->thresholds[m], s->level_of_context[m]);
}

// The sentinel is +infinity, not the largest int: with -m the stage-1 unit is
// squared error, which can exceed 2^31 on large or noisy images, and the first
// iteration must always be saved so the restore never reads unwritten copies.
constexpr double kNoCostYet = std::numeric_limits<double>::infinity();

void run_first_stage(EncoderState* s, SavedState* saved, const EncoderOptions& opts, DriverTiming* t) {
  allocate_saved_state(saved, s);
  s->stage = 1;
  double best = kNoCostYet;
  int32_t best_iteration = 0;
  for (int32_t i = 0; i < opts.iterations; ++i) {
    std::printf("[%2d] cost =", i);
    double c = fit_predictors(s, opts.mmse);
    std::printf(" %lld ->", rounded_cost(c));
    c = tune_thresholds(s);
    std::printf(" %lld ->", rounded_cost(c));
    c = reassign_classes(s);
    std::printf(" %lld", rounded_cost(c));
    if (c < best) {
      std::printf(" *\n");
      best = c;
      best_iteration = i;
      save_state(saved, s);
    } else {
      std::printf("\n");
    }
    if (i - best_iteration >= 10) break;
    add_elapsed(t);
  }
  restore_state(s, *saved);
  prepare_model_costs(s);
  compute_predictions(s);
  double cost = refresh_contexts_and_cost(s);
  std::printf("cost = %lld\n", rounded_cost(cost));
}

void run_second_stage(EncoderState* s, SavedState* saved, const EncoderOptions& opts, DriverTiming* t) {
  s->stage = 2;
  double best = kNoCostYet;
  int32_t best_iteration = 0;
  RefinementRandom rng;
  for (int32_t i = 0; i < opts.iterations; ++i) {
    std::printf("(%2d) cost =", i);
    if (opts.refine) {
      double r = refine_coefficients(s, &rng);
      std::printf(" %lld ->", rounded_cost(r));
    }
    double side = put_predictors(nullptr, s);
    double c = tune_thresholds(s);
    side += put_thresholds(nullptr, s);
    std::printf(" %lld ->", rounded_cost(c));
    c = reassign_classes(s);
    side += put_class_map(nullptr, s);
    std::printf(" %lld (%lld)", rounded_cost(c), rounded_cost(side));
    double total = c + side;
    bool improved = total < best;
    if (improved) {
      std::printf(" *\n");
      best = total;
      best_iteration = i;
      if (opts.refine) save_state(saved, s);
    } else {
      std::printf("\n");
    }
    bool stop = opts.refine ? i - best_iteration >= 10 : i > best_iteration;
    if (stop) break;
    add_elapsed(t);
  }
  if (opts.refine) {
    // Back to the best refined state; one more assignment pass re-derives the
    // split maps and the class map from its predictors and thresholds.
    restore_state(s, *saved);
    compute_predictions(s);
    compute_contexts(s);
    reassign_classes(s);
  }
}

void remove_unused_classes(EncoderState* s) {
  const int32_t classes = s->class_count;
  int32_t* used = s->class_order.data();
  for (int32_t m = 0; m < classes; ++m) used[m] = 0;
  // Every block is at least 2 x 2 and aligned to its size, so the pixels of
  // even row and column see every block.
  for (int32_t y = 0; y < s->height; y += 2)
    for (int32_t x = 0; x < s->width; x += 2) used[s->pixel_class[y][x]] = 1;
  int32_t renumber[64];
  int32_t count = 0;
  for (int32_t m = 0; m < classes; ++m) renumber[m] = used[m] ? count++ : -1;
  if (count == classes) return;
  for (int32_t y = 0; y < s->height; ++y)
    for (int32_t x = 0; x < s->width; ++x) s->pixel_class[y][x] = static_cast<int8_t>(renumber[s->pixel_class[y][x]]);
  // Rows move only downwards in index, in increasing order, so none is
  // overwritten before it has moved. Threshold 15 is 513 in every row.
  for (int32_t m = 0; m < classes; ++m) {
    int32_t to = renumber[m];
    if (to < 0 || to == m) continue;
    for (int32_t k = 0; k < s->prediction_order; ++k) s->coefficients[to][k] = s->coefficients[m][k];
    for (int g = 0; g < kLevelCount - 1; ++g) s->thresholds[to][g] = s->thresholds[m][g];
  }
  std::printf("M = %d\n", count);
  s->class_count = count;
}

void write_compressed(EncoderState* s, OutStream* out) {
  int32_t header = put_file_header(s, out);
  std::printf("header info.\t:%10d bits\n", header);
  if (!s->huffman_mode) {
    s->coder = create_range_encoder();
    finish_bits(out);
  }
  int32_t classes = put_class_map(out, s);
  std::printf("class info.\t:%10d bits\n", classes);
  int32_t predictors = put_predictors(out, s);
  std::printf("predictors\t:%10d bits\n", predictors);
  int32_t thresholds = put_thresholds(out, s);
  std::printf("thresholds\t:%10d bits\n", thresholds);
  int32_t errors = code_errors(out, s);
  std::printf("pred. errors\t:%10d bits\n", errors);
  int32_t total = header + classes + predictors + thresholds + errors;
  std::printf("------------------------------\n");
  std::printf("total\t\t:%10d bits\n", total);
  std::printf("coding rate\t:%10.5f b/p\n", static_cast<double>(total) / (static_cast<double>(s->height) * s->width));
}
