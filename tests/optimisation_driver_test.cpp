// The driver's loops: stop rules, keep-best and restore, read from the
// progress events the stages report and from the state they leave.
#include "encoder/optimisation_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/encoder_setup.h"
#include "test_util.h"

using namespace vexa;

namespace {

struct StageRun {
  std::vector<vexa_progress> lines;  // the iteration events of the stage run last
  double final_cost = -1;            // stage 1: the cost of the restored state
  std::vector<int32_t> coefficients;
  std::vector<int32_t> thresholds;
  std::vector<int8_t> classes;
};

GrayImage crop_of_sample(int32_t size) {
  GrayImage photo = load_pgm(VEXA_TEST_DATA "/camera128.pgm");
  GrayImage img = create_image(size, size, photo.maxval);
  for (int32_t y = 0; y < size; ++y)
    for (int32_t x = 0; x < size; ++x) img.rows[y][x] = photo.rows[y + 20][x + 30];
  return img;
}

int record_event(void* user, const vexa_progress* p) {
  StageRun* r = static_cast<StageRun*>(user);
  if (p->event == VEXA_EVENT_ITERATION) {
    if (p->iteration == 0) r->lines.clear();
    r->lines.push_back(*p);
  }
  if (p->event == VEXA_EVENT_FIRST_STAGE_END) r->final_cost = p->cost;
  return 0;
}

StageRun run_stages(const GrayImage& img, EncoderOptions opts, bool second) {
  EncoderState s;
  set_up_encoder(&s, view_of(img), opts);
  SavedState saved;
  StageRun r;
  ProgressSink sink;
  sink.fn = record_event;
  sink.user = &r;
  SideCosts costs = starting_costs(&s);
  StageResult first = run_first_stage(&s, &saved, costs, opts, sink);
  EXPECT_EQ(first.cost, r.final_cost);
  if (second) {
    StageResult result = run_second_stage(&s, &saved, &costs, opts, sink);
    EXPECT_EQ(result.iterations, static_cast<int32_t>(r.lines.size()));
  }
  r.coefficients.assign(s.coefficients.cells(), s.coefficients.cells() + s.coefficients.cell_count());
  r.thresholds.assign(s.thresholds.cells(), s.thresholds.cells() + s.thresholds.cell_count());
  r.classes.assign(s.pixel_class.cells(), s.pixel_class.cells() + s.pixel_class.cell_count());
  return r;
}

bool improved(const vexa_progress& line) { return line.improved != 0; }

int last_improvement(const StageRun& r) {
  int last = -1;
  for (int i = 0; i < static_cast<int>(r.lines.size()); ++i)
    if (improved(r.lines[i])) last = i;
  return last;
}

EncoderOptions options(int32_t iterations) {
  EncoderOptions o;
  o.classes = 4;
  o.order = 12;
  o.iterations = iterations;
  return o;
}

// Stage 1 stops ten iterations after its last improvement and restores the
// state of that iteration: running again with the limit set to end right at
// that iteration leaves exactly the same state behind.
TEST(OptimisationDriver, FirstStageStopsTenAfterTheBestAndRestoresIt) {
  GrayImage img = crop_of_sample(48);
  StageRun full = run_stages(img, options(100), false);
  int best = last_improvement(full);
  ASSERT_GE(best, 0);
  ASSERT_LT(static_cast<int>(full.lines.size()), 100) << "the stop rule never triggered";
  EXPECT_EQ(static_cast<int>(full.lines.size()), best + 11);
  EXPECT_TRUE(improved(full.lines[0]));  // the first iteration always improves

  StageRun cut = run_stages(img, options(best + 1), false);
  EXPECT_EQ(static_cast<int>(cut.lines.size()), best + 1);
  EXPECT_EQ(cut.coefficients, full.coefficients);
  EXPECT_EQ(cut.thresholds, full.thresholds);
  EXPECT_EQ(cut.classes, full.classes);
  EXPECT_EQ(cut.final_cost, full.final_cost);
}

TEST(OptimisationDriver, OneIterationIsKept) {
  StageRun r = run_stages(crop_of_sample(32), options(1), false);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].stage, 1);
  EXPECT_EQ(r.lines[0].iteration, 0);
  EXPECT_TRUE(improved(r.lines[0]));
  EXPECT_GT(r.final_cost, 0);
}

// Without -o the second stage ends at its first iteration that does not
// improve; with -o it runs on until ten iterations without improvement.
TEST(OptimisationDriver, SecondStageStopRules) {
  GrayImage img = crop_of_sample(48);
  StageRun plain = run_stages(img, options(100), true);
  ASSERT_FALSE(plain.lines.empty());
  for (size_t i = 0; i + 1 < plain.lines.size(); ++i) EXPECT_TRUE(improved(plain.lines[i])) << i;
  EXPECT_FALSE(improved(plain.lines.back()));

  EncoderOptions refine = options(30);
  refine.refine = true;
  StageRun refined = run_stages(img, refine, true);
  int best = last_improvement(refined);
  ASSERT_GE(best, 0);
  EXPECT_EQ(static_cast<int>(refined.lines.size()), std::min(best + 11, 30));
  // Each -o iteration carries the refinement cost as a third figure.
  EXPECT_TRUE(refined.lines[0].has_predictor_cost);
  EXPECT_FALSE(plain.lines[0].has_predictor_cost);
}

}  // namespace
